#pragma once

// Hidden works: hiding a work for a stated reason (or showing it again), which rebuilds the live
// releases that carried it in the same transaction, and telling whether a work is hidden and which
// files on disk may still carry it.

#include "common/id.hpp"
#include "common/result.hpp"
#include "door/door.hpp"
#include "rings/ring1/release_steps.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {
class AppState;
}

namespace release::hidden {

inline constexpr std::string_view not_a_work_text = "That is not a work.";
inline constexpr std::string_view hidden_label = "a work was hidden";

// A file that may still carry a hidden work.
struct CarryingFile {
    std::string file;
    std::string collection; // the group's title or the selection file's slug
    std::string place;
    std::string at; // relative to the library folder; empty when the file was not found

    friend bool operator==(const CarryingFile&, const CarryingFile&) = default;

    // {file, collection, place, at}, in this order.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct HiddenState {
    std::optional<std::string> hidden_at{};
    std::optional<std::string> reason{};
    std::optional<std::string> by{};
    std::vector<CarryingFile> files{};

    // {hidden_at, reason, by, files}, in this order.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The open library's pool and, when its folder is known, its releases folder.
struct HiddenAccess {
    std::shared_ptr<door::Pool> pool;
    std::optional<std::filesystem::path> releases_folder;
};

// "No library is open. Open or create one first." without an open library.
[[nodiscard]] common::Result<HiddenAccess> library_of(const ::commands::AppState& state);

// "hide-" (when hiding) or "show-", then a new random UUID.
[[nodiscard]] std::string new_receipt(bool hide);

// Hides the work (a reason given) or shows it again (none) through the database's work_hide, then
// rebuilds the live releases that carry works which may no longer be sent, labelled "a work was
// hidden", commits, and places their files. Fails with the server's own sentence for a refused
// hide or show (nothing changed), or the rebuild's, commit's or placing's sentence; a placing
// failure comes after the commit.
[[nodiscard]] common::Result<void> set_hidden(const door::Pool& pool,
                                              const rings::ring1::ReleaseSteps* releases,
                                              const common::WorkId& work_id,
                                              const std::optional<std::string>& reason,
                                              std::string_view actor,
                                              std::string_view receipt);

// Whether the work is hidden, by whom and why, and, when it is, every file of a release that sent
// it (live, replaced or withdrawn; where it lies when the releases folder is known) and the ended
// guide selection files that list it. Fails with the server's sentence, or "query returned an
// unexpected number of rows" for a work the library does not hold.
[[nodiscard]] common::Result<HiddenState>
hidden_state(door::pg::Connection& connection,
             const std::optional<std::filesystem::path>& releases_folder,
             const common::WorkId& work_id);

// hidden_state on a connection of the pool.
[[nodiscard]] common::Result<HiddenState>
hidden_state(const door::Pool& pool,
             const std::optional<std::filesystem::path>& releases_folder,
             const common::WorkId& work_id);

// The ended guide selection files ("ended/guides" of the releases folder) whose works list the work
// by its source and source id, in the folder listing's order. Files that cannot be read or parsed
// are passed over.
[[nodiscard]] std::vector<CarryingFile>
ended_guide_picks(const std::filesystem::path& releases_folder,
                  const std::optional<std::string>& source,
                  const std::optional<std::string>& source_id);

} // namespace release::hidden
