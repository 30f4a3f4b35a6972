#include "backup/restore_settle.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace backup::restore {

namespace {

namespace pg = door::pg;

// Every sequence of the program's schemas that a column's default draws from, with that column
// and the sequence's start, all quoted for use as they are.
constexpr std::string_view numbered_columns_sql = R"sql(
SELECT format('%I.%I', sn.nspname, s.relname), format('%I.%I', tn.nspname, t.relname),
       quote_ident(a.attname), q.seqstart
FROM pg_catalog.pg_depend d
JOIN pg_catalog.pg_attrdef ad ON d.classid = 'pg_catalog.pg_attrdef'::pg_catalog.regclass
                              AND d.objid = ad.oid
JOIN pg_catalog.pg_class s ON s.oid = d.refobjid AND s.relkind = 'S'
JOIN pg_catalog.pg_namespace sn ON sn.oid = s.relnamespace
JOIN pg_catalog.pg_sequence q ON q.seqrelid = s.oid
JOIN pg_catalog.pg_class t ON t.oid = ad.adrelid
JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace
JOIN pg_catalog.pg_attribute a ON a.attrelid = ad.adrelid AND a.attnum = ad.adnum
WHERE sn.nspname <> 'information_schema' AND sn.nspname !~ '^pg_'
ORDER BY 1, 2, 3)sql";

struct Numbered {
    std::string start;
    std::vector<std::string> columns; // "max(column) FROM table"
};

} // namespace

common::Result<void> settle_restored(pg::Connection& into) {
    TC_ASSIGN_OR_RETURN(const pg::Rows counting,
                        into.exec("SELECT to_regprocedure('catalog_refresh_counts()') IS NOT NULL, "
                                  "to_regprocedure('catalog_rebuild_positions()') IS NOT NULL"));
    // Only the counts the dump holds (a library that has counted nothing yet counts at its first
    // change), and a count the rows bear out keeps its time.
    if (counting.text(0, 0) == "t") {
        TC_TRY(into.exec_script(
            "CREATE TEMP TABLE restored_counts ON COMMIT DROP AS "
            "SELECT key, n, updated_at FROM library_counts; "
            "SELECT catalog_refresh_counts() WHERE EXISTS (SELECT 1 FROM restored_counts); "
            "UPDATE library_counts k SET updated_at = r.updated_at FROM restored_counts r "
            "WHERE r.key = k.key AND r.n = k.n"));
    }
    if (counting.text(0, 1) == "t") {
        TC_TRY(into.exec("SELECT catalog_rebuild_positions()"));
    }

    TC_ASSIGN_OR_RETURN(const pg::Rows rows, into.exec(numbered_columns_sql));
    std::map<std::string, Numbered> sequences;
    for (int row = 0; row < rows.row_count(); ++row) {
        Numbered& numbered = sequences[std::string(rows.text(row, 0))];
        numbered.start = rows.text(row, 3);
        numbered.columns.push_back(
            fmt::format("(SELECT max({}) FROM {})", rows.text(row, 2), rows.text(row, 1)));
    }
    for (const auto& [sequence, numbered] : sequences) {
        std::string greatest;
        for (const std::string& column : numbered.columns) {
            greatest += greatest.empty() ? "greatest(" : ", ";
            greatest += column;
        }
        greatest += ")";
        TC_TRY(into.exec(fmt::format("SELECT pg_catalog.setval($1::pg_catalog.regclass, "
                                     "coalesce({0}, $2::bigint), {0} IS NOT NULL)",
                                     greatest),
                         {sequence, numbered.start}));
    }
    return common::ok();
}

} // namespace backup::restore
