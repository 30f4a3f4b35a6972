/*
 * Turns a program folder's manifest file into a Manifest that is either usable or carries the
 * reason it is not, and lists or finds programs over several runner folders. The text passes
 * through read_text, parse_raw and check in that order, and the first failure ends the reading.
 * Manifest::from_folder turns such a failure into an unusable entry named after the folder, which
 * list can show and find can explain. Where two runner folders offer the same name, the earlier
 * folder wins.
 */
#include "runner_host/manifest.hpp"

#include "common/files.hpp"
#include "common/json_tree.hpp"
#include "common/label.hpp"
#include "common/text.hpp"
#include "door/door.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace runner_host::manifest {

namespace {

namespace fs = std::filesystem;
using common::Result;
using common::json_tree::Members;
using common::json_tree::Node;
using common::json_tree::wrong_type;
using Kind = Node::Kind;

// Compared whole and case by case with each entry of "adds" in check; one match makes the program
// unusable.
constexpr std::array<std::string_view, 6> protected_fields = {
    "rights", "license", "is_active", "rights_basis", "withdrawn_at", "rights_statement"};

constexpr std::size_t max_find_name_bytes = 64;

// The manifest as read, before its rules are checked.
struct RawManifest {
    std::string format;
    std::string name;
    std::string version;
    std::string title;
    std::string description;
    std::vector<std::string> reads;
    std::vector<std::string> adds;
    std::string origin;
    std::vector<std::string> hosts;
    double rate_per_second = 0;
    bool needs_picture = false;
    // Read and checked, and counted in whether the program costs money, but not carried into the
    // Manifest, which takes the maximum below.
    double cost_per_work_usd = 0;
    double max_cost_per_work_usd = 0;
    // Kept optional because check must tell a cap left out from a cap of 0.
    std::optional<double> cost_cap_usd;
    std::vector<std::string> program;
};

Result<std::string> text_of(const Node& node, std::string_view key) {
    if (node.kind != Kind::string) {
        return wrong_type(node, key, "a string");
    }
    return node.text;
}

Result<std::vector<std::string>> texts_of(const Node& node, std::string_view key) {
    if (node.kind != Kind::array) {
        return wrong_type(node, key, "a sequence of strings");
    }
    std::vector<std::string> texts;
    texts.reserve(node.items.size());
    for (const Node& item : node.items) {
        // The array's key is passed on for each item, so an item of the wrong type is reported
        // under that key. One bad item fails the whole list.
        TC_ASSIGN_OR_RETURN(std::string text, text_of(item, key));
        texts.push_back(std::move(text));
    }
    return texts;
}

// A JSON number as a 64-bit float. One too large for it is refused; one too small becomes zero.
Result<double> number_of(const Node& node, std::string_view key) {
    if (node.kind != Kind::number) {
        return wrong_type(node, key, "a number");
    }
    const std::string& text = node.text;
    double value = 0;
    // from_chars reads the same in any locale and leaves value untouched on an error, so value is
    // used only after the tests below.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        // from_chars gives the same error for too large and too small, so the exponent's sign
        // decides: 1e-400 becomes 0, -1e-400 becomes -0.0, and 1e400 goes on to the refusal.
        const std::size_t exponent = text.find_first_of("eE");
        const bool underflow = exponent != std::string::npos && exponent + 1 < text.size() &&
                               text[exponent + 1] == '-';
        if (underflow) {
            return text.starts_with('-') ? -0.0 : 0.0;
        }
    }
    // Text that was read only in part is refused too, not cut to the number at its start.
    if (error != std::errc() || end != text.data() + text.size()) {
        return common::fail("invalid value for `{}`: number `{}` is out of range{}",
                            key,
                            text,
                            common::json_tree::at_text(node.at));
    }
    return value;
}

template <typename T, typename Read>
Result<T> required(const Members& members, std::string_view key, Read read) {
    TC_ASSIGN_OR_RETURN(const Node* node, members.required(key));
    return read(*node, key);
}

