#include "rings/claim_writer.hpp"

namespace rings {

door::pg::Result<void> claim_writer(door::pg::Connection& in_transaction, std::string_view who) {
    auto rows = in_transaction.exec("SELECT set_config('trezzolane.writer', $1, true)", {who});
    if (!rows) {
        return tl::unexpected(std::move(rows).error());
    }
    return {};
}

door::pg::Result<void> take_writer_lock(door::pg::Connection& in_transaction) {
    auto rows = in_transaction.exec("SELECT pg_advisory_xact_lock($1::bigint)", {writer_lock_key});
    if (!rows) {
        return tl::unexpected(std::move(rows).error());
    }
    return {};
}

} // namespace rings
