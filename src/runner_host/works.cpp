/*
 * Turns a scope into SQL, counts the works it covers, loads a run's pending works, and looks up
 * the field values and picture files that go with them. The rows from pending_window are the input
 * of picture_files and fields_in_use. A database error comes back as a failed result, while a
 * picture that cannot be used is simply left out. No function keeps state between calls.
 */
#include "runner_host/works.hpp"

#include "common/pg_array.hpp"
#include "runner_host/sandbox.hpp"

#include <fmt/format.h>

#include <map>
#include <system_error>
#include <utility>

namespace runner_host::works {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Fits a scope_sql made with n = 1: the id becomes $1. The whole library has no placeholder, so
// its list must stay empty.
std::vector<door::pg::Param> params_of(const ScopeSql& sql) {
    std::vector<door::pg::Param> params;
    if (sql.id) {
        params.emplace_back(*sql.id);
    }
    return params;
}

// The weight of a fact's origin when a runner is given one value of a field.
int weight(std::string_view source_type, std::string_view layer) {
    if (source_type == "curator") {
        return 3;
    }
    // A derived fact ranks with a curator's only in the "curator-override" layer; in other layers
    // it ranks 0, level with a measured one.
    if (source_type == "derived") {
        return layer == "curator-override" ? 3 : 0;
    }
    if (source_type == "museum") {
        return 2;
    }
    if (source_type == "internet") {
        return 1;
    }
    if (source_type == "measured") {
        return 0;
    }
    // This is a rank, not a refusal: a fact of an unlisted source type is still used when the work
    // has no better one for the field.
    return -1;
}

// A null pointer means the field has no column of its own; a pointer to an empty optional means
// the column has no value. The pointer leads into `work` and is good only as long as that row
// lives.
const std::optional<std::string>* own_column(const WorkRow& work, std::string_view field) {
    if (field == "title") {
        return &work.title;
    }
    if (field == "artist_display") {
        return &work.artist_display;
    }
    if (field == "date_text") {
        return &work.date_text;
    }
    if (field == "license") {
        return &work.license;
    }
    if (field == "rights") {
        return &work.rights;
    }
    return nullptr;
}

// Whether `inner` lies in `folder`, compared name by name.
bool inside(const fs::path& folder, const fs::path& inner) {
    auto f = folder.begin();
    auto i = inner.begin();
    // Comparing whole names keeps /a/pics2/x.jpg out of /a/pics, which a comparison of the texts'
    // beginnings would let in. Links and ".." are not resolved here, so both paths must already be
    // canonical.
    for (; f != folder.end(); ++f, ++i) {
        if (i == inner.end() || *f != *i) {
            return false;
        }
    }
    return true;
}

// Judges the form of the path without touching the disk. A path with a root has to be refused
// because joining it to a folder with `/` can discard the folder.
bool plain_relative(const fs::path& path) {
    if (path.empty() || path.has_root_path()) {
        return false;
    }
    bool first = true;
    for (const fs::path& part : path) {
        const std::string name = part.string();
        // ".." is refused at any position, a leading dot only in the first name: ".x/a.jpg" and
        // "./a.jpg" fail, "a/.x.jpg" passes. An empty name comes from a trailing slash, as in
        // "a/".
        if (name == ".." || (first && name.starts_with(".")) || name.empty()) {
            return false;
        }
        first = false;
    }
    return true;
}

} // namespace

// The condition speaks of `w`, so the query around it must give art_works that alias. When `id` is
// set, the caller must bind it as parameter number `n`; the id itself never enters the SQL text.
ScopeSql scope_sql(const records::Scope& scope, int n) {
    switch (scope.kind) {
    case records::Scope::Kind::selection:
        return {.condition =
                    fmt::format("w.withdrawn_at IS NULL AND w.id IN (SELECT work_id FROM "
                                "trezzolane_workspace.selection_works WHERE selection_id = ${})",
                                n),
                .id = scope.id};
    case records::Scope::Kind::group:
        return {.condition = fmt::format("w.withdrawn_at IS NULL AND w.id IN (SELECT work_id FROM "
                                         "collection_group_items WHERE group_id = ${})",
                                         n),
                .id = scope.id};
    case records::Scope::Kind::whole_library:
        return {.condition = "w.withdrawn_at IS NULL", .id = std::nullopt};
    }
    return {.condition = "w.withdrawn_at IS NULL", .id = std::nullopt};
}

common::Result<std::int64_t> count(door::pg::Connection& connection,
                                   const manifest::Manifest& manifest,
                                   const records::Scope& scope) {
    const ScopeSql sql = scope_sql(scope, 1);
    std::string statement = "SELECT count(*) FROM art_works w WHERE " + sql.condition;
    if (manifest.needs_picture) {
        statement += " AND w.has_picture";
    }
    auto rows = connection.exec(statement, params_of(sql));
    if (!rows) {
        return common::fail(rows.failure_text());
    }
    // count(*) without grouping gives one row even when no work matches, so row 0 can be read
    // without checking row_count.
    auto counted = rows->int64(0, 0);
    if (!counted) {
        return common::fail(counted.failure_text());
    }
    return *counted;
}

