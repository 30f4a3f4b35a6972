/*
 * Reads receipts from the database, as a page or singly, and turns them into JSON. A page is built
 * from one shared SELECT whose column order row_of depends on. Its rows are ordered by applied_at
 * and then by receipt id, both descending, and the cursor conditions compare the same two columns.
 * The id of a page's last row is the cursor for the next one. read_receipt has its own query and
 * answers the smaller Receipt.
 */
#include "rings/sets/receipts.hpp"

#include "rings/sets/sets_internal.hpp"

#include <algorithm>

namespace rings::sets {

namespace {

using nlohmann::json;

// The apply of a runner's set reads as kind "runner" (the receipt itself says only "set"); the
// undo of that apply, whose label names the apply's receipt, keeps "set".
constexpr std::string_view base_sql =
    R"sql(SELECT receipt, kind, label, actor, applied_at::text, works_added, works_withdrawn,
       facts_written, facts_removed, elapsed_ms, undone_at::text, did::text
FROM (SELECT r.receipt,
             CASE WHEN r.kind = 'set' AND s.kind = 'runner'
                       AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.receipts e
                                       WHERE e.set_id = r.set_id AND r.label = 'undo of ' || e.receipt)
                  THEN 'runner' ELSE r.kind END AS kind,
             r.label, r.actor, r.applied_at, r.works_added, r.works_withdrawn, r.facts_written,
             r.facts_removed, r.elapsed_ms, r.undone_at, r.did
      FROM trezzolane_workspace.receipts r
      LEFT JOIN trezzolane_workspace.staged_sets s ON s.set_id = r.set_id) AS rr)sql";

// The lines of the did column: a JSON array of texts; anything else reads as none.
std::vector<std::string> did_of(const std::optional<std::string>& stored) {
    std::vector<std::string> lines;
    if (!stored) {
        return lines;
    }
    // With exceptions turned off, malformed text parses to a discarded value; that is not an
    // array, so the test below covers it too.
    const json parsed = json::parse(*stored, nullptr, false);
    if (!parsed.is_array()) {
        return lines;
    }
    // Entries that are not strings are skipped one by one: ["a", 3, "b"] gives the lines a and b.
    for (const json& line : parsed) {
        if (line.is_string()) {
            lines.push_back(line.get<std::string>());
        }
    }
    return lines;
}

// The column numbers follow the select list of base_sql, from 0 for receipt to 11 for did, so a
// column added or moved there must be matched here. Columns 2, 10 and 11 are read with value()
// because label, undone_at and did may be null.
RingResult<ReceiptRow> row_of(const door::pg::Rows& rows, int row) {
    TC_ASSIGN_OR_RETURN(const std::int64_t works_added, rows.int64(row, 5));
    TC_ASSIGN_OR_RETURN(const std::int64_t works_withdrawn, rows.int64(row, 6));
    TC_ASSIGN_OR_RETURN(const std::int64_t facts_written, rows.int64(row, 7));
    TC_ASSIGN_OR_RETURN(const std::int64_t facts_removed, rows.int64(row, 8));
    TC_ASSIGN_OR_RETURN(const std::int64_t elapsed_ms, rows.int64(row, 9));
    return ReceiptRow{.receipt = std::string(rows.text(row, 0)),
                      .kind = std::string(rows.text(row, 1)),
                      .label = rows.value(row, 2),
                      .actor = std::string(rows.text(row, 3)),
                      .applied_at = std::string(rows.text(row, 4)),
                      .works_added = works_added,
                      .works_withdrawn = works_withdrawn,
                      .facts_written = facts_written,
                      .facts_removed = facts_removed,
                      .elapsed_ms = elapsed_ms,
                      .undone_at = rows.value(row, 10),
                      .did = did_of(rows.value(row, 11))};
}

// Keeps the key in the object with a JSON null when there is no text, so the page finds the same
// keys in every row.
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
                {"undone_at", optional_text(row.undone_at)},
                {"did", row.did}};
}

