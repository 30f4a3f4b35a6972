/*
 * Reads the library database through a single guarded path. The lookups of facts and works go
 * through query_opt, which limits the row count, and on to query, which checks the statement and
 * picks the connection. A reader either takes a lease from its pool for each statement or borrows
 * a connection whose transaction belongs to the caller; borrowed_ being set decides which.
 */
#include "rings/ring1/source_db.hpp"

#include "rings/sql_guard.hpp"

namespace rings::ring1 {

RingResult<std::shared_ptr<door::Pool>>
connect(const door::Setup& setup, std::string_view target, std::string_view database) {
    TC_ASSIGN_OR_RETURN(door::Pool pool, door::open_for(setup, target, database));
    return std::make_shared<door::Pool>(std::move(pool));
}

namespace {

// Reads the first row only, so callers check for an empty result before they call it.
std::optional<std::string> optional_text(const door::pg::Rows& rows, int column) {
    return rows.value(0, column);
}

} // namespace

RingResult<door::Lease> SourceDb::client() const {
    // A borrowing reader built by within has a null pool_, so this check also keeps the line below
    // from dereferencing it.
    if (borrowed_ != nullptr) {
        return database_error("a reader on the writer's connection hands out no other one");
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool_->get());
    return lease;
}

RingResult<door::pg::Rows> SourceDb::query(std::string_view sql,
                                           std::span<const door::pg::Param> params) const {
    // The guard comes first for both kinds of reader, so a refused statement takes no lease and
    // opens no transaction.
    if (auto accepted = sql_guard::assert_read_only(sql); !accepted) {
        return refuse(RingViolation{.message = std::move(accepted.error().message),
                                    .kind = accepted.error().kind,
                                    .ring = Ring::Ring1});
    }
    // No begin, read-only setting or commit here: the transaction is the caller's, and ending it
    // would commit or cut short the caller's work.
    if (borrowed_ != nullptr) {
        TC_ASSIGN_OR_RETURN(door::pg::Rows rows, borrowed_->exec(sql, params));
        return rows;
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, client());
    door::pg::Connection& connection = *lease;
    // The lease's connection is idle, so this transaction is ours alone and ends here.
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, connection.begin());
    // Has to come before the caller's statement, which would otherwise run in a transaction that
    // still allows writes. On an early return the transaction is destroyed before the lease, as it
    // was declared later.
    TC_TRY(connection.exec("SET TRANSACTION READ ONLY"));
    TC_ASSIGN_OR_RETURN(door::pg::Rows rows, connection.exec(sql, params));
    TC_TRY(transaction.commit());
    return rows;
}

RingResult<door::pg::Rows> SourceDb::query_opt(std::string_view sql,
                                               std::span<const door::pg::Param> params) const {
    auto rows = query(sql, params);
    // Zero rows pass through as a success, leaving each caller to decide what absence means. The
    // check runs after the fetch, so it does not limit what the server sends.
    if (rows && rows->row_count() > 1) {
        return database_error("query returned an unexpected number of rows");
    }
    return rows;
}

RingResult<std::optional<std::string>> SourceDb::current_fact(std::string_view work_id,
                                                              std::string_view field) const {
    // The #>> operator with an empty path unwraps the JSON value as text: a stored "oil" comes
    // back as oil without its quotes, and a JSON null as SQL NULL. LIMIT 1 keeps a field with
    // several facts within the one-row rule.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        query_opt(R"sql(
        SELECT value #>> '{}' FROM art_facts
        WHERE work_id = $1 AND field = $2
          AND ((source_type = $3 AND layer = $4) OR (source_type = $5 AND layer = $6))
        ORDER BY added_at DESC, id DESC
        LIMIT 1)sql",
                  {work_id, field, "curator", "curator", "derived", "curator-override"}));
    if (rows.row_count() == 0) {
        return std::optional<std::string>();
    }
    return optional_text(rows, 0);
}

RingResult<std::optional<WorkRow>> SourceDb::current_row(std::string_view work_id) const {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        query_opt(R"sql(
        SELECT title, artist_display, date_text, license, rights, (withdrawn_at IS NOT NULL),
               withdrawn_at::text, is_active, source, source_id
        FROM art_works WHERE id = $1)sql",
                                  {work_id}));
    if (rows.row_count() == 0) {
        return std::optional<WorkRow>();
    }
    // Columns are read by position, so the SELECT list and these indexes must change together.
    // Booleans arrive as the text t or f, hence the comparisons.
    return std::optional<WorkRow>(WorkRow{
        .title = optional_text(rows, 0),
        .artist_display = optional_text(rows, 1),
        .date_text = optional_text(rows, 2),
        .license = optional_text(rows, 3),
        .rights = optional_text(rows, 4),
        .withdrawn = rows.text(0, 5) == "t",
        .withdrawn_at = optional_text(rows, 6),
        .is_active = rows.text(0, 7) == "t",
        .source = optional_text(rows, 8),
        .source_id = optional_text(rows, 9),
    });
}

RingResult<std::optional<bool>> SourceDb::current_active(std::string_view work_id) const {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        query_opt("SELECT is_active FROM art_works WHERE id = $1", {work_id}));
    if (rows.row_count() == 0) {
        return std::optional<bool>();
    }
    return std::optional<bool>(rows.text(0, 0) == "t");
}

} // namespace rings::ring1
