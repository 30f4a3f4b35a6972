#pragma once

// Ring 1, the library database, read through one door: every statement first passes the read-only
// guard (rings::sql_guard) and, when accepted, runs on a pooled connection inside a READ ONLY
// transaction, so a statement that slips past the text check (a function that writes, say) still
// cannot change anything. The text sent is the caller's own, not the normalised one.

#include "door/door.hpp"
#include "rings/ring_error.hpp"

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace rings::ring1 {

// The pool of a target and database through the door; the door's refusal becomes Database with its
// text. No connection is made yet.
[[nodiscard]] RingResult<std::shared_ptr<door::Pool>>
connect(const door::Setup& setup, std::string_view target, std::string_view database);

// A work's art_works row as promotion and the writer read it.
struct WorkRow {
    std::optional<std::string> title{};
    std::optional<std::string> artist_display{};
    std::optional<std::string> date_text{};
    std::optional<std::string> license{};
    std::optional<std::string> rights{};
    bool withdrawn = false;
    std::optional<std::string> withdrawn_at{};
    bool is_active = false;
    std::optional<std::string> source{};
    std::optional<std::string> source_id{};

    friend bool operator==(const WorkRow&, const WorkRow&) = default;
};

// The guarded reader of the library's pool; cheap to copy. Each call takes its own pooled
// connection for its duration. A refusal of the guard is Refused (Ring 1, the guard's message and
// kind) and touches neither the pool nor the server; a pool failure is Database with the pool's
// text; a client or server failure is Database (RingError::from).
class SourceDb {
public:
    explicit SourceDb(std::shared_ptr<const door::Pool> pool)
        : pool_(std::move(pool)) {}

    // A reader over a pool the caller keeps alive for the reader's whole life.
    [[nodiscard]] static SourceDb borrowing(const door::Pool& pool) {
        return SourceDb(
            std::shared_ptr<const door::Pool>(std::shared_ptr<const door::Pool>(), &pool));
    }

    // The same reads on a connection the caller holds inside its own open transaction (the
    // writer's, before it changes anything): statements still pass the guard, but run in the
    // caller's transaction, so a writer holding the collection's lock never waits for a second
    // pooled connection. The connection must outlive the reader; client() is refused.
    [[nodiscard]] static SourceDb within(door::pg::Connection& in_transaction) {
        SourceDb reader(nullptr);
        reader.borrowed_ = &in_transaction;
        return reader;
    }

    // Runs `read` (given a reader on `connection`, giving a RingResult or a common::Result) inside
    // one READ ONLY transaction of its own, as the pooled reader runs each statement: for a command
    // that reads on a connection it was handed (one whose waits for other sessions' locks are
    // bounded).
    template <typename Read>
    [[nodiscard]] static auto read_only_on(door::pg::Connection& connection, Read&& read)
        -> decltype(read(std::declval<const SourceDb&>())) {
        TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, connection.begin());
        TC_TRY(connection.exec("SET TRANSACTION READ ONLY"));
        auto value = read(within(connection));
        if (!value) {
            return value;
        }
        TC_TRY(transaction.commit());
        return value;
    }

    // A pooled connection, waiting as the pool is configured. For reads only: nothing guards what
    // is sent on it.
    [[nodiscard]] RingResult<door::Lease> client() const;

    // All rows.
    [[nodiscard]] RingResult<door::pg::Rows> query(std::string_view sql,
                                                   std::span<const door::pg::Param> params) const;

    [[nodiscard]] RingResult<door::pg::Rows>
    query(std::string_view sql, std::initializer_list<door::pg::Param> params = {}) const {
        return query(sql, std::span<const door::pg::Param>(params.begin(), params.size()));
    }

    // At most one row; more than one is Database "query returned an unexpected number of rows".
    [[nodiscard]] RingResult<door::pg::Rows>
    query_opt(std::string_view sql, std::span<const door::pg::Param> params) const;

    [[nodiscard]] RingResult<door::pg::Rows>
    query_opt(std::string_view sql, std::initializer_list<door::pg::Param> params = {}) const {
        return query_opt(sql, std::span<const door::pg::Param>(params.begin(), params.size()));
    }

    // The curator's current value of one field as text (the newest of the shapes ('curator',
    // 'curator') and ('derived', 'curator-override'), the higher id on equal times), or none; a
    // stored JSON null reads as none.
    [[nodiscard]] RingResult<std::optional<std::string>> current_fact(std::string_view work_id,
                                                                      std::string_view field) const;
    // The work's row, or none when no work has the id.
    [[nodiscard]] RingResult<std::optional<WorkRow>> current_row(std::string_view work_id) const;
    // The work's is_active, or none when no work has the id.
    [[nodiscard]] RingResult<std::optional<bool>> current_active(std::string_view work_id) const;

private:
    std::shared_ptr<const door::Pool> pool_;
    door::pg::Connection* borrowed_ = nullptr;
};

} // namespace rings::ring1
