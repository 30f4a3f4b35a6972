/*
 * Writes a report of the recent problems without the wording of the error log. report_text() puts
 * each entry through report_time(), report_place() and report_cause(), which pass on reformatted
 * times, short plain names, fixed texts and matched codes. save_into_picked() checks the folder,
 * has the text built and gives it to place_report(), which finds a free file name. The files are
 * made by create_private(), which tries to remove what it began when a later step fails.
 */
#include "about/problem_report.hpp"

#include "about/update_check.hpp"
#include "common/app_identity.hpp"
#include "common/files.hpp"
#include "common/os_error.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/uuid.hpp"
#include "errlog/errlog.hpp"
#include "library/picked.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace about::problem_report {

namespace {

namespace fs = std::filesystem;

// Heads the report and also begins its file name, so it must not hold a slash.
constexpr std::string_view title = "Trezzolane Collection problem report";
// The highest number tried in a file name. The first name carries none, so one folder takes 999
// reports with the same base.
constexpr int last_number = 999;

// Looked for without regard to case, reported as written, in this order.
constexpr std::array<std::string_view, 37> cause_phrases{
    "no such file or directory",
    "permission denied",
    "operation not permitted",
    "no space left on device",
    "read-only file system",
    "too many open files",
    "input/output error",
    "connection refused",
    "connection reset",
    "connection closed",
    "broken pipe",
    "timed out",
    "no library is open",
    "database is locked",
    "does not exist",
    "already exists",
    "password authentication failed",
    "too many clients",
    "deadlock detected",
    "duplicate key value violates unique constraint",
    "violates foreign key constraint",
    "violates check constraint",
    "violates not-null constraint",
    "invalid input syntax",
    "value too long",
    "syntax error",
    "index out of bounds",
    "overflow",
    "unwrap()",
    "TypeError",
    "RangeError",
    "ReferenceError",
    "SyntaxError",
    "is not a function",
    "is undefined",
    "is null",
    "Cannot read properties of",
};

// The places the program writes with capitals or spaces in them.
constexpr std::array<std::string_view, 4> fixed_places{
    "library open",
    "index rebuild",
    "library: reopening the library",
    "restore: reopening the library",
};

// A pattern of this file; one that does not compile is an internal fault.
common::Regex pattern(std::string_view text) {
    auto compiled = common::Regex::compile(text);
    if (!compiled) {
        std::fprintf(stderr, "problem report: %s\n", compiled.failure_text().c_str());
        std::abort();
    }
    return std::move(*compiled);
}

// The place the crash hook writes: "panic at {source path}:{line}".
const common::Regex& panic_place() {
    // Compiled on the first call and kept. The anchors make the whole place fit, and the folders
    // before the last slash stay outside the group: "panic at src/about/commands.cpp:42" gives
    // "commands.cpp:42".
    static const common::Regex regex =
        pattern(R"(\Apanic at (?:[^\n]*/)?([a-z0-9_]+\.(?:cpp|hpp):[0-9]+)\z)");
    return regex;
}

const common::Regex& os_error() {
    // Takes one to three digits: "(os error 13)" gives 13, and a longer number does not match.
    static const common::Regex regex = pattern(R"(\(os error ([0-9]{1,3})\))");
    return regex;
}

const common::Regex& database_code() {
    // "SQLSTATE: 23505" and "SqlState(E23505)" both give 23505. The code must start with a digit,
    // and \b refuses one that runs on past five characters.
    static const common::Regex regex =
        pattern(R"((?:SqlState\(E?|SQLSTATE[ :]+)([0-9][0-9A-Z]{4})\b)");
    return regex;
}

std::string lower_ascii(std::string_view text) {
    // Only A to Z change, whatever the locale, so the bytes of other UTF-8 characters stay whole.
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool is_plain_place(std::string_view place) {
    // Lets through 1 to 60 bytes of lower-case letters, digits, "_" and "-". A slash, dot, space
    // or capital fails, which keeps paths and sentences out of the report.
    if (place.empty() || place.size() > 60) {
        return false;
    }
    for (const char c : place) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// The first capture group of the first match, or none.
std::optional<std::string_view> first_group(const common::Regex& regex, std::string_view subject) {
    // A matcher that fails and a text without a match are treated alike.
    auto found = regex.match(subject);
    if (!found || !*found) {
        return std::nullopt;
    }
    return (*found)->groups.at(1);
}

// Whether errors.log of the folder can be read or is absent.
bool log_readable(const fs::path& error_log_dir) {
    // O_NONBLOCK keeps the open from hanging on a pipe under this name, and O_NOFOLLOW makes it
    // fail on a link.
    const common::UniqueFd fd(::open((error_log_dir / "errors.log").c_str(),
                                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    // A log that does not exist counts as readable: report_text() then says that no problems are
    // recorded, not that the log could not be read.
    return fd || errno == ENOENT;
}

common::Failure not_written(std::string_view cause) {
    return common::Failure(fmt::format("the problem report could not be written: {}", cause));
}

// Places the text under the first free candidate name, through a hard link to a private temporary
// file, or by writing it there when the folder's file system has no hard links.
common::Result<fs::path>
place_report(const fs::path& folder, const std::string& base, const std::string& text) {
    // Made in the target folder because a hard link cannot cross file systems. The UUID keeps two
    // saves at the same time apart.
    const fs::path temporary = folder / fmt::format(".{} {}.part", base, common::uuid_v4());
    auto written = create_private(temporary, text);
    if (!written) {
        return common::fail(not_written(written.failure_text()));
    }
    // What the caller gets when every number is taken, since the loop then ends without setting
    // it.
    common::Result<fs::path> placed = common::fail(not_written(common::errno_text(EEXIST)));
    for (int number = 1; number <= last_number; ++number) {
        const fs::path candidate = folder / (number == 1 ? fmt::format("{}.txt", base)
                                                         : fmt::format("{} {}.txt", base, number));
        // link() gives the finished file its name in one step and fails with EEXIST instead of
        // replacing a file. Unlinking the temporary name afterwards leaves the report in place
        // under this one.
        if (::link(temporary.c_str(), candidate.c_str()) == 0) {
            placed = candidate;
            break;
        }
        if (errno == EEXIST) {
            continue;
        }
        int error = 0;
        // Reached on any link error but EEXIST. O_EXCL in create_private() keeps this way from
        // overwriting too, but here the file has its final name while it is still being written.
        auto direct = create_private(candidate, text, &error);
        if (direct) {
            placed = candidate;
            break;
        }
        // The name can be taken between link() and this call; the next number is tried then.
        if (error == EEXIST) {
            continue;
        }
        // Other causes, such as a full disk, have little to do with the name, so no further number
        // is tried.
        placed = common::fail(not_written(direct.failure_text()));
        break;
    }
    (void)::unlink(temporary.c_str());
    return placed;
}

} // namespace

// PRETTY_NAME wins over VERSION_ID wherever the two stand, and the last non-empty value of a
// repeated name counts.
std::optional<std::string> os_version_in(std::string_view os_release) {
    std::optional<std::string> pretty;
    std::optional<std::string> version;
    while (!os_release.empty()) {
        const std::size_t end = os_release.find('\n');
        std::string_view line = os_release.substr(0, end);
        // Without a further newline the whole rest is removed, which ends the loop after the last
        // line.
        os_release.remove_prefix(end == std::string_view::npos ? os_release.size() : end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, equals);
        std::string_view value = common::trimmed(line.substr(equals + 1));
        // A lone quote mark is both front and back of its value, so two characters are needed
        // before a pair is cut off.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = common::trimmed(value.substr(1, value.size() - 2));
        }
        // An empty PRETTY_NAME is passed over, which lets VERSION_ID take its place.
        if (value.empty()) {
            continue;
        }
        if (name == "PRETTY_NAME") {
            pretty = std::string(value);
        } else if (name == "VERSION_ID") {
            version = std::string(value);
        }
    }
    return pretty ? pretty : version;
}

std::optional<std::string> os_version() {
    // A file of the system, a link on most systems.
    auto text = common::read_file(
        "/etc/os-release", common::record_file_limit, common::LinkAtName::followed);
    if (!text) {
        return std::nullopt;
    }
    return os_version_in(common::repaired_utf8(*text));
}

About about_this_program() {
    return About{.version = std::string(common::program_version),
                 .stamp = update_check::app_stamp(),
                 .os_version = os_version()};
}

// The time is parsed and written anew, never copied, so text in the log that is not a time cannot
// reach the report.
std::string report_time(std::string_view at) {
    auto time = common::parse_rfc3339(at);
    if (!time) {
        return "time not known";
    }
    return common::format_rfc3339(
        *time, common::Rfc3339Fraction::none, common::Rfc3339Offset::letter_z);
}

// Tries the crash pattern, then the plain form, then the fixed places, which must match whole:
// "index rebuild" passes and "index rebuild: x" does not. What fits none gets a general phrase.
std::string report_place(std::string_view place) {
    if (auto file = first_group(panic_place(), place)) {
        return fmt::format("panic at {}", *file);
    }
    if (is_plain_place(place)) {
        return std::string(place);
    }
    for (const std::string_view fixed : fixed_places) {
        if (place == fixed) {
            return std::string(place);
        }
    }
    return "another part of the app";
}

// Builds the cause from the phrase list and the two codes: "cannot open /data/x: Permission denied
// (os error 13)" gives "permission denied; os error 13", and the path is dropped.
std::string report_cause(std::string_view message) {
    std::vector<std::string> causes;
    const std::string lower = lower_ascii(message);
    for (const std::string_view phrase : cause_phrases) {
        // The phrases are lowered too, since some, such as TypeError, are listed with capitals and
        // would not be found in the lowered message.
        if (lower.find(lower_ascii(phrase)) != std::string::npos) {
            causes.emplace_back(phrase);
        }
    }
    // The codes are looked for in the message as written, because both patterns regard case.
    if (auto number = first_group(os_error(), message)) {
        causes.push_back(fmt::format("os error {}", *number));
    }
    if (auto code = first_group(database_code(), message)) {
        causes.push_back(fmt::format("database code {}", *code));
    }
    if (causes.empty()) {
        return "a cause this report does not name";
    }
    return fmt::format("{}", fmt::join(causes, "; "));
}

std::string report_text(const fs::path& error_log_dir, const About& about, common::Timestamp now) {
    std::string text = fmt::format(
        "{}\nSaved: {}\nApp version: {} (commit {})\nLinux: {}\n\nThe wording of each problem is "
        "left out, because it can hold details from records, folder names or passwords. The full "
        "log stays on the computer it was saved from.\n\nRecent problems, newest first (times are "
        "UTC):\n",
        title,
        common::format_rfc3339(now, common::Rfc3339Fraction::none, common::Rfc3339Offset::letter_z),
        about.version,
        about.stamp.value_or("not recorded"),
        about.os_version.value_or("not known"));
    const std::vector<errlog::ErrorEntry> entries =
        errlog::recent_in(error_log_dir, entries_listed);
    // recent_in() returns a list with no error beside it, so an empty one is followed by a look at
    // the log itself to tell "none" from "unreadable".
    if (entries.empty()) {
        text += log_readable(error_log_dir) ? "No problems are recorded.\n"
                                            : "The problems log could not be read.\n";
    }
    for (const errlog::ErrorEntry& entry : entries) {
        text += fmt::format("{} | {} | {}\n",
                            report_time(entry.at),
                            report_place(entry.place),
                            report_cause(entry.message));
    }
    return text;
}

// `error` may be null; it is set on failure only, so read it only after one.
common::Result<void> create_private(const fs::path& path, std::string_view bytes, int* error) {
    const auto failed = [&](int cause) -> common::Result<void> {
        if (error != nullptr) {
            *error = cause;
        }
        return common::fail(common::errno_text(cause));
    };
    // O_CREAT with O_EXCL fails with EEXIST on any existing name, a dangling link included. Mode
    // 0600 keeps other users out from the start.
    common::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return failed(errno);
    }
    // The cause comes in as an argument, so errno is read before reset() and unlink() can change
    // it.
    const auto remove_after = [&](int cause) {
        fd.reset();
        (void)::unlink(path.c_str());
        return failed(cause);
    };
    if (const int cause = common::write_all(fd.get(), bytes); cause != 0) {
        return remove_after(cause);
    }
    // Brings out write errors that the system may still hold back, while the file can be removed
    // and the failure told.
    if (::fsync(fd.get()) != 0) {
        return remove_after(errno);
    }
    // release() comes first so that `fd` does not close the same number again, which may by then
    // belong to another file. A failing close counts as a failed write.
    if (::close(fd.release()) != 0) {
        const int cause = errno;
        (void)::unlink(path.c_str());
        return failed(cause);
    }
    return common::ok();
}

common::Result<fs::path> save_into_picked(const library::picked::Picked* picked,
                                          const fs::path& folder,
                                          const fs::path& error_log_dir,
                                          const About& about,
                                          common::Timestamp now) {
    // Checked before the log is read or a file is made, so a refusal leaves nothing behind.
    if (!library::picked::was_picked(picked, folder)) {
        return common::fail("Choose the folder first; nothing was saved.");
    }
    // Holds the day but no time of day; later reports of that day in the same folder differ by the
    // number place_report() adds.
    const std::string base = fmt::format("{} {}", title, common::format_utc(now, "%Y-%m-%d"));
    return place_report(folder, base, report_text(error_log_dir, about, now));
}

} // namespace about::problem_report
