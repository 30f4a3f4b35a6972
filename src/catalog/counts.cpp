/*
 * Answers how many works a filter selects and how they divide by source and by rights. The two
 * timed entry points start a clock, borrow a connection within the wait limit and pass it to a
 * helper that compiles the filter and runs its queries. Compiling and querying must share one
 * connection, since build_filter changes session settings that the correction relies on. A search
 * that finds nothing is tried once more with corrected words, by swapping parameters under
 * unchanged SQL. The field names and the pending count are read untimed on a connection the caller
 * supplies.
 */
#include "catalog/counts.hpp"

#include "common/json.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <chrono>

namespace catalog {

namespace {

using common::Result;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is changed. The cast cuts off the fraction,
// so 1.9 ms is reported as 1.
std::int64_t elapsed_ms(Clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

// No row, a null and text that is no integer all give 0, so a caller that must tell "no row" from
// "zero" has to check row_count first, as the ready count does.
std::int64_t integer_of(const door::pg::Rows& rows) {
    if (rows.row_count() == 0 || rows.is_null(0, 0)) {
        return 0;
    }
    return common::parse_int64(rows.text(0, 0)).value_or(0);
}

Result<std::int64_t>
exact_count(door::pg::Connection& client, const std::string& sql, const Params& params) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows, client.exec(sql, as_params(params)));
    return integer_of(rows);
}

} // namespace

namespace {

// Tries the sources in a fixed order: a real count when asked for, then the stored count for the
// plain catalogue, then the planner's estimate. Only the real count looks at corrected words.
Result<CountOut> count_on(door::pg::Connection& client, const Filter& filter, bool exact) {
    TC_ASSIGN_OR_RETURN(const Built built, build_filter(client, filter));

    if (exact) {
        const std::string sql = "SELECT count(*) FROM art_works w WHERE " + built.sql;
        TC_ASSIGN_OR_RETURN(std::int64_t n, exact_count(client, sql, built.params));
        // Correction costs several queries for each word, so it runs only when the typed words
        // found nothing. The corrected patterns keep their positions, which is why the same sql
        // text serves both counts.
        if (n == 0 && !built.terms.empty()) {
            TC_ASSIGN_OR_RETURN(const Params corrected, corrected_params(client, built));
            TC_ASSIGN_OR_RETURN(n, exact_count(client, sql, corrected));
        }
        return CountOut{.n = n, .exact = true};
    }

    // A failed read ends the call, while a missing 'works' row only falls through to the estimate
    // below.
    if (built.plain) {
        auto ready = client.exec("SELECT n FROM library_counts WHERE key = 'works'");
        if (!ready) {
            return common::fail("library_counts is missing — has sql/catalog been applied? {}",
                                ready.failure_text());
        }
        if (ready->row_count() > 0) {
            return CountOut{.n = integer_of(*ready), .exact = true};
        }
    }

    // EXPLAIN without ANALYZE plans the count but does not run it, so this stays cheap however
    // many works match. The parameters are still needed, as the condition refers to them.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows plan,
        client.exec("EXPLAIN (FORMAT JSON) SELECT count(*) FROM art_works w WHERE " + built.sql,
                    as_params(built.params)));
    std::int64_t estimate = 0;
    if (plan.row_count() > 0 && !plan.is_null(0, 0)) {
        // A plan in a form this reader does not know gives no estimate rather than an error.
        if (auto parsed = common::parse_json_strict(plan.text(0, 0))) {
            estimate = estimate_of(*parsed).value_or(0);
        }
    }
    return CountOut{.n = estimate, .exact = false};
}

// Both queries use the same condition, and GROUP BY gives null a group of its own, so two empty
// lists mean that no work matched. Only then are the search words corrected.
Result<FacetsOut> facets_on(door::pg::Connection& client, const Filter& filter) {
    TC_ASSIGN_OR_RETURN(const Built built, build_filter(client, filter));
    TC_ASSIGN_OR_RETURN(FacetsOut out, run_facets(client, built, built.params));
    if (out.sources.empty() && out.rights.empty() && !built.terms.empty()) {
        TC_ASSIGN_OR_RETURN(const Params corrected, corrected_params(client, built));
        TC_ASSIGN_OR_RETURN(out, run_facets(client, built, corrected));
    }
    return out;
}

} // namespace

Result<Timed<CountOut>> count(const door::Pool& pool,
                              const Filter& filter,
                              bool exact,
                              const library::layout::CommandBound& wait) {
    // Started before a connection is requested, so time spent waiting for the pool or a held table
    // counts too.
    const auto started = Clock::now();
    TC_ASSIGN_OR_RETURN(
        CountOut out,
        library::layout::read_value_within<CountOut>(pool, wait, [&](door::pg::Connection& client) {
            return count_on(client, filter, exact);
        }));
    return Timed<CountOut>{.value = out, .elapsed_ms = elapsed_ms(started)};
}

// The digits in GROUP BY 1 and ORDER BY 2 DESC, 1 are output columns: group by the name, largest
// count first, ties by name. PostgreSQL sorts nulls last in ascending order, which puts the
// missing source last among equals.
Result<FacetsOut>
run_facets(door::pg::Connection& client, const Built& built, const Params& params) {
    const std::vector<door::pg::Param> values = as_params(params);
    TC_ASSIGN_OR_RETURN(const door::pg::Rows sources,
                        client.exec("SELECT w.source, count(*) FROM art_works w WHERE " +
                                        built.sql + " GROUP BY 1 ORDER BY 2 DESC, 1",
                                    values));
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rights,
                        client.exec("SELECT w.rights, count(*) FROM art_works w WHERE " +
                                        built.sql + " GROUP BY 1 ORDER BY 2 DESC, 1",
                                    values));
    return FacetsOut{.sources = facet_pairs(sources), .rights = facet_pairs(rights)};
}

Result<Timed<FacetsOut>>
facets(const door::Pool& pool, const Filter& filter, const library::layout::CommandBound& wait) {
    const auto started = Clock::now();
    TC_ASSIGN_OR_RETURN(
        FacetsOut out,
        library::layout::read_value_within<FacetsOut>(
            pool, wait, [&](door::pg::Connection& client) { return facets_on(client, filter); }));
    return Timed<FacetsOut>{.value = std::move(out), .elapsed_ms = elapsed_ms(started)};
}

// With the names a, b and c, the first part finds a and each step finds the smallest name above
// the last one: b, then c. The step after c yields a null row, which stops the recursion and is
// dropped by the outer WHERE. A table without facts gives an empty list.
Result<std::vector<std::string>> field_names(door::pg::Connection& connection) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        // A skip along the field index, one probe per distinct name, instead of grouping every
        // fact: a library holds hundreds of thousands of facts under a few dozen names.
        connection.exec("WITH RECURSIVE names (field) AS ("
                        " (SELECT f.field FROM art_facts f ORDER BY f.field LIMIT 1)"
                        " UNION ALL"
                        " SELECT (SELECT f.field FROM art_facts f WHERE f.field > n.field"
                        " ORDER BY f.field LIMIT 1) FROM names n WHERE n.field IS NOT NULL)"
                        " SELECT field FROM names WHERE field IS NOT NULL ORDER BY field"));
    return text_list(rows);
}

Result<std::int64_t> pending_search(door::pg::Connection& connection) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        connection.exec("SELECT count(*) FROM catalog_pending"));
    return integer_of(rows);
}

} // namespace catalog
