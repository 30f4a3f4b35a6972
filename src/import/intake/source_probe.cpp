/*
 * Looks into a source and gathers its column names, up to five records, a row estimate and, for
 * the kinds that have them, its table names. import_inspect chooses the route by kind: SQLite
 * files and PostgreSQL databases are queried under a time limit, and the other accepted kinds go
 * through the shared file sampler. Each route fills one Inspect, which to_json turns into an
 * object with a fixed key order. A failing open or query ends the inspection with its text instead
 * of a partly filled result.
 */
#include "import/intake/source_probe.hpp"

#include "import/ident.hpp"
#include "import/intake/museum_db.hpp"
#include "import/intake/museum_read.hpp"
#include "import/intake/sample_internal.hpp"
#include "import/jsonl_source.hpp"
#include "import/sqlite_source.hpp"
#include "import/xlsx_source.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace import::intake {

namespace {

using nlohmann::json;

// A plain nlohmann object keeps its keys sorted, so {"b":1,"a":2} gives a, b and the order in the
// source text is lost.
std::vector<std::string> keys_of(const json& record) {
    std::vector<std::string> keys;
    for (const auto& member : record.items()) {
        keys.push_back(member.key());
    }
    return keys;
}

common::Result<Inspect> inspect_sqlite(std::string_view location,
                                       const std::optional<std::string>& table,
                                       std::chrono::seconds limit) {
    auto db = sqlite_source::SqliteDb::open_immutable(std::filesystem::path(std::string(location)));
    if (!db) {
        return common::fail(db.error());
    }
    // One deadline is set before the first query, so listing, sample and estimate share it; the
    // PostgreSQL route sets a limit per statement instead.
    db->limit_time(std::chrono::steady_clock::now() + limit);
    // A statement stopped at the deadline says so; every other failure keeps SQLite's text.
    auto failed = [&](std::string text) {
        return common::fail(db->interrupted() ? museum_db::too_slow_text(limit) : std::move(text));
    };
    auto tables = db->tables();
    if (!tables) {
        return failed(tables.failure_text());
    }
    // Only the default choice needs a listed table. A table given by name is not looked up here;
    // the scan reports it if it cannot be read.
    if (!table && tables->empty()) {
        return common::fail("the file holds no table");
    }
    const std::string name = table ? *table : tables->front();
    Inspect inspect;
    {
        // The scan borrows the database's handle, and this block ends it before the estimate is
        // queried.
        auto scan = db->scan_after(name, std::nullopt, std::nullopt);
        if (!scan) {
            return failed(scan.failure_text());
        }
        inspect.columns = scan->columns();
        while (inspect.sample.size() < inspect_records) {
            auto row = scan->next_row();
            // A failed result is an error, while a good result without a row is the end of the
            // table, so a table of three rows gives a sample of three.
            if (!row) {
                return failed(row.failure_text());
            }
            if (!*row) {
                break;
            }
            inspect.sample.push_back(std::move(**row));
        }
    }
    auto estimate = db->rows_estimate(name);
    if (!estimate) {
        return failed(estimate.failure_text());
    }
    inspect.rows_estimate = *estimate;
    // The list can be moved out here because name holds its own copy of the chosen entry.
    inspect.tables = std::move(*tables);
    return inspect;
}

common::Result<Inspect> inspect_postgres(const door::Setup& setup,
                                         std::string_view location,
                                         const std::optional<std::string>& table,
                                         std::chrono::seconds limit) {
    if (!door::name_ok(location)) {
        return common::fail("'{}' is not a database NAME", location);
    }
    TC_ASSIGN_OR_RETURN(museum_read::MuseumRead read,
                        museum_read::open_museum_read(setup, location));
    door::pg::Connection& connection = read.connection();
    // The limit is set before the first query so that it covers the listings too.
    TC_TRY(museum_read::limit_statement_time(connection, limit));
    const std::string too_slow = museum_db::too_slow_text(limit);
    Inspect inspect;
    // The list is created up front, so it has a vector to append to and is present even when both
    // listings are empty.
    inspect.tables.emplace();
    // Tables are listed before views, each group sorted by name, so the default relation is a view
    // only when the public schema has no table.
    for (std::string_view listing :
         {"SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename",
          "SELECT viewname FROM pg_views WHERE schemaname = 'public' ORDER BY viewname"}) {
        TC_ASSIGN_OR_RETURN(door::pg::Rows names,
                            museum_read::within_limit(connection.exec(listing), too_slow));
        for (int row = 0; row < names.row_count(); ++row) {
            inspect.tables->emplace_back(names.text(row, 0));
        }
    }
    if (!table && inspect.tables->empty()) {
        return common::fail("the database holds no table");
    }
    const std::string name = table ? *table : inspect.tables->front();
    // A relation name cannot be a bound parameter in FROM, so it is checked here and quoted when
    // it is put into the statement below. The estimate query compares it as a value and binds it
    // as $1.
    TC_TRY(ident::check_plain_ident(name, "table name"));
    TC_TRY(museum_read::require_select(connection, name));
    // row_to_json gives each row as one JSON text, so columns of differing types all reach the
    // sample through the same parser.
    TC_ASSIGN_OR_RETURN(door::pg::Rows rows,
                        museum_read::within_limit(
                            connection.exec(fmt::format(
                                "SELECT row_to_json(t.*) AS rec FROM \"public\".{} t LIMIT {}",
                                ident::quoted(name),
                                inspect_records)),
                            too_slow));
    // A row that does not parse to an object is left out without failing the inspection, so the
    // sample may be shorter than the rows returned.
    for (int row = 0; row < rows.row_count(); ++row) {
        auto record = jsonl_source::parse_value(rows.text(row, 0));
        if (record && record->is_object()) {
            inspect.sample.push_back(std::move(*record));
        }
    }
    // The names come from the first sampled record, so an empty sample leaves the columns empty.
    if (!inspect.sample.empty()) {
        inspect.columns = keys_of(inspect.sample.front());
    }
    // reltuples is the planner's stored figure, read without counting the rows. It can be -1 for a
    // relation with no statistics yet, which GREATEST turns into 0.
    TC_ASSIGN_OR_RETURN(
        door::pg::Rows estimate,
        museum_read::within_limit(
            connection.exec("SELECT GREATEST(reltuples, 0)::bigint FROM pg_class c\n"
                            "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
                            "WHERE c.relname = $1 AND n.nspname = 'public'",
                            {name}),
            too_slow));
    // A name is unique within a schema in pg_class, so one row is expected; none means that public
    // holds no such relation.
    if (estimate.row_count() != 1) {
        return common::fail("query returned an unexpected number of rows");
    }
    TC_ASSIGN_OR_RETURN(inspect.rows_estimate, estimate.int64(0, 0));
    return inspect;
}

} // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const Inspect& inspect) {
    nlohmann::ordered_json out;
    out["columns"] = inspect.columns;
    out["sample"] = nlohmann::ordered_json::array();
    for (const json& record : inspect.sample) {
        out["sample"].push_back(nlohmann::ordered_json(record));
    }
    // A missing estimate is still written, as null, whereas a missing table list leaves its key
    // out.
    out["rows_estimate"] = inspect.rows_estimate ? nlohmann::ordered_json(*inspect.rows_estimate)
                                                 : nlohmann::ordered_json();
    if (inspect.tables) {
        out["tables"] = *inspect.tables;
    }
    return out;
}

