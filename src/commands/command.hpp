#pragma once

// A command of the page is one row: its name, where it runs, whether the history-store gate must
// let it through, and its handler. Each subsystem lists its rows in its commands.cpp; app::table
// joins them once.

#include "common/environment.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace library::engine {
class SharedEngine;
struct Opened;
} // namespace library::engine

namespace library::credential {
class Credentials;
}

namespace library::picked {
class Picked;
}

namespace library::registry {
struct PictureSettings;
struct SettingsSnapshot;
} // namespace library::registry

namespace catalog {
class PictureCheck;
}

namespace rings::maintenance {
class Upkeep;
}

namespace rings::ring1 {
class ReleaseSteps;
}

namespace import::intake {
class Runs;
}

namespace runner_host {
class OpenLibraryHost;
}

namespace commands {

class AppState;
class EventSink;
class FileDialog;

namespace history_store {
class Store;
}

enum class Runs {
    main_thread, // before the call returns, on the thread of the event loop
    task,        // on the worker pool
    blocking,    // on the blocking pool (choosers, backups, restores, picture scans)
    pictures,    // on the pictures pool: making thumbnails, seconds and much memory each
    // Reads of the open library's tables, which another session may keep waiting up to the
    // opening's bound: on threads of their own, so that however many wait, the other commands
    // never queue behind them; and answered only while the library they read is still the one
    // open (else with library_changed_text).
    library_read,
    // Commands that write the open library's tables (or read them in statements of their own, as
    // an export does), which another session may keep waiting as long as it holds a table: on
    // threads of their own like the reads, each of their connections held to the opening's bound
    // from when the page asked (Context::bound_writes).
    library_write,
};

enum class Gate {
    none,
    history_store_writable, // refused while the history store holds a failure
};

struct Call;

// What a handler may use besides its arguments.
struct Context {
    AppState& state;
    history_store::Store& history;
    std::filesystem::path error_log_dir;
    // The one library engine behind its lock; null where no engine was made.
    library::engine::SharedEngine* libraries = nullptr;
    // Takes an opened library into the shell (the shared state and everything started with it);
    // without one, the opened library only goes into the shared state.
    std::function<void(const library::engine::Opened&)> adopt_open_library = {};
    // Runs `change` (or nothing), then lets the web view load pictures from exactly the folders
    // where thumbnails are read and made: those settings.json and the current library name then.
    // While `change` runs, the folders of `next` (the pictures section it writes) are readable too.
    // Unset where there is no web view (then `change` is run alone).
    std::function<void(const library::registry::PictureSettings* next,
                       const std::function<void()>& change)>
        follow_picture_scope = {};
    // The native chooser; null where none can be shown.
    FileDialog* file_dialog = nullptr;
    // Events to the page (the progress relay hands its records here); null where no page listens.
    std::shared_ptr<const EventSink> events = nullptr;
    // The run's catalogue upkeep (search catch-up, index rebuild) that set applies and undos start.
    rings::maintenance::Upkeep* upkeep = nullptr;
    // Asks for a new look at which works' picture files the picture folders hold, after the folders
    // changed or a change set was applied or undone; unset where nothing looks.
    std::function<void()> recheck_pictures = {};
    // That look, as the page asks where it stands; null where nothing looks.
    const catalog::PictureCheck* pictures = nullptr;
    // The release side of the writers (release changes, rebuilding live releases, their files);
    // null where no releases are written.
    const rings::ring1::ReleaseSteps* releases = nullptr;
    // The run's import drivers; null where no import may run.
    import::intake::Runs* runs = nullptr;
    // The keyring's secrets with their caches (the backups' key); null where there is no keyring.
    std::shared_ptr<library::credential::Credentials> credentials = nullptr;
    // The paths the user chose in this run's choosers; null where none can be chosen (then no path
    // counts as chosen).
    library::picked::Picked* picked = nullptr;
    // The runner host of the open library with its run drivers; null where no runner may run.
    runner_host::OpenLibraryHost* runners = nullptr;
    // The environment the program captured at its start; handlers read it here, never from the
    // process.
    common::Environment environment = common::Environment::capture_at_start();
    // Reads settings.json afresh, once for each call that needs it (the settings screen may write
    // it between two calls); handlers take it through library::registry::settings_of, which reads
    // the file of the environment's application-support folder where this is unset.
    std::function<std::shared_ptr<const library::registry::SettingsSnapshot>()> settings = nullptr;
    // Runs the body of a library_write command (its gate and handler, given as `write`) with
    // every wait of its database sessions bounded, and gives what the command answers; unset, the
    // body runs as it stands.
    std::function<common::Result<nlohmann::ordered_json>(
        const Call& call, const std::function<common::Result<nlohmann::ordered_json>()>& write)>
        bound_writes = nullptr;
};

struct Call {
    std::string_view name;
    const nlohmann::json& args; // the arguments object; top-level keys camelCase
    const Context& context;
    // When the page asked: the bounds of the command's waits count from here.
    std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
};

// A handler reads its arguments with commands::required / commands::optional, calls a plain
// function and turns its result into JSON (null for no data). A failure is the one sentence the
// page receives. The reply's objects keep their keys in the order the handler wrote them, so a
// record reaches the page in the order it declares its members; nothing between the handler and the
// page sorts them.
using Handler = common::Result<nlohmann::ordered_json> (*)(const Call&);

// One top-level key of a command's arguments as its handler reads it (commands::required or
// commands::optional of one type), so that the dispatcher can refuse a call that the handler would
// refuse for its arguments before the call waits for a thread: a call refused for its arguments
// never queues behind commands that wait for a table.
struct ArgKey {
    std::string_view key;
    bool required = true;
    // The reader's reason when the value is not of the key's type; none when it is.
    std::optional<std::string> (*reads)(const nlohmann::json& value) = nullptr;
};

struct CommandRow {
    std::string_view name;
    Runs runs = Runs::task;
    Gate gate = Gate::none;
    Handler handler = nullptr;
    // The keys the handler reads before anything else it may refuse for, in the order it reads
    // them; checked by the dispatcher before the call is queued. Only keys the handler reads on
    // every call belong here, each with the type and requiredness it reads it with.
    std::vector<ArgKey> args = {};
};

// The answers the page sees for a call that cannot run.
[[nodiscard]] std::string not_found_text(std::string_view name);
[[nodiscard]] std::string missing_key_text(std::string_view name, std::string_view key);
[[nodiscard]] std::string
invalid_args_text(std::string_view name, std::string_view key, std::string_view reason);

namespace detail {

// Reads a JSON value as T; gives the reader's reason ("invalid type: null, expected a string") on
// failure.
[[nodiscard]] std::optional<std::string> read_value(const nlohmann::json& value, std::string& out);
[[nodiscard]] std::optional<std::string> read_value(const nlohmann::json& value, bool& out);
[[nodiscard]] std::optional<std::string> read_value(const nlohmann::json& value, std::int64_t& out);
[[nodiscard]] std::optional<std::string> read_value(const nlohmann::json& value,
                                                    std::uint64_t& out);
[[nodiscard]] std::optional<std::string> read_value(const nlohmann::json& value,
                                                    nlohmann::json& out);
[[nodiscard]] std::optional<std::string> read_value(const nlohmann::json& value,
                                                    std::map<std::string, std::string>& out);
[[nodiscard]] std::string unexpected(const nlohmann::json& value);

template <typename T>
std::optional<std::string> read_value(const nlohmann::json& value, std::vector<T>& out) {
    if (!value.is_array()) {
        return "invalid type: " + unexpected(value) + ", expected a sequence";
    }
    out.clear();
    for (const auto& item : value) {
        T element{};
        if (auto reason = read_value(item, element)) {
            return reason;
        }
        out.push_back(std::move(element));
    }
    return std::nullopt;
}

[[nodiscard]] const nlohmann::json* find_key(const nlohmann::json& args, std::string_view key);

// Whether the value reads as T: the reader's reason when it does not.
template <typename T>
std::optional<std::string> reads_as(const nlohmann::json& value) {
    T out{};
    return read_value(value, out);
}

} // namespace detail

// A required argument: "command {name} missing required key {key}" when the key is missing; an
// explicit null or a value of another type gives "invalid args `{key}` for command `{name}`:
// {reason}". T: std::string, bool, std::int64_t, std::uint64_t, nlohmann::json (any value),
// std::vector of those, std::map<std::string, std::string>.
template <typename T>
common::Result<T> required(const Call& call, std::string_view key) {
    const nlohmann::json* value = detail::find_key(call.args, key);
    if (value == nullptr) {
        return common::fail(missing_key_text(call.name, key));
    }
    T out{};
    if (auto reason = detail::read_value(*value, out)) {
        return common::fail(invalid_args_text(call.name, key, *reason));
    }
    return out;
}

// An optional argument: none when the key is missing or null; another type gives the invalid-args
// text.
template <typename T>
common::Result<std::optional<T>> optional(const Call& call, std::string_view key) {
    const nlohmann::json* value = detail::find_key(call.args, key);
    if (value == nullptr || value->is_null()) {
        return std::optional<T>();
    }
    T out{};
    if (auto reason = detail::read_value(*value, out)) {
        return common::fail(invalid_args_text(call.name, key, *reason));
    }
    return std::optional<T>(std::move(out));
}

// The declared form of required<T>(call, key) and optional<T>(call, key), for CommandRow::args.
template <typename T>
ArgKey required_key(std::string_view key) {
    return ArgKey{.key = key, .required = true, .reads = &detail::reads_as<T>};
}

template <typename T>
ArgKey optional_key(std::string_view key) {
    return ArgKey{.key = key, .required = false, .reads = &detail::reads_as<T>};
}

// The first refusal required and optional would give for `args` over `keys`, in their order, with
// the same sentence; success when they would read every key.
[[nodiscard]] common::Result<void>
check_args(std::string_view name, const nlohmann::json& args, const std::vector<ArgKey>& keys);

} // namespace commands
