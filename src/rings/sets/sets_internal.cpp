/*
 * Holds the upkeep that follows a change, and a reader for nullable text columns. After a success
 * the receipt's own counts tell the upkeep what changed; after a failure the caller's row count
 * does.
 */
#include "rings/sets/sets_internal.hpp"

#include "rings/maintenance.hpp"

namespace rings::sets::detail {

RingResult<Receipt> upkeep_and_read_back(maintenance::Upkeep& upkeep,
                                         const std::shared_ptr<door::Pool>& pool,
                                         std::string_view receipt,
                                         std::int64_t measured_ms) {
    (void)upkeep.start_catch_up(pool);
    auto answer = read_receipt(*pool, receipt, measured_ms);
    // A failed read leaves no counts to pass on, so the rebuild and vacuum are skipped and the
    // error is returned.
    if (answer) {
        const maintenance::ChangeCounts counts{.works_added = answer->works_added,
                                               .works_withdrawn = answer->works_withdrawn,
                                               .facts_written = answer->facts_written,
                                               .facts_removed = answer->facts_removed};
        (void)upkeep.rebuild_after(pool, counts);
        (void)upkeep.vacuum_after(pool, counts);
    }
    return answer;
}

// Rolled-back rows are reported as removed facts: 5000 attempted rows give facts_removed = 5000.
void tidy_after_failure(maintenance::Upkeep& upkeep,
                        const std::shared_ptr<door::Pool>& pool,
                        std::int64_t rows) {
    (void)upkeep.vacuum_after(pool, {.facts_removed = rows});
}

nlohmann::json text_or_null(const door::pg::Rows& rows, int row, int column) {
    // Tested first so that SQL NULL stays distinct from an empty string.
    if (rows.is_null(row, column)) {
        return nullptr;
    }
    return std::string(rows.text(row, column));
}

} // namespace rings::sets::detail
