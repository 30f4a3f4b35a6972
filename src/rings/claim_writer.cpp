#include "rings/claim_writer.hpp"

namespace rings {

door::pg::Result<void> claim_writer(door::pg::Connection& in_transaction, std::string_view who) {
    TC_TRY(in_transaction.exec("SELECT set_config('trezzolane.writer', $1, true)", {who}));
    return {};
}

door::pg::Result<void> take_writer_lock(door::pg::Connection& in_transaction) {
    // A catch-up batch of this library that holds the lock now is cancelled first (its mark is
    // held only while the batch runs; a cancel that reaches its connection idle is dropped by the
    // server), so the change waits for the batch's rollback, not for its end.
    TC_TRY(in_transaction.exec(
        "SELECT pg_advisory_xact_lock($1::bigint) "
        "FROM (SELECT count(pg_cancel_backend(l.pid)) FROM pg_locks l "
        "      WHERE l.locktype = 'advisory' AND l.granted AND l.pid <> pg_backend_pid() "
        "        AND l.database = (SELECT d.oid FROM pg_database d WHERE d.datname = "
        "current_database()) "
        "        AND l.classid = 0 AND l.objid = $2::bigint AND l.objsubid = 1) AS stepped_aside",
        {writer_lock_key, catch_up_mark_key}));
    return {};
}

} // namespace rings
