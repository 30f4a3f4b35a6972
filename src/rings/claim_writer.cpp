#include "rings/claim_writer.hpp"

namespace rings {

door::pg::Result<void> claim_writer(door::pg::Connection& in_transaction, std::string_view who) {
    TC_TRY(in_transaction.exec("SELECT set_config('trezzolane.writer', $1, true)", {who}));
    return {};
}

door::pg::Result<void> take_writer_lock(door::pg::Connection& in_transaction) {
    TC_TRY(in_transaction.exec("SELECT pg_advisory_xact_lock($1::bigint)", {writer_lock_key}));
    return {};
}

} // namespace rings
