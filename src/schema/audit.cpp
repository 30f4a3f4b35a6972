/*
 * Reads the latest entries of the app's audit table and the totals of the works table. Each of the
 * two queries has a form that takes a connection and a form that takes a pool, borrows a lease and
 * hands on to the first. Without a pool the audit list fails with a sentence, whereas the totals
 * succeed with no value, so callers must tell the two apart.
 */
#include "schema/audit.hpp"

#include "commands/app_state.hpp"

namespace schema {

common::Result<std::vector<AuditRow>> recent_audit(door::pg::Connection& connection,
                                                   std::int64_t limit) {
    // The LEFT JOIN keeps entries that have no work id or whose work no longer exists; they come
    // without a title. Entries with the same time have no fixed order among themselves. The column
    // numbers below follow this SELECT list.
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        connection.exec(R"sql(
        SELECT a.occurred_at::text, a.action, a.work_id::text, w.title, a.field, a.old_value,
               a.new_value
        FROM collection_app_audit a
        LEFT JOIN art_works w ON w.id = a.work_id
        ORDER BY a.occurred_at DESC
        LIMIT $1)sql",
                                        {limit}));
    std::vector<AuditRow> result;
    result.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        result.push_back(AuditRow{
            .occurred_at = std::string(rows.text(row, 0)),
            .action = std::string(rows.text(row, 1)),
            .work_id = rows.value(row, 2),
            .work_title = rows.value(row, 3),
            .field = rows.value(row, 4),
            .old_value = rows.value(row, 5),
            .new_value = rows.value(row, 6),
        });
    }
    return result;
}

common::Result<std::vector<AuditRow>> recent_audit(const std::shared_ptr<door::Pool>& pool,
                                                   std::int64_t limit) {
    if (!pool) {
        return common::fail(std::string(commands::no_library_text));
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool->get());
    return recent_audit(*lease, limit);
}

common::Result<PipelineStats> pipeline_stats(door::pg::Connection& connection,
                                             std::int64_t on_device) {
    // Both totals come from one statement, so they describe the same moment. The FILTER leaves out
    // works whose is_active is null.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        connection.exec(
            "SELECT count(*)::bigint, count(*) FILTER (WHERE is_active)::bigint FROM art_works"));
    TC_ASSIGN_OR_RETURN(const std::int64_t ingested, rows.int64(0, 0));
    TC_ASSIGN_OR_RETURN(const std::int64_t online, rows.int64(0, 1));
    // `on_device` is passed through as the caller gave it; the database has no part in it.
    return PipelineStats{
        .on_device = on_device,
        .ingested = ingested,
        .online = online,
    };
}

common::Result<std::optional<PipelineStats>> pipeline_stats(const std::shared_ptr<door::Pool>& pool,
                                                            std::int64_t on_device) {
    if (!pool) {
        return std::optional<PipelineStats>();
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool->get());
    TC_ASSIGN_OR_RETURN(PipelineStats stats, pipeline_stats(*lease, on_device));
    return std::optional<PipelineStats>(stats);
}

} // namespace schema
