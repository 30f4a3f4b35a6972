#include "backup/restore_rows.hpp"

#include "backup/restore_settle.hpp"
#include "errlog/errlog.hpp"
#include "library/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace backup::restore {

namespace {

namespace pg = door::pg;

// Rows are handed to the library's database in pieces of about this size.
constexpr std::size_t copy_piece_bytes = std::size_t{256} * 1024;

// The tables and sequences of a database's own schemas (not the system's, not
// an extension's), each with its columns by name, type and whether it is
// generated, and the stored columns in their order as they are copied. Run with
// the system catalogue alone on the search path, so every type outside the
// system's schema is named with its schema on both sides.
constexpr std::string_view relations_sql = R"sql(
SELECT n.nspname, c.relname, c.relkind::text,
       coalesce((SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
                                   || CASE WHEN a.attgenerated <> '' THEN ' generated' ELSE '' END,
                                   ', ' ORDER BY a.attname COLLATE "C")
                 FROM pg_attribute a
                 WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped), ''),
       coalesce((SELECT string_agg(quote_ident(a.attname), ', ' ORDER BY a.attnum)
                 FROM pg_attribute a
                 WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
                   AND a.attgenerated = ''), '')
FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind IN ('r', 'p', 'S') AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_'
  AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass
                  AND d.objid = c.oid AND d.deptype = 'e')
ORDER BY n.nspname COLLATE "C", c.relname COLLATE "C")sql";

// The foreign keys checked at once (not deferrable), child first, between two
// tables.
constexpr std::string_view immediate_keys_sql = R"sql(
SELECT cn.nspname, c.relname, pn.nspname, p.relname
FROM pg_constraint k
JOIN pg_class c ON c.oid = k.conrelid JOIN pg_namespace cn ON cn.oid = c.relnamespace
JOIN pg_class p ON p.oid = k.confrelid JOIN pg_namespace pn ON pn.oid = p.relnamespace
WHERE k.contype = 'f' AND NOT k.condeferrable AND k.conrelid <> k.confrelid)sql";

// The statements that hold off the program's own enabled triggers, and those
// that put them back as they were.
constexpr std::string_view trigger_switches_sql = R"sql(
SELECT coalesce(string_agg(format('ALTER TABLE %I.%I DISABLE TRIGGER %I',
                                  n.nspname, c.relname, t.tgname), '; '), ''),
       coalesce(string_agg(format('ALTER TABLE %I.%I ENABLE %s TRIGGER %I', n.nspname, c.relname,
                                  CASE t.tgenabled WHEN 'A' THEN 'ALWAYS'
                                                   WHEN 'R' THEN 'REPLICA' ELSE '' END,
                                  t.tgname), '; '), '')
FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE NOT t.tgisinternal AND t.tgenabled <> 'D' AND n.nspname <> 'information_schema'
  AND n.nspname !~ '^pg_')sql";

struct Relation {
    std::string schema;
    std::string name;
    std::string kind;
    std::string shape;
    std::string columns;
    std::string quoted; // "schema"."name"
};

using Key = std::pair<std::string, std::string>;

common::Result<std::vector<Relation>> relations_of(pg::Connection& connection) {
    TC_ASSIGN_OR_RETURN(const pg::Rows rows, connection.exec(relations_sql));
    std::vector<Relation> out;
    for (int row = 0; row < rows.row_count(); ++row) {
        Relation relation{.schema = std::string(rows.text(row, 0)),
                          .name = std::string(rows.text(row, 1)),
                          .kind = std::string(rows.text(row, 2)),
                          .shape = std::string(rows.text(row, 3)),
                          .columns = std::string(rows.text(row, 4)),
                          .quoted = {}};
        TC_ASSIGN_OR_RETURN(const std::string schema, connection.quote_identifier(relation.schema));
        TC_ASSIGN_OR_RETURN(const std::string name, connection.quote_identifier(relation.name));
        relation.quoted = fmt::format("{}.{}", schema, name);
        out.push_back(std::move(relation));
    }
    return out;
}

// The first difference between the program's relations and the dump's, or none.
std::optional<std::string> difference(const std::vector<Relation>& ours,
                                      const std::vector<Relation>& theirs) {
    std::map<Key, const Relation*> by_name;
    for (const Relation& relation : theirs) {
        by_name.emplace(Key{relation.schema, relation.name}, &relation);
    }
    for (const Relation& relation : ours) {
        const auto found = by_name.find(Key{relation.schema, relation.name});
        if (found == by_name.end()) {
            return fmt::format("the dump has no {}", relation.quoted);
        }
        if (found->second->kind != relation.kind || found->second->shape != relation.shape) {
            return fmt::format("the dump's {} is of kind {} with ({}), this version's of kind {} "
                               "with ({})",
                               relation.quoted,
                               found->second->kind,
                               found->second->shape,
                               relation.kind,
                               relation.shape);
        }
        by_name.erase(found);
    }
    if (!by_name.empty()) {
        return fmt::format("the dump has {} besides", by_name.begin()->second->quoted);
    }
    return std::nullopt;
}