// A key that may be left out; null is a wrong type like any other.
template <typename T, typename Read>
Result<T> or_default(const Members& members, std::string_view key, T absent, Read read) {
    const Node* node = members.find(key);
    // Only a missing key gives the default. A key that is present goes through the same reader as
    // a required one, so a wrong type fails instead of falling back.
    if (node == nullptr) {
        return absent;
    }
    return read(*node, key);
}

Result<bool> boolean_of(const Node& node, std::string_view key) {
    if (node.kind != Kind::boolean) {
        return wrong_type(node, key, "a boolean");
    }
    return node.boolean;
}

Result<RawManifest> parse_raw(std::string_view text) {
    TC_ASSIGN_OR_RETURN(const Node root, common::json_tree::parse_tree(text));
    TC_ASSIGN_OR_RETURN(const Members members,
                        Members::of(root,
                                    "struct RawManifest",
                                    {"format",
                                     "name",
                                     "version",
                                     "title",
                                     "description",
                                     "reads",
                                     "adds",
                                     "origin",
                                     "hosts",
                                     "rate_per_second",
                                     "needs_picture",
                                     "cost_per_work_usd",
                                     "max_cost_per_work_usd",
                                     "cost_cap_usd",
                                     "program"}));
    // The fields are read in this order and the first failure returns, so a manifest with several
    // mistakes reports one of them at a time.
    RawManifest raw;
    TC_ASSIGN_OR_RETURN(raw.format, required<std::string>(members, "format", text_of));
    TC_ASSIGN_OR_RETURN(raw.name, required<std::string>(members, "name", text_of));
    TC_ASSIGN_OR_RETURN(raw.version, required<std::string>(members, "version", text_of));
    TC_ASSIGN_OR_RETURN(raw.title, required<std::string>(members, "title", text_of));
    TC_ASSIGN_OR_RETURN(raw.description,
                        or_default(members, "description", std::string(), text_of));
    TC_ASSIGN_OR_RETURN(raw.reads,
                        or_default(members, "reads", std::vector<std::string>(), texts_of));
    TC_ASSIGN_OR_RETURN(raw.adds, required<std::vector<std::string>>(members, "adds", texts_of));
    TC_ASSIGN_OR_RETURN(raw.origin, required<std::string>(members, "origin", text_of));
    TC_ASSIGN_OR_RETURN(raw.hosts,
                        or_default(members, "hosts", std::vector<std::string>(), texts_of));
    TC_ASSIGN_OR_RETURN(raw.rate_per_second,
                        or_default(members, "rate_per_second", 0.0, number_of));
    TC_ASSIGN_OR_RETURN(raw.needs_picture, or_default(members, "needs_picture", false, boolean_of));
    TC_ASSIGN_OR_RETURN(raw.cost_per_work_usd,
                        or_default(members, "cost_per_work_usd", 0.0, number_of));
    TC_ASSIGN_OR_RETURN(raw.max_cost_per_work_usd,
                        or_default(members, "max_cost_per_work_usd", 0.0, number_of));
    // With no node the cap stays unset. It is not given a default of 0, which check would take as
    // a stated cap.
    if (const Node* cap = members.optional("cost_cap_usd")) {
        TC_ASSIGN_OR_RETURN(raw.cost_cap_usd, number_of(*cap, "cost_cap_usd"));
    }
    TC_ASSIGN_OR_RETURN(raw.program,
                        required<std::vector<std::string>>(members, "program", texts_of));
    return raw;
}

bool is_name_character(char c) {
    // ASCII only, whatever the locale: capitals, hyphens, dots and slashes all fail. A name that
    // passes therefore cannot be "..", nor hold a path separator, which find relies on.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_runner_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_name_character);
}

bool is_dollars(double value) {
    // NaN and infinities fail the first test. Negative zero passes, since -0.0 >= 0 is true.
    return std::isfinite(value) && value >= 0;
}