common::Result<std::vector<WorkRow>> pending_window(door::pg::Connection& connection,
                                                    const std::string& run_id,
                                                    std::optional<records::Order> order,
                                                    std::int64_t limit) {
    // A sort order cannot be bound as a parameter, so its text comes from records::order_by; the
    // run id and the limit are bound.
    const std::string statement =
        "SELECT w.id, w.source, w.source_id, w.title, w.artist_display, w.date_text, w.license, "
        "w.rights, w.picture_path, w.has_picture FROM runner_run_items i JOIN art_works w ON w.id "
        "= i.work_id WHERE i.run_id = $1 AND i.state = 'pending' ORDER BY " +
        std::string(records::order_by(order)) + " LIMIT $2";
    auto rows = connection.exec(statement, {run_id, limit});
    if (!rows) {
        return common::fail(rows.failure_text());
    }
    std::vector<WorkRow> window;
    window.reserve(static_cast<std::size_t>(rows->row_count()));
    for (int row = 0; row < rows->row_count(); ++row) {
        // The column numbers follow the SELECT list above, so both must change together.
        // PostgreSQL writes a boolean as "t" or "f" in text form.
        window.push_back(WorkRow{.id = std::string(rows->text(row, 0)),
                                 .source = std::string(rows->text(row, 1)),
                                 .source_id = std::string(rows->text(row, 2)),
                                 .title = rows->value(row, 3),
                                 .artist_display = rows->value(row, 4),
                                 .date_text = rows->value(row, 5),
                                 .license = rows->value(row, 6),
                                 .rights = rows->value(row, 7),
                                 .picture_path = rows->value(row, 8),
                                 .has_picture = rows->text(row, 9) == "t"});
    }
    return window;
}

std::optional<fs::path> picture_file(const std::vector<fs::path>& picture_roots,
                                     const WorkRow& work) {
    if (!work.picture_path || !work.has_picture) {
        return std::nullopt;
    }
    const fs::path relative(*work.picture_path);
    if (!plain_relative(relative)) {
        return std::nullopt;
    }
    for (const fs::path& root : picture_roots) {
        std::error_code error;
        // A picture folder that is missing or cannot be resolved is passed over, so a later one
        // can still supply the file.
        const fs::path folder = fs::canonical(root, error);
        if (error) {
            continue;
        }
        // canonical follows symbolic links and fails when the file does not exist. The inside test
        // below thus sees the real place, and a link that leads out of the folder does not count.
        const fs::path file = fs::canonical(folder / relative, error);
        if (error) {
            continue;
        }
        if (inside(folder, file) && fs::is_regular_file(file, error) &&
            sandbox::profile_safe(file)) {
            return file;
        }
    }
    return std::nullopt;
}

// Positions in the result need not match the window: with works A, B and C and no file for B, the
// file of C is at index 1.
std::vector<fs::path> picture_files(const std::vector<fs::path>& picture_roots,
                                    const std::vector<WorkRow>& window) {
    std::vector<fs::path> files;
    for (const WorkRow& work : window) {
        if (auto file = picture_file(picture_roots, work)) {
            files.push_back(std::move(*file));
        }
    }
    return files;
}

common::Result<std::vector<json>> fields_in_use(door::pg::Connection& connection,
                                                const std::vector<WorkRow>& window,
                                                const std::vector<std::string>& reads) {
    // Each work gets an empty object from the start, so the result has the window's length and
    // order even when no facts are found.
    std::vector<json> fields(window.size(), json::object());
    if (reads.empty() || window.empty()) {
        return fields;
    }
    // Leads from a work id back to its index in the window, because the facts arrive by age and
    // not by work.
    std::map<std::string, std::size_t, std::less<>> position;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < window.size(); ++i) {
        position.emplace(window[i].id, i);
        ids.push_back(window[i].id);
    }
    auto rows = connection.exec(
        "SELECT work_id, field, value, source_type, layer, added_at FROM art_facts WHERE work_id = "
        "ANY($1) AND field = ANY($2) ORDER BY added_at ASC",
        {common::text_array(ids), common::text_array(reads)});
    if (!rows) {
        return common::fail(rows.failure_text());
    }
    std::vector<std::map<std::string, int, std::less<>>> kept_weight(window.size());
    for (int row = 0; row < rows->row_count(); ++row) {
        const auto found = position.find(rows->text(row, 0));
        if (found == position.end()) {
            continue;
        }
        const std::string field(rows->text(row, 1));
        const int this_weight = weight(rows->text(row, 3), rows->text(row, 4));
        auto& weights = kept_weight[found->second];
        // Rows come oldest first and replace a kept value only with a higher weight. A museum
        // value (2) from May stays when another museum value comes in June, and gives way to a
        // curator's (3) in July. Dropping the ORDER BY would leave the choice among equals to
        // chance.
        if (const auto kept = weights.find(field);
            kept != weights.end() && kept->second >= this_weight) {
            continue;
        }
        // With exceptions turned off, text that is not JSON gives a discarded value. It is skipped
        // before its weight is noted, so it cannot block a lower-ranked fact that does parse.
        json value = json::parse(rows->text(row, 2), nullptr, false);
        if (value.is_discarded()) {
            continue;
        }
        weights[field] = this_weight;
        fields[found->second][field] = std::move(value);
    }
    // The work's own columns only fill gaps left by the facts. A fact whose value is JSON null
    // counts as present, so the column does not replace it. A column's text is stored as a JSON
    // string.
    for (std::size_t i = 0; i < window.size(); ++i) {
        for (const std::string& field : reads) {
            if (fields[i].contains(field)) {
                continue;
            }
            if (const auto* column = own_column(window[i], field); column && column->has_value()) {
                fields[i][field] = **column;
            }
        }
    }
    return fields;
}

} // namespace runner_host::works
