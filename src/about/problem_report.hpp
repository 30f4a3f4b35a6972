#pragma once

// Problem reports: a small text file the curator saves into a folder of their choice and sends to
// the maker. It names the build and the system and lists the recent entries of the error log,
// reduced to their time, a place the program itself wrote and the kind of cause from a closed list,
// so that no message (which can hold records, folder names or passwords) leaves the computer.

#include "common/result.hpp"
#include "common/time.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace library::picked {
class Picked;
}

namespace errlog {
struct ErrorEntry;
}

namespace about::problem_report {

// What the report says about the program.
struct About {
    std::string version;                   // the program's version
    std::optional<std::string> stamp;      // the build stamp, when recorded
    std::optional<std::string> os_version; // the system's name and version, when known

    friend bool operator==(const About&, const About&) = default;
};

// The newest error-log entries a report lists.
inline constexpr std::size_t entries_listed = 100;

// The system's name and version from an os-release text: PRETTY_NAME, else VERSION_ID (quotes
// removed, trimmed); none when neither gives a text.
[[nodiscard]] std::optional<std::string> os_version_in(std::string_view os_release);

// os_version_in of /etc/os-release; none when it cannot be read.
[[nodiscard]] std::optional<std::string> os_version();

// The running program's About: its version, its build stamp and this system's version.
[[nodiscard]] About about_this_program();

// One entry as the report lists it: the time in RFC 3339 with whole seconds ("time not known" when
// it does not read), the place when the program wrote it ("another part of the app" otherwise; a
// crash's source path loses its folders), and the causes the message names from a closed list of
// phrases, system error numbers and database codes ("a cause this report does not name" when it
// names none). The message itself never enters the report.
[[nodiscard]] std::string report_time(std::string_view at);
[[nodiscard]] std::string report_place(std::string_view place);
[[nodiscard]] std::string report_cause(std::string_view message);

// The whole text of a report saved at `now`, listing the newest entries of the error log in
// `error_log_dir`.
[[nodiscard]] std::string
report_text(const std::filesystem::path& error_log_dir, const About& about, common::Timestamp now);

// Creates a file that must not exist yet, with mode 0600, writes all bytes and syncs them to the
// disk. When writing or syncing fails the file is removed again. Fails with the system's
// description of the failure (the errno value is kept in `error` when given).
common::Result<void>
create_private(const std::filesystem::path& path, std::string_view bytes, int* error = nullptr);

// Saves a report into a folder chosen in the folder chooser during this run, under
// "Trezzolane Collection problem report {date}.txt", or with " 2" up to " 999" before ".txt" when
// that name is taken; an existing file is never replaced and a report is either whole or absent.
// Gives the report's path. Fails with "Choose the folder first; nothing was saved." or "the problem
// report could not be written: {cause}".
common::Result<std::filesystem::path> save_into_picked(const library::picked::Picked* picked,
                                                       const std::filesystem::path& folder,
                                                       const std::filesystem::path& error_log_dir,
                                                       const About& about,
                                                       common::Timestamp now);

} // namespace about::problem_report