// The tables in an order where each comes after the tables its immediate
// foreign keys name; a circle of such keys keeps its tables in name order (the
// server then refuses the rows).
std::vector<const Relation*> load_order(const std::vector<Relation>& relations,
                                        const pg::Rows& keys) {
    std::multimap<Key, Key> parents;
    for (int row = 0; row < keys.row_count(); ++row) {
        parents.emplace(Key{keys.text(row, 0), keys.text(row, 1)},
                        Key{keys.text(row, 2), keys.text(row, 3)});
    }
    std::vector<const Relation*> waiting;
    for (const Relation& relation : relations) {
        if (relation.kind == "r") {
            waiting.push_back(&relation);
        }
    }
    std::set<Key> placed;
    std::vector<const Relation*> order;
    while (!waiting.empty()) {
        auto ready = std::find_if(waiting.begin(), waiting.end(), [&](const Relation* relation) {
            const auto [from, to] = parents.equal_range(Key{relation->schema, relation->name});
            return std::all_of(from, to, [&](const auto& parent) {
                return placed.contains(parent.second) ||
                       std::none_of(waiting.begin(), waiting.end(), [&](const Relation* other) {
                           return Key{other->schema, other->name} == parent.second;
                       });
            });
        });
        if (ready == waiting.end()) {
            ready = waiting.begin();
        }
        placed.insert(Key{(*ready)->schema, (*ready)->name});
        order.push_back(*ready);
        waiting.erase(ready);
    }
    return order;
}

// One table's rows, read from the dump's database and written into the
// library's.
common::Result<void> copy_table(pg::Connection& from, pg::Connection& into, const Relation& table) {
    TC_ASSIGN_OR_RETURN(
        pg::CopyWriter writer,
        into.copy_from(fmt::format("COPY {} ({}) FROM STDIN", table.quoted, table.columns)));
    std::string piece;
    TC_TRY(from.copy_to(fmt::format("COPY {} ({}) TO STDOUT", table.quoted, table.columns),
                        [&](std::string_view row) -> pg::Result<void> {
                            piece.append(row);
                            if (piece.size() < copy_piece_bytes) {
                                return {};
                            }
                            pg::Result<void> sent = writer.write_lines(piece);
                            piece.clear();
                            return sent;
                        }));
    TC_TRY(writer.write_lines(piece));
    TC_TRY(writer.finish());
    return common::ok();
}

// A sequence's position, read from the dump's database and set in the
// library's.
common::Result<void>
copy_position(pg::Connection& from, pg::Connection& into, const Relation& sequence) {
    TC_ASSIGN_OR_RETURN(
        const pg::Rows position,
        from.exec(fmt::format("SELECT last_value, is_called FROM {}", sequence.quoted)));
    if (position.row_count() != 1) {
        return common::fail(fmt::format("the dump's {} holds no position", sequence.quoted));
    }
    TC_TRY(into.exec(
        "SELECT pg_catalog.setval($1::pg_catalog.regclass, "
        "$2::bigint, $3::boolean)",
        {sequence.quoted, std::string(position.text(0, 0)), std::string(position.text(0, 1))}));
    return common::ok();
}

} // namespace

common::Result<pg::Connection> reader_connection(const Place& place,
                                                 std::string_view target,
                                                 std::string_view scratch,
                                                 const door::ToolLogin& reader) {
    // The dump's database: its names resolve in the system catalogue only, from sign-in on.
    TC_ASSIGN_OR_RETURN(door::BuiltConfig built,
                        door::build_config(place.door, target, scratch, door::Ownership::foreign));
    built.config.user = reader.user;
    built.config.password = reader.password;
    TC_TRY(door::check_config(place.door, built.config));
    TC_ASSIGN_OR_RETURN(pg::Connection connection,
                        pg::Connection::connect(door::connect_params(built.config)));
    TC_TRY(connection.exec_script("SET DateStyle = "
                                  "ISO; SET IntervalStyle = postgres; "
                                  "SET TimeZone = 'UTC'; SET extra_float_digits "
                                  "= 3; SET bytea_output = hex; "
                                  "SET standard_conforming_strings = on; "
                                  // A policy of the dump's never runs here: a table it would
                                  // filter is refused instead.
                                  "SET row_security = off"));
    return connection;
}

