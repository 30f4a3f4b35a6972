#pragma once

// The program's durable record of failures: `errors.log` (one compact JSON object a line) and one
// older generation `errors.1.log`, in a per-user folder. Every message is redacted before it
// reaches the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace errlog {

struct ErrorEntry {
    std::string at;      // UTC, RFC 3339 with milliseconds and "Z"
    std::string place;   // cleaned and cut to 120 characters plus "…"
    std::string message; // redacted, cut to 2,000 characters plus "…"

    friend bool operator==(const ErrorEntry&, const ErrorEntry&) = default;
};

struct ErrorLogView {
    std::string path;                // the folder's errors.log
    std::vector<ErrorEntry> entries; // newest first

    friend bool operator==(const ErrorLogView&, const ErrorLogView&) = default;
};

// The size at which errors.log is moved to errors.1.log before the next append.
inline constexpr std::uintmax_t rotate_at_bytes = 2'097'152;

// Looks up one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The log folder for the given environment: TC_ERROR_LOG_DIR when set (the empty value too, meaning
// the current folder); else $XDG_STATE_HOME (when absolute) or ~/.local/state, joined with the
// display name. Without a home folder it is a private per-user folder ($XDG_RUNTIME_DIR/<display
// name>, else /tmp/trezzolane-collection-<uid>), never a shared one.
[[nodiscard]] std::filesystem::path default_dir_from(const EnvLookup& env);

// default_dir_from the environment captured at start (common::Environment::capture_at_start),
// worked out once on first use; install_panic_hook makes that first use happen at start, on the
// main thread.
[[nodiscard]] const std::filesystem::path& default_dir();

// Appends one entry to errors.log of the folder and gives it, or none when nothing was written (the
// reason is printed on standard error as "error log not written ({err}): {place}: {message}").
// Never throws.
std::optional<ErrorEntry>
record_in(const std::filesystem::path& folder, std::string_view place, std::string_view message);

// record_in on default_dir().
std::optional<ErrorEntry> record(std::string_view place, std::string_view message);

// Up to n entries, newest first, from errors.log and then errors.1.log; unreadable files and lines
// are skipped. Never fails.
[[nodiscard]] std::vector<ErrorEntry> recent_in(const std::filesystem::path& folder, std::size_t n);

// The folder's errors.log path and recent_in with n clamped to 1..200.
[[nodiscard]] ErrorLogView view_in(const std::filesystem::path& folder, std::uint64_t n);

// The text unchanged when it has at most n characters (Unicode scalar values), else its first n
// characters and "…".
[[nodiscard]] std::string cut(std::string_view text, std::size_t n);

// The message with keys, passwords, tokens, cookies and database addresses removed, trimmed, and
// cut to 2,000 characters.
[[nodiscard]] std::string clean(std::string_view message);

// Installs the crash hook for default_dir(): a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) or an uncaught exception (std::terminate) writes one entry before the process ends; the
// previous signal handlers and terminate handler still run afterwards. Call once, first thing at
// start.
void install_panic_hook();

// The same for a given folder (tests, and programs that name their own folder).
void install_panic_hook_in(const std::filesystem::path& folder);

// An internal fault: records "panic at {file}:{line}" with the message, prints it, and aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

} // namespace errlog
