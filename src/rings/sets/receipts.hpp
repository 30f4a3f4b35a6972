#pragma once

// The read side of the receipts every apply and undo leaves: keyset pages for the History screen,
// and one receipt read back as the answer of a set apply or an undo.

#include "door/door.hpp"
#include "rings/ring_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rings::sets {

// One row of a receipts page. Timestamps are the database's text form.
struct ReceiptRow {
    std::string receipt;
    std::string kind;
    std::optional<std::string> label;
    std::string actor;
    std::string applied_at;
    std::int64_t works_added = 0;
    std::int64_t works_withdrawn = 0;
    std::int64_t facts_written = 0;
    std::int64_t facts_removed = 0;
    std::int64_t elapsed_ms = 0;
    std::optional<std::string> undone_at;
    // What the apply did to collections and release files, one line each; empty for the others.
    std::vector<std::string> did{};

    friend bool operator==(const ReceiptRow&, const ReceiptRow&) = default;
};

struct ReceiptsPage {
    std::vector<ReceiptRow> rows;    // newest first
    std::optional<std::string> next; // the receipt of the last row when an older one exists
    std::int64_t total = 0;          // every receipt in the table

    friend bool operator==(const ReceiptsPage&, const ReceiptsPage&) = default;
};

// What a set apply or an undo answers.
struct Receipt {
    std::string id;
    std::string applied_at;
    std::int64_t works_added = 0;
    std::int64_t works_withdrawn = 0;
    std::int64_t facts_written = 0;
    std::int64_t facts_removed = 0;
    std::int64_t elapsed_ms = 0;

    friend bool operator==(const Receipt&, const Receipt&) = default;
};

[[nodiscard]] nlohmann::json to_json(const ReceiptRow& row);
[[nodiscard]] nlohmann::json to_json(const ReceiptsPage& page);
// Exactly the keys id, applied_at, works_added, works_withdrawn, facts_written, facts_removed,
// elapsed_ms.
[[nodiscard]] nlohmann::json to_json(const Receipt& receipt);

// A page of at most `limit` receipts (clamped to 1..500), newest applied_at first and the greater
// receipt text first within one time, strictly after the cursor's row. A cursor naming no receipt
// gives an empty page. Fails with the database error of the pool or the statement.
[[nodiscard]] RingResult<ReceiptsPage>
receipts_page(const door::Pool& pool, std::int64_t limit, const std::optional<std::string>& after);
// The same on a connection the caller holds.
[[nodiscard]] RingResult<ReceiptsPage> receipts_page(door::pg::Connection& connection,
                                                     std::int64_t limit,
                                                     const std::optional<std::string>& after);

// One receipt; its elapsed_ms is the greater of the stored one and `measured_ms`. "no receipt {id}"
// (a database error) when none exists.
[[nodiscard]] RingResult<Receipt>
read_receipt(const door::Pool& pool, std::string_view receipt, std::int64_t measured_ms);

} // namespace rings::sets