namespace {

// Whether the dump is of a library this version may hold; fails with the
// refusal.
common::Result<void> check_dump_level(const Place& place, pg::Connection& from) {
    TC_ASSIGN_OR_RETURN(
        const pg::Rows library,
        from.exec("SELECT to_regclass('public.collection_library_level') IS NOT NULL"));
    if (library.text(0, 0) != "t") {
        return common::fail(std::string(not_a_library_text));
    }
    const pg::Result<pg::Rows> level =
        from.exec("SELECT max(level)::bigint FROM public.collection_library_level");
    if (!level) {
        static_cast<void>(errlog::record_in(
            place.error_log_dir,
            log_place,
            fmt::format("reading the dump's library level: {}", level.failure_text())));
        return common::fail(std::string(dump_does_not_match_text));
    }
    if (!level->is_null(0, 0)) {
        TC_ASSIGN_OR_RETURN(const std::int64_t highest, level->int64(0, 0));
        if (highest > library::layout::library_level) {
            return common::fail(library::layout::newer_version_text);
        }
    }
    return common::ok();
}

} // namespace

common::Result<void> failed_restore(const Place& place, std::string_view detail) {
    static_cast<void>(errlog::record_in(place.error_log_dir, log_place, std::string(detail)));
    return common::fail(std::string(not_restored_text));
}

common::Result<void> copy_rows(const Place& place,
                               std::string_view target,
                               std::string_view database,
                               pg::Connection& from) {
    // One snapshot for every read, and no write: a transaction begun read-only
    // stays so once its first query runs, whatever the dump's code sets.
    if (auto reading = from.exec_script("START TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ "
                                        "ONLY");
        !reading) {
        return failed_restore(place,
                              fmt::format("reading the restored dump: {}", reading.failure_text()));
    }
    TC_TRY(check_dump_level(place, from));

    TC_ASSIGN_OR_RETURN(const door::Pool pool, door::open_for(place.door, target, database));
    if (auto laid_out = library::layout::apply_layout(pool); !laid_out) {
        return failed_restore(place, laid_out.failure_text());
    }
    TC_ASSIGN_OR_RETURN(door::Lease into, pool.get());

    // What the program's scripts made, read under the system's search path like
    // the dump's side.
    std::vector<Relation> ours;
    std::optional<pg::Rows> keys;
    std::optional<pg::Rows> switches;
    const common::Result<void> described = [&]() -> common::Result<void> {
        TC_ASSIGN_OR_RETURN(pg::Transaction reading, into->begin());
        TC_TRY(into->exec_script("SET LOCAL search_path = pg_catalog"));
        TC_ASSIGN_OR_RETURN(ours, relations_of(*into));
        TC_ASSIGN_OR_RETURN(keys, into->exec(immediate_keys_sql));
        TC_ASSIGN_OR_RETURN(switches, into->exec(trigger_switches_sql));
        TC_TRY(reading.commit());
        return common::ok();
    }();
    if (!described) {
        return failed_restore(
            place, fmt::format("reading the new library's tables: {}", described.failure_text()));
    }
    const common::Result<std::vector<Relation>> theirs = relations_of(from);
    if (!theirs) {
        return failed_restore(place,
                              fmt::format("reading the dump's tables: {}", theirs.failure_text()));
    }
    if (const std::optional<std::string> differs = difference(ours, *theirs)) {
        static_cast<void>(errlog::record_in(place.error_log_dir, log_place, *differs));
        return common::fail(std::string(dump_does_not_match_text));
    }

    const std::vector<const Relation*> tables = load_order(ours, *keys);
    const common::Result<void> copied = [&]() -> common::Result<void> {
        TC_ASSIGN_OR_RETURN(pg::Transaction filling, into->begin());
        TC_TRY(into->exec_script("SET CONSTRAINTS ALL DEFERRED"));
        if (!switches->text(0, 0).empty()) {
            TC_TRY(into->exec_script(switches->text(0, 0)));
        }
        // The scripts' own first rows (the steps they record) give way to the
        // dump's.
        std::string truncate;
        for (const Relation* table : tables) {
            truncate += truncate.empty() ? "TRUNCATE " : ", ";
            truncate += table->quoted;
        }
        if (!truncate.empty()) {
            TC_TRY(into->exec_script(truncate));
        }
        for (const Relation* table : tables) {
            TC_TRY(copy_table(from, *into, *table));
        }
        for (const Relation& relation : ours) {
            if (relation.kind == "S") {
                TC_TRY(copy_position(from, *into, relation));
            }
        }
        TC_TRY(settle_restored(*into));
        // The keys are checked now: a table with checks still pending cannot be altered.
        TC_TRY(into->exec_script("SET CONSTRAINTS ALL IMMEDIATE"));
        if (!switches->text(0, 1).empty()) {
            TC_TRY(into->exec_script(switches->text(0, 1)));
        }
        TC_TRY(filling.commit());
        return common::ok();
    }();
    if (!copied) {
        return failed_restore(place,
                              fmt::format("copying the dump's rows: {}", copied.failure_text()));
    }
    return common::ok();
}

} // namespace backup::restore
