#pragma once

#include "errlog/errlog.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace errlog::detail {

// U+0000..U+001F and U+007F..U+009F.
[[nodiscard]] bool is_control(char32_t c);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for milliseconds since the epoch, written into out (24 bytes, no
// terminator); pure arithmetic, so the crash path may call it from a signal handler.
inline constexpr std::size_t utc_millis_length = 24;
void format_utc_millis(std::int64_t millis, char* out);

// The place rule: control characters dropped, white space trimmed, "unknown" when empty, cut to
// 120.
[[nodiscard]] std::string clean_place(std::string_view place);

// One log line without its line end: {"at":…,"place":…,"message":…} in that order.
[[nodiscard]] std::string entry_json(const ErrorEntry& entry);

// Appends one finished line to errors.log of the folder (rotation, folder creation and modes
// included), taking the write lock. Gives the operating system's error text on failure.
[[nodiscard]] std::optional<std::string> append_line(const std::filesystem::path& folder,
                                                     std::string_view line);

// The process-wide lock around every append and read of the log files. Timed, so that the crash
// path can give up waiting for a holder that will never release it and write all the same.
[[nodiscard]] std::timed_mutex& write_lock();
[[nodiscard]] std::optional<std::string> append_line_unlocked(const std::filesystem::path& folder,
                                                              std::string_view line);

[[nodiscard]] std::string now_utc_millis();

// A cleaned, timestamped entry and its JSON line; none when it cannot be serialised.
[[nodiscard]] std::optional<ErrorEntry>
make_entry(std::string_view place, std::string_view message, std::string& line);

// "error log not written ({err}): {place}: {message}" on standard error.
void report_unwritten(std::string_view error, std::string_view place, std::string_view message);

} // namespace errlog::detail