// The rules a parsed manifest must pass, in their order; the first that fails is the reason.
Result<void> check(const RawManifest& raw) {
    if (raw.format != format_tag) {
        return common::fail("format is {}, not \"{}\"", door::quoted(raw.format), format_tag);
    }
    // Must come before the next rule, which calls front() and needs at least one entry.
    if (raw.program.empty()) {
        return common::fail("program is empty");
    }
    if (raw.program.front() != "python3") {
        return common::fail("program starts with {}; under this build only \"python3\" is started",
                            door::quoted(raw.program.front()));
    }
    // Sites are demanded only of an "internet" program; for "measured" the hosts list is not
    // looked at here.
    if (raw.origin == "internet") {
        if (raw.hosts.empty()) {
            return common::fail("origin \"internet\" with no sites: there is nothing it may call");
        }
    } else if (raw.origin != "measured") {
        return common::fail("origin is {}; it must be \"internet\" or \"measured\"",
                            door::quoted(raw.origin));
    }
    if (raw.adds.empty()) {
        return common::fail("adds is empty: the program would have nowhere to put a fact");
    }
    for (const std::string& field : raw.adds) {
        if (std::find(protected_fields.begin(), protected_fields.end(), field) !=
            protected_fields.end()) {
            return common::fail(
                "adds {}: a program may not set a work's rights or whether it is withdrawn",
                door::quoted(field));
        }
    }
    // Checked first, so the reason never quotes a name past the bound.
    if (const std::size_t characters = common::character_count(raw.name);
        characters > common::longest_name_characters) {
        return common::fail(common::long_name_text("name", characters));
    }
    if (!is_runner_name(raw.name)) {
        return common::fail("name {} is not [a-z0-9_]+", door::quoted(raw.name));
    }
    const std::array<std::pair<std::string_view, std::optional<double>>, 3> money = {{
        {"cost_per_work_usd", raw.cost_per_work_usd},
        {"max_cost_per_work_usd", raw.max_cost_per_work_usd},
        {"cost_cap_usd", raw.cost_cap_usd},
    }};
    for (const auto& [key, value] : money) {
        // A cap that was left out is skipped here; whether it may be left out is decided further
        // down.
        if (value && !is_dollars(*value)) {
            return common::fail("{} must be a number of dollars, 0 or more", key);
        }
    }
    // The cap counts by being present, not by its amount. A manifest with a cap of 0 and no costs
    // is taken as costing money and then fails the rule that asks for a maximum per work.
    const bool costs_money =
        raw.cost_per_work_usd > 0 || raw.max_cost_per_work_usd > 0 || raw.cost_cap_usd;
    // For example, a cost of 0.02 per work with no cap stops here.
    if (costs_money && !raw.cost_cap_usd) {
        return common::fail(
            "This program costs money but does not give the most one run may cost (cost_cap_usd "
            "in its runner.json), so it will not be run.");
    }
    // A cost of 0.01 with a cap of 5 but no maximum stops here; with a maximum of 0.05 it passes.
    // The amounts are not compared with each other.
    if (costs_money && !(raw.max_cost_per_work_usd > 0)) {
        return common::fail(
            "This program can charge money but does not give the most one work can cost "
            "(max_cost_per_work_usd in its runner.json), so it will not be run.");
    }
    return common::ok();
}

Result<std::string> read_text(const fs::path& file) {
    // A manifest is a few lines; a larger file, a pipe or a device there is refused unread.
    auto bytes = common::read_file(file, common::record_file_limit);
    if (!bytes) {
        // read_file says "reading {path}: {cause}" or names the path in its refusal; the reason
        // names the file itself.
        const std::string step = fmt::format("reading {}: ", file.string());
        const std::string& text = bytes.failure_text();
        // The leading step is cut so the path is not repeated: "reading P: C" leaves C after
        // "cannot be read". A refusal worded otherwise is kept whole.
        return common::fail("{} cannot be read: {}",
                            manifest_file,
                            text.starts_with(step) ? text.substr(step.size()) : text);
    }
    // Tested before parsing, so the reason speaks of the encoding and not of broken JSON.
    if (!common::is_utf8(*bytes)) {
        return common::fail("{} cannot be read: the file is not valid UTF-8", manifest_file);
    }
    // The text sits inside a Result, so returning it without the explicit move would copy it.
    return std::move(*bytes);
}

