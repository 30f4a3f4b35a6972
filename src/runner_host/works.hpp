#pragma once

// What every run asks of the collection: which works a scope covers, how many of them a runner can
// use, which pending works make up a run's next window, the field values a runner reads, and which
// picture file a work has inside the picture folders. Only reads.

#include "common/result.hpp"
#include "door/pg.hpp"
#include "runner_host/manifest.hpp"
#include "runner_host/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace runner_host::works {

// A scope's condition over `art_works w`, and the id bound as its parameter (selections and
// groups only).
struct ScopeSql {
    std::string condition;
    std::optional<std::string> id;
};

// Withdrawn works are never part of a run. `n` is the number of the id's placeholder.
[[nodiscard]] ScopeSql scope_sql(const records::Scope& scope, int n);

// How many works of the scope the runner can use (only works with a picture when it needs one).
// Fails with the database's error text.
common::Result<std::int64_t> count(door::pg::Connection& connection,
                                   const manifest::Manifest& manifest,
                                   const records::Scope& scope);

// One pending work of a run, as a window reads it.
struct WorkRow {
    std::string id;
    std::string source;
    std::string source_id;
    std::optional<std::string> title;
    std::optional<std::string> artist_display;
    std::optional<std::string> date_text;
    std::optional<std::string> license;
    std::optional<std::string> rights;
    std::optional<std::string> picture_path; // relative to a picture folder
    bool has_picture = false;

    friend bool operator==(const WorkRow&, const WorkRow&) = default;
};

// At most `limit` pending works of the run, in the run's order. A work without source or source id
// reads them as empty texts. Fails with the database's error text.
common::Result<std::vector<WorkRow>> pending_window(door::pg::Connection& connection,
                                                    const std::string& run_id,
                                                    std::optional<records::Order> order,
                                                    std::int64_t limit);

// The work's picture file: its relative picture path (plain names only) inside the first picture
// folder where it resolves, without leaving the folder, to a regular file the sandbox can name.
// None for a work without a picture, and whenever anything is amiss.
[[nodiscard]] std::optional<std::filesystem::path>
picture_file(const std::vector<std::filesystem::path>& picture_roots, const WorkRow& work);

// The picture files of a window's works, in window order; works without one are skipped.
[[nodiscard]] std::vector<std::filesystem::path>
picture_files(const std::vector<std::filesystem::path>& picture_roots,
              const std::vector<WorkRow>& window);

// For each work of the window, in order, the values of the fields the runner reads: the value of
// the best origin (curator and the curator's overrides, then museum, internet, measured, other
// layers), the earliest one among equals; else the work's own column for title, artist_display,
// date_text, license and rights. Fields without a value are absent. Fails with the database's
// error text.
common::Result<std::vector<nlohmann::json>> fields_in_use(door::pg::Connection& connection,
                                                          const std::vector<WorkRow>& window,
                                                          const std::vector<std::string>& reads);

} // namespace runner_host::works
