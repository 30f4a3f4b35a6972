#pragma once

// Reads one table or view of a museum's PostgreSQL database in batches, each one statement that the
// server orders, limits and turns into JSON records, keyed so that the next batch, and a run
// resumed by a later process, continue after the last row read.

#include "common/result.hpp"
#include "door/door.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace import::intake::engine {

inline constexpr std::size_t pg_batch_rows = 2000;

struct PgBatch {
    std::vector<nlohmann::json> records;
    std::vector<std::string> unreadable;
    // The relation may hold rows after this batch: the statement found pg_batch_rows rows, or the
    // byte budget left some of those it found.
    bool more = false;
};

class PgSource {
public:
    // How rows are keyed. Every mode orders the rows the same way in every statement and in every
    // process, so a stored key says exactly which rows have been read.
    enum class Mode {
        // A table with a primary key: the key columns' texts, the whole key compared.
        keyset,
        // A table without one: the row's physical id.
        ctid,
        // A view: the digest of the row's JSON text and the row's number among identical rows.
        view,
    };

    // Opens the museum read on `database` (target "local") for the relation `table` of the schema
    // public. Fails with "'{}' is not a plain table name" before connecting, with the door's or the
    // pool's text, with the refusal of the museum read, with "'{}' is not a table or view" for a
    // missing relation or any other kind, or with "'{}' is not a plain column name" for a key
    // column.
    [[nodiscard]] static common::Result<PgSource>
    open(const door::Setup& setup, std::string_view database, std::string_view table);

    PgSource(PgSource&&) noexcept;
    PgSource& operator=(PgSource&&) noexcept;
    PgSource(const PgSource&) = delete;
    PgSource& operator=(const PgSource&) = delete;
    // Ends the read-only transaction unchanged and closes the pool.
    ~PgSource();

    // Continues after the key of a stored cursor {"keyset": ...}; no cursor, or an empty key,
    // starts at the first row. Fails with "the stored position {} does not fit the key of '{}'"
    // when the key has not the shape of this relation's keys.
    [[nodiscard]] common::Result<void> start_after(const std::optional<nlohmann::json>& cursor);

    // The next at most pg_batch_rows rows, fewer once their JSON text reaches batch_bytes (at least
    // one row); `more` false means the source is exhausted. A row the server does not give as a
    // JSON object is one unreadable row "row is not a JSON object". Fails with the import's
    // database text, or "cursor ctid '{}' is not a tid".
    [[nodiscard]] common::Result<PgBatch> next_batch();

    // {"keyset": the last key read}: a text for one key column and for a row id, an array of texts
    // for several key columns and for a view; the empty text before the first row.
    [[nodiscard]] nlohmann::json cursor() const;

    [[nodiscard]] Mode mode() const;
    [[nodiscard]] const std::vector<std::string>& key_columns() const;

    struct State;

private:
    explicit PgSource(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The literal of type tid that follows a stored row id such as "(12,7)": "'(12,7)'::tid". Fails
// with "cursor ctid '{}' is not a tid" (the trimmed text) unless it is a parenthesised pair of an
// unsigned 32-bit block and an unsigned 16-bit offset.
[[nodiscard]] common::Result<std::string> ctid_after_literal(std::string_view stored);

} // namespace import::intake::engine