// Gives a Manifest only when reading, parsing and every rule succeeded, so usable is set to true
// in this one place. Failures come back as text for from_folder to store.
Result<Manifest> read_usable(const fs::path& folder) {
    TC_ASSIGN_OR_RETURN(const std::string text, read_text(folder / manifest_file));
    auto raw = parse_raw(text);
    if (!raw) {
        return common::fail("{} is not valid JSON: {}", manifest_file, raw.failure_text());
    }
    TC_TRY(check(*raw));
    // cost_per_work_usd is filled from the file's maximum, so callers see the most a work can
    // cost: a file with 0.01 and a maximum of 0.05 yields 0.05.
    return Manifest{
        .name = std::move(raw->name),
        .version = std::move(raw->version),
        .title = std::move(raw->title),
        .description = std::move(raw->description),
        .origin = std::move(raw->origin),
        .reads = std::move(raw->reads),
        .adds = std::move(raw->adds),
        .hosts = std::move(raw->hosts),
        .program = std::move(raw->program),
        .folder = folder,
        .rate_per_second = raw->rate_per_second,
        .cost_per_work_usd = raw->max_cost_per_work_usd,
        .cost_cap_usd = raw->cost_cap_usd,
        .needs_picture = raw->needs_picture,
        .usable = true,
        .reason = std::nullopt,
    };
}

// The folder's last component as text; "?" when the path has none.
std::string folder_name(const fs::path& folder) {
    fs::path last = folder.filename();
    // For "runners/alpha/" filename() is empty and the parent path is "runners/alpha", which gives
    // "alpha". The root folder has no relative part and ends as "?".
    if (last.empty() && folder.has_relative_path()) {
        last = folder.parent_path().filename(); // a path written with a trailing separator
    }
    if (last.empty() || last == "." || last == "..") {
        return "?";
    }
    // A folder name may hold any bytes, but this one ends up in JSON text, so bytes that are not
    // UTF-8 are repaired first.
    return common::repaired_utf8(last.native());
}

// Whether anything stands at the folder's manifest name. A pipe, a device, a folder or a link
// there makes the runner unusable with the reading's reason rather than vanish from the list.
bool holds_manifest(const fs::path& folder) {
    std::error_code error;
    // The link itself is examined, so a dangling one still counts as present. The error is read
    // after the call, as && guarantees; a folder that cannot be looked into counts as holding no
    // manifest.
    return fs::symlink_status(folder / manifest_file, error).type() != fs::file_type::not_found &&
           !error;
}

} // namespace

Manifest Manifest::from_folder(const fs::path& folder) {
    auto read = read_usable(folder);
    if (read) {
        return std::move(*read);
    }
    // Only the name, folder and reason are filled in; the rest keeps the type's defaults, even
    // where the file was readable. Nothing from a manifest that failed a rule is passed on.
    Manifest unusable;
    unusable.name = folder_name(folder);
    unusable.folder = folder;
    unusable.reason = read.failure_text();
    return unusable;
}

RunnerInfo Manifest::to_info() const {
    // Used as raw bytes. A path that is not UTF-8 is given as none, because a repaired one would
    // name a different folder.
    const std::string& path = folder.native();
    return RunnerInfo{
        .name = name,
        .title = title,
        .description = description,
        .version = version,
        .origin = origin,
        .hosts = hosts,
        .reads = reads,
        .adds = adds,
        .needs_picture = needs_picture,
        .cost_per_work_usd = cost_per_work_usd,
        .cost_cap_usd = cost_cap_usd,
        .usable = usable,
        .reason = reason,
        .folder = common::is_utf8(path) ? std::optional<std::string>(path) : std::nullopt,
    };
}