common::Result<Inspect> import_inspect(const door::Setup& setup,
                                       std::string_view kind,
                                       std::string_view location,
                                       const std::optional<std::string>& table,
                                       std::chrono::seconds limit) {
    if (kind == "sqlite") {
        return inspect_sqlite(location, table, limit);
    }
    if (kind == "postgres") {
        return inspect_postgres(setup, location, table, limit);
    }
    if (!detail::is_sampled_file_kind(kind)) {
        return common::fail("unknown reader kind '{}'", kind);
    }
    const std::filesystem::path path{std::string(location)};
    Inspect inspect;
    if (kind == "xlsx") {
        auto names = xlsx_source::sheet_names(path);
        if (!names) {
            return common::fail(names.error().display());
        }
        inspect.tables = std::move(*names);
    }
    // Only a workbook uses the table argument, as the name of its sheet; for the other file kinds
    // it is ignored.
    TC_ASSIGN_OR_RETURN(
        detail::Sampled sampled,
        detail::sample_file(kind, path, kind == "xlsx" ? table : std::nullopt, inspect_records));
    inspect.sample = std::move(sampled.records);
    if (kind == "csv" || kind == "xlsx") {
        inspect.columns = std::move(sampled.headers);
    } else if (kind == "jsonl") {
        // Only the first record counts here, so a key that first appears in the second one is not
        // listed.
        if (!inspect.sample.empty()) {
            inspect.columns = keys_of(inspect.sample.front());
        }
    } else {
        // Every key of the sampled records, in the order first met.
        for (const json& record : inspect.sample) {
            // Keys are sorted within a record, and later records only add new ones: {"b","a"}
            // followed by {"c","a"} gives a, b, c.
            for (std::string& key : keys_of(record)) {
                if (std::find(inspect.columns.begin(), inspect.columns.end(), key) ==
                    inspect.columns.end()) {
                    inspect.columns.push_back(std::move(key));
                }
            }
        }
    }
    // The other file kinds leave the estimate unset.
    if (kind == "xlsx") {
        inspect.rows_estimate = static_cast<std::int64_t>(sampled.sheet_rows);
    }
    return inspect;
}

} // namespace import::intake