json to_json(const ReceiptsPage& page) {
    json rows = json::array();
    for (const ReceiptRow& row : page.rows) {
        rows.push_back(to_json(row));
    }
    return json{
        {"rows", std::move(rows)}, {"next", optional_text(page.next)}, {"total", page.total}};
}

// The receipt's name is under "id" here, but under "receipt" in the rows of a page.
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
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    return receipts_page(*lease, limit, after);
}

RingResult<ReceiptsPage> receipts_page(door::pg::Connection& connection,
                                       std::int64_t limit,
                                       const std::optional<std::string>& after) {
    // A limit of 0 or -5 becomes 1 and 1000 becomes 500. The lower bound also matters further
    // down: a page as long as the limit has at least one row, so back() is valid there.
    const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 500);
    ReceiptsPage page;
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows count,
        connection.exec("SELECT count(*)::bigint FROM trezzolane_workspace.receipts"));
    // Counts the whole table whatever the cursor is, so the total is not the number of rows still
    // to come.
    TC_ASSIGN_OR_RETURN(page.total, count.int64(0, 0));

    // The receipt id settles the order of receipts that share an applied_at.
    const std::string order = " ORDER BY applied_at DESC, receipt DESC";
    // The row comparison is strict, so the cursor's own receipt is left out. For receipts with the
    // cursor's applied_at, the id decides. A cursor that names no receipt makes the subquery empty
    // and the comparison null, which gives an empty page and not an error.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        (!after || after->empty())
            ? connection.exec(std::string(base_sql) + order + " LIMIT $1", {clamped})
            : connection.exec(std::string(base_sql) +
                                  " WHERE (applied_at, receipt) < (SELECT applied_at, receipt FROM "
                                  "trezzolane_workspace.receipts WHERE receipt = $1)" +
                                  order + " LIMIT $2",
                              {*after, clamped}));
    for (int row = 0; row < rows.row_count(); ++row) {
        TC_ASSIGN_OR_RETURN(ReceiptRow receipt_row, row_of(rows, row));
        page.rows.push_back(std::move(receipt_row));
    }
    // A page shorter than the limit is the last one, and `next` stays empty. A full page may also
    // be the last: with 50 receipts and a limit of 50, this query for a single older row finds
    // none and no cursor is given.
    if (static_cast<std::int64_t>(page.rows.size()) == clamped) {
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows older,
            connection.exec(
                std::string(base_sql) +
                    " WHERE EXISTS (SELECT 1 FROM trezzolane_workspace.receipts r2 "
                    "WHERE r2.receipt = $1 "
                    "AND (rr.applied_at < r2.applied_at OR (rr.applied_at = r2.applied_at "
                    "AND rr.receipt < "
                    "r2.receipt))) ORDER BY rr.applied_at DESC, rr.receipt DESC LIMIT 1",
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
    // The caller names a receipt it expects to exist, so a missing one is an error and not an
    // empty answer.
    if (rows.row_count() == 0) {
        return database_error("no receipt " + std::string(receipt));
    }
    TC_ASSIGN_OR_RETURN(const std::int64_t works_added, rows.int64(0, 2));
    TC_ASSIGN_OR_RETURN(const std::int64_t works_withdrawn, rows.int64(0, 3));
    TC_ASSIGN_OR_RETURN(const std::int64_t facts_written, rows.int64(0, 4));
    TC_ASSIGN_OR_RETURN(const std::int64_t facts_removed, rows.int64(0, 5));
    TC_ASSIGN_OR_RETURN(const std::int64_t elapsed_ms, rows.int64(0, 6));
    // Reports the longer of the stored time and the caller's own measurement: 120 stored and 180
    // measured gives 180. The stored row is not changed.
    return Receipt{.id = std::string(rows.text(0, 0)),
                   .applied_at = std::string(rows.text(0, 1)),
                   .works_added = works_added,
                   .works_withdrawn = works_withdrawn,
                   .facts_written = facts_written,
                   .facts_removed = facts_removed,
                   .elapsed_ms = std::max(elapsed_ms, measured_ms)};
}

} // namespace rings::sets
