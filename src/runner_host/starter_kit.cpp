/*
 * Copies a fixed list of shipped files into a fresh, possibly numbered folder inside a folder the
 * user picked. The order is deliberate: the install folder and the picked folder are checked, then
 * all sources are loaded into memory, and only then is anything made on disk, so a kit with an
 * unreadable file leaves no trace. The helpers hand back errno values, which the public functions
 * turn into sentences.
 */
#include "runner_host/starter_kit.hpp"

#include "common/install_paths.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace runner_host::starter_kit {
namespace {

namespace fs = std::filesystem;

// The last number tried, which gives 999 possible names: the bare one, then 2 to 999.
constexpr int max_number = 999;

std::string shown(const fs::path& path) {
    return common::repaired_utf8(path.string());
}

// The whole file, or the errno of the step that failed.
std::pair<std::string, int> read_all(const fs::path& path) {
    const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return {{}, errno};
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal can interrupt the read before any byte arrives; that is no failure, so the
            // read is repeated.
            if (errno == EINTR) {
                continue;
            }
            // The errno is copied into the result before the destructor of `fd` closes the file,
            // so closing cannot replace the cause.
            return {{}, errno};
        }
        if (got == 0) {
            return {std::move(out), 0};
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// Writes a new file (never an existing one); gives 0 or the errno of the step that failed.
int write_new(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the open fail with EEXIST when the name is taken, even by a symbolic link. The
    // process's umask narrows 0666.
    const common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
        return errno;
    }
    return common::write_all(fd.get(), bytes);
}

// Makes each missing folder from `inside` down to `folder`; gives 0 or the errno that stopped it.
int make_folders(const fs::path& inside, const fs::path& folder) {
    fs::path at = inside;
    // For /a/kit and /a/kit/template/fixtures the parts are "template", then "fixtures", so a
    // parent is made before its child. For a file at the top both paths are equal and the only
    // part is ".", whose mkdir gives EEXIST and counts as done.
    for (const fs::path& part : folder.lexically_relative(inside)) {
        at /= part;
        if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

common::Result<fs::path> make_target(const fs::path& picked) {
    for (int number = 1; number <= max_number; ++number) {
        const std::string name =
            number == 1 ? std::string(target_name) : fmt::format("{} {}", target_name, number);
        const fs::path target = picked / name;
        // mkdir tests and claims the name in one step, so two saves at once cannot get the same
        // folder. A plain file with that name also gives EEXIST and moves the search to the next
        // number.
        if (::mkdir(target.c_str(), 0777) == 0) {
            return target;
        }
        if (errno != EEXIST) {
            return common::fail(
                "{} could not be made: {}", shown(target), common::errno_text(errno));
        }
    }
    return common::fail("too many starter kits are already in that folder");
}

} // namespace

common::Result<fs::path> save_into_picked(const library::picked::Picked* record,
                                          const fs::path& kit_folder,
                                          const fs::path& picked) {
    if (!library::picked::was_picked(record, picked)) {
        return common::fail("Choose the folder first; nothing was saved.");
    }
    // Holds the bytes of kit_files[i] at index i; the writing loop below relies on that match.
    std::vector<std::string> contents;
    contents.reserve(kit_files.size());
    for (const std::string_view file : kit_files) {
        auto [bytes, error] = read_all(kit_folder / file);
        if (error != 0) {
            return common::fail(
                "the starter kit is missing {}: {}", file, common::errno_text(error));
        }
        contents.push_back(std::move(bytes));
    }

    TC_ASSIGN_OR_RETURN(const fs::path target, make_target(picked));
    for (std::size_t index = 0; index < kit_files.size(); ++index) {
        const fs::path file = target / kit_files[index];
        int error = make_folders(target, file.parent_path());
        if (error == 0) {
            error = write_new(file, contents[index]);
        }
        if (error != 0) {
            return common::fail(
                "{} could not be written: {}", shown(file), common::errno_text(error));
        }
    }
    return target;
}

common::Result<fs::path> starter_kit_save(const library::picked::Picked* record,
                                          const fs::path& folder) {
    const fs::path prefix = common::install_prefix();
    std::error_code error;
    if (prefix.empty() || !fs::is_directory(prefix, error)) {
        return common::fail("the app's own folder was not found");
    }
    return save_into_picked(record, common::share_folder() / "kit", folder);
}

} // namespace runner_host::starter_kit
