#pragma once

// A runner is a folder holding a Python program and its manifest, runner.json. This module reads
// and checks manifests (format "trezzolane.runner/1") and finds runners in the runner folders.
// Manifests are only read, never written; everything here runs on the caller's thread.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner_host::manifest {

inline constexpr std::string_view format_tag = "trezzolane.runner/1";
inline constexpr std::string_view manifest_file = "runner.json";

// One runner as the page receives it.
struct RunnerInfo {
    std::string name;
    std::string title;
    std::string description;
    std::string version;
    std::string origin;
    std::vector<std::string> hosts;
    std::vector<std::string> reads;
    std::vector<std::string> adds;
    bool needs_picture = false;
    double cost_per_work_usd = 0;
    std::optional<double> cost_cap_usd;
    bool usable = false;
    std::optional<std::string> reason;
    // The runner folder's path; none when it is not valid UTF-8.
    std::optional<std::string> folder;

    friend bool operator==(const RunnerInfo&, const RunnerInfo&) = default;
};

// The keys in the order above; reason and folder null when absent, a number that is not finite
// null; a name longer than common::longest_name_characters (an unusable program's folder name) cut
// to that many characters and "…".
[[nodiscard]] nlohmann::ordered_json to_json(const RunnerInfo& info);

// A runner as read from its folder. A folder whose manifest fails a check still gives one:
// unusable, named after the folder, with the failure sentence as its reason. A name is at most
// common::longest_name_characters long ("name is at most 200 characters long, and this one has
// {n}"), then of a-z, 0-9 and "_" only.
struct Manifest {
    std::string name;
    std::string version;
    std::string title;
    std::string description;
    std::string origin;
    std::vector<std::string> reads;
    std::vector<std::string> adds;
    std::vector<std::string> hosts;
    std::vector<std::string> program;
    std::filesystem::path folder;
    double rate_per_second = 0;
    // The most one work can cost (the manifest's max_cost_per_work_usd).
    double cost_per_work_usd = 0;
    std::optional<double> cost_cap_usd;
    bool needs_picture = false;
    bool usable = false;
    std::optional<std::string> reason;

    // Reads and checks `folder`/runner.json. Never fails: a problem makes an unusable manifest.
    [[nodiscard]] static Manifest from_folder(const std::filesystem::path& folder);

    [[nodiscard]] RunnerInfo to_info() const;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Every runner of the runner folders, usable or not, in the folders' order and by path within one
// folder; the first runner of a name wins. Folders and entries that cannot be read are passed over
// without a message.
[[nodiscard]] std::vector<RunnerInfo> list(const std::vector<std::filesystem::path>& runner_dirs);

// The usable runner called `name`. Fails with one sentence: "{name} is not a program name (a-z, 0-9
// and _ only)", "the program in the folder \"{name}\" calls itself \"{other}\"", "program
// \"{name}\" is unusable: {reason}" or "no program named \"{name}\" in the Runners folders".
common::Result<Manifest> find(const std::vector<std::filesystem::path>& runner_dirs,
                              std::string_view name);

} // namespace runner_host::manifest
