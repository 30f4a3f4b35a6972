#include "rings/sets/receipts.hpp"

#include "rings/sets/sets_internal.hpp"

#include <algorithm>

namespace rings::sets {

namespace {

using detail::to_i64;
using nlohmann::json;

constexpr std::string_view base_sql =
    "SELECT receipt, kind, label, actor, applied_at::text, works_added, works_withdrawn, facts_written, "
    "facts_removed, elapsed_ms, undone_at::text FROM trezzolane_workspace.receipts";

ReceiptRow row_of(const door::pg::Rows& rows, int row) {
    return ReceiptRow{.receipt = std::string(rows.text(row, 0)),
                      .kind = std::string(rows.text(row, 1)),
                      .label = rows.value(row, 2),
                      .actor = std::string(rows.text(row, 3)),
                      .applied_at = std::string(rows.text(row, 4)),
                      .works_added = to_i64(rows.text(row, 5)),
                      .works_withdrawn = to_i64(rows.text(row, 6)),
                      .facts_written = to_i64(rows.text(row, 7)),
                      .facts_removed = to_i64(rows.text(row, 8)),
                      .elapsed_ms = to_i64(rows.text(row, 9)),
                      .undone_at = rows.value(row, 10)};
}

json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

} // namespace

json to_json(const ReceiptRow& row) {
    return json{{"receipt", row.receipt},
                {"kind", row.kind},
                {"label", optional_text(row.label)},
                {"actor", row.actor},
                {"applied_at", row.applied_at},
                {"works_added", row.works_added},
                {"works_withdrawn", row.works_withdrawn},
                {"facts_written", row.facts_written},
                {"facts_removed", row.facts_removed},
                {"elapsed_ms", row.elapsed_ms},
                {"undone_at", optional_text(row.undone_at)}};
}

json to_json(const ReceiptsPage& page) {
    json rows = json::array();
    for (const ReceiptRow& row : page.rows) {
        rows.push_back(to_json(row));
    }
    return json{{"rows", std::move(rows)}, {"next", optional_text(page.next)}, {"total", page.total}};
}

json to_json(const Receipt& receipt) {
    return json{{"id", receipt.id},
                {"applied_at", receipt.applied_at},
                {"works_added", receipt.works_added},
                {"works_withdrawn", receipt.works_withdrawn},
                {"facts_written", receipt.facts_written},
                {"facts_removed", receipt.facts_removed},
                {"elapsed_ms", receipt.elapsed_ms}};
}

RingResult<ReceiptsPage>
receipts_page(const door::Pool& pool, std::int64_t limit, const std::optional<std::string>& after) {
    const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 500);
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    ReceiptsPage page;
    TC_ASSIGN_OR_RETURN(const door::pg::Rows count,
                        lease->exec("SELECT count(*)::bigint FROM trezzolane_workspace.receipts"));
    page.total = to_i64(count.text(0, 0));

    const std::string order = " ORDER BY applied_at DESC, receipt DESC";
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        (!after || after->empty())
            ? lease->exec(std::string(base_sql) + order + " LIMIT $1", {clamped})
            : lease->exec(std::string(base_sql) +
                              " WHERE (applied_at, receipt) < (SELECT applied_at, receipt FROM "
                              "trezzolane_workspace.receipts WHERE receipt = $1)" +
                              order + " LIMIT $2",
                          {*after, clamped}));
    for (int row = 0; row < rows.row_count(); ++row) {
        page.rows.push_back(row_of(rows, row));
    }
    if (static_cast<std::int64_t>(page.rows.size()) == clamped) {
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows older,
            lease->exec(std::string(base_sql) +
                            " r1 WHERE EXISTS (SELECT 1 FROM trezzolane_workspace.receipts r2 "
                            "WHERE r2.receipt = $1 "
                            "AND (r1.applied_at < r2.applied_at OR (r1.applied_at = r2.applied_at "
                            "AND r1.receipt < "
                            "r2.receipt))) ORDER BY r1.applied_at DESC, r1.receipt DESC LIMIT 1",
                        {page.rows.back().receipt}));
        if (older.row_count() > 0) {
            page.next = page.rows.back().receipt;
        }
    }
    return page;
}

RingResult<Receipt>
read_receipt(const door::Pool& pool, std::string_view receipt, std::int64_t measured_ms) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        lease->exec("SELECT receipt, applied_at::text, works_added, works_withdrawn, "
                    "facts_written, facts_removed, "
                    "elapsed_ms FROM trezzolane_workspace.receipts WHERE receipt = $1",
                    {receipt}));
    if (rows.row_count() == 0) {
        return database_error("no receipt " + std::string(receipt));
    }
    return Receipt{.id = std::string(rows.text(0, 0)),
                   .applied_at = std::string(rows.text(0, 1)),
                   .works_added = to_i64(rows.text(0, 2)),
                   .works_withdrawn = to_i64(rows.text(0, 3)),
                   .facts_written = to_i64(rows.text(0, 4)),
                   .facts_removed = to_i64(rows.text(0, 5)),
                   .elapsed_ms = std::max(to_i64(rows.text(0, 6)), measured_ms)};
}

} // namespace rings::sets
