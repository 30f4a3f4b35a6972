#include "rings/claim_writer.hpp"

#include <fmt/format.h>

#include <string>

namespace rings {

door::pg::Result<void> claim_writer(door::pg::Connection& in_transaction, std::string_view who) {
    TC_TRY(in_transaction.exec("SELECT set_config('trezzolane.writer', $1, true)", {who}));
    return {};
}

door::pg::Result<void> take_writer_lock(door::pg::Connection& in_transaction) {
    // Waits in the lock's queue like every writer, so a catch-up batch that ends meanwhile does not
    // go first again. A batch of this library that still holds the lock after the grace is
    // cancelled (its mark is held only while the batch runs; a cancel that reaches its connection
    // idle is dropped by the server): the change then waits for the batch's rollback, a few
    // milliseconds, not for its end. Another writer is never cancelled. The keys are the
    // program's own constants.
    static const std::string take = fmt::format(
        R"sql(DO $take$
        DECLARE
            v_timeout text := current_setting('lock_timeout');
        BEGIN
            BEGIN
                PERFORM set_config('lock_timeout', '{2}ms', true);
                PERFORM pg_advisory_xact_lock({0});
                PERFORM set_config('lock_timeout', v_timeout, true);
            EXCEPTION WHEN lock_not_available THEN
                PERFORM pg_cancel_backend(l.pid)
                FROM pg_locks l
                WHERE l.locktype = 'advisory' AND l.granted AND l.pid <> pg_backend_pid()
                  AND l.database = (SELECT d.oid FROM pg_database d WHERE d.datname = current_database())
                  AND l.classid = 0 AND l.objid = {1} AND l.objsubid = 1;
                PERFORM pg_advisory_xact_lock({0});
            END;
        END
        $take$)sql",
        writer_lock_key,
        catch_up_mark_key,
        catch_up_grace.count());
    TC_TRY(in_transaction.exec(take));
    return {};
}

} // namespace rings
