#pragma once

// Ring 1, the library database, read through one door: every statement first passes the read-only
// guard (rings::sql_guard) and, when accepted, runs inside a READ ONLY transaction, so a statement
// that slips past the text check (a function that writes, say) still cannot change anything.
// The text sent is the caller's own, not the normalised one.

#include "door/pg.hpp"
#include "rings/ring_error.hpp"

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rings::ring1 {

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

// Guarded reads over one connection that is not inside a transaction. A refusal of the guard is
// Refused (Ring 1, the guard's message and kind) and sends nothing to the server; a client or server
// failure is Database.
class GuardedReader {
public:
    explicit GuardedReader(door::pg::Connection& connection) : connection_(&connection) {}

    // All rows.
    [[nodiscard]] RingResult<door::pg::Rows> query(std::string_view sql,
                                                   std::span<const door::pg::Param> params) const;
    [[nodiscard]] RingResult<door::pg::Rows> query(std::string_view sql,
                                                   std::initializer_list<door::pg::Param> params = {}) const {
        return query(sql, std::span<const door::pg::Param>(params.begin(), params.size()));
    }

    // At most one row; more than one is Database "query returned an unexpected number of rows".
    [[nodiscard]] RingResult<door::pg::Rows> query_opt(std::string_view sql,
                                                       std::span<const door::pg::Param> params) const;
    [[nodiscard]] RingResult<door::pg::Rows> query_opt(
        std::string_view sql, std::initializer_list<door::pg::Param> params = {}) const {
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
    door::pg::Connection* connection_;
};

} // namespace rings::ring1