nlohmann::ordered_json to_json(const RunnerInfo& info) {
    const auto number = [](double value) {
        // JSON has no NaN or infinity, so such a value is written as null explicitly.
        return std::isfinite(value) ? nlohmann::ordered_json(value)
                                    : nlohmann::ordered_json(nullptr);
    };
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    // An ordered object keeps the keys in the order they are assigned below, so moving a line
    // changes the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // An unusable program goes by its folder's name, which may be longer than a program's.
    out["name"] = common::label_text(info.name, common::longest_name_characters);
    out["title"] = info.title;
    out["description"] = info.description;
    out["version"] = info.version;
    out["origin"] = info.origin;
    out["hosts"] = info.hosts;
    out["reads"] = info.reads;
    out["adds"] = info.adds;
    out["needs_picture"] = info.needs_picture;
    out["cost_per_work_usd"] = number(info.cost_per_work_usd);
    out["cost_cap_usd"] =
        info.cost_cap_usd ? number(*info.cost_cap_usd) : nlohmann::ordered_json(nullptr);
    out["usable"] = info.usable;
    out["reason"] = optional_text(info.reason);
    out["folder"] = optional_text(info.folder);
    return out;
}

std::vector<RunnerInfo> list(const std::vector<fs::path>& runner_dirs) {
    std::vector<RunnerInfo> found;
    for (const fs::path& runner_dir : runner_dirs) {
        std::error_code error;
        fs::directory_iterator entries(runner_dir, error);
        if (error) {
            // A runner folder that is missing or cannot be opened adds nothing, and the others are
            // still listed.
            continue;
        }
        std::vector<fs::path> folders;
        // A failed increment makes the iterator equal to the end, so the loop stops and the
        // folders gathered so far are kept.
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            std::error_code kind_error;
            // Links to folders are followed and count as folders. An entry whose kind cannot be
            // told gives false and is left out.
            if (entries->is_directory(kind_error)) {
                folders.push_back(entries->path());
            }
        }
        // Directory order is unspecified; sorting makes the list, and which of two equal names is
        // kept, the same on each call.
        std::sort(folders.begin(), folders.end());
        for (const fs::path& folder : folders) {
            if (!holds_manifest(folder)) {
                continue;
            }
            RunnerInfo info = Manifest::from_folder(folder).to_info();
            // Unusable entries take a name as well: a broken "alpha" in the first runner folder
            // hides a working "alpha" in the second, in line with find, which stops at the first
            // folder that holds a manifest.
            const bool taken =
                std::any_of(found.begin(), found.end(), [&info](const RunnerInfo& earlier) {
                    return earlier.name == info.name;
                });
            if (!taken) {
                found.push_back(std::move(info));
            }
        }
    }
    return found;
}

Result<Manifest> find(const std::vector<fs::path>& runner_dirs, std::string_view name) {
    // The name is joined to each runner folder below: only one plain path component may pass.
    if (name.size() > max_find_name_bytes || !is_runner_name(name)) {
        return common::fail("{} is not a program name (a-z, 0-9 and _ only)", door::quoted(name));
    }
    const auto unusable = [name](const std::optional<std::string>& reason) {
        return common::fail(
            "program \"{}\" is unusable: {}", name, reason ? *reason : "unknown reason");
    };
    for (const fs::path& runner_dir : runner_dirs) {
        const fs::path folder = runner_dir / name;
        if (!holds_manifest(folder)) {
            continue;
        }
        Manifest manifest = Manifest::from_folder(folder);
        if (!manifest.usable) {
            // The search ends here, without trying later runner folders, so a broken program is
            // reported and not silently replaced by another of the same name.
            return unusable(manifest.reason);
        }
        // Only a usable manifest gets this far, so the name compared is the one the file states,
        // not one taken from the folder.
        if (manifest.name != name) {
            return common::fail(
                "the program in the folder \"{}\" calls itself \"{}\"", name, manifest.name);
        }
        return manifest;
    }
    for (const RunnerInfo& info : list(runner_dirs)) {
        // A usable program that states this name from a folder called otherwise is passed over, so
        // find goes by folder name and ends in the failure below.
        if (info.name == name && !info.usable) {
            return unusable(info.reason);
        }
    }
    return common::fail("no program named \"{}\" in the Runners folders", name);
}

} // namespace runner_host::manifest
