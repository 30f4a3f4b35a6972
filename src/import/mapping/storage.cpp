#include "import/mapping/storage.hpp"

#include "common/files.hpp"
#include "common/install_paths.hpp"
#include "common/json_tree.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace import::mapping {

namespace detail = common::json_tree;

namespace fs = std::filesystem;

namespace {

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

common::Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return common::fail(common::errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return common::ok();
}

// Puts `bytes` at `target` only when nothing is there yet: a flushed temporary sibling is linked to
// the target name (which fails when the name is taken), so the file appears whole or not at all.
// Gives false when the target already existed.
common::Result<bool> create_whole_if_absent(const fs::path& target, std::string_view bytes) {
    // Opened with 0666 so the umask gives a seeded file the usual permissions.
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = fmt::format("{}.seed-{}-{}", target.string(), ::getpid(), counter.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return common::fail(common::errno_text(errno));
        }
    }
    if (fd < 0) {
        return common::fail(common::errno_text(EEXIST));
    }
    auto written = [&]() -> common::Result<void> {
        if (::fsync(fd) != 0) {
            return common::fail(common::errno_text(errno));
        }
        return common::ok();
    };
    common::Result<void> outcome = write_all(fd, bytes);
    if (outcome) {
        outcome = written();
    }
    if (::close(fd) != 0 && outcome) {
        outcome = common::fail(common::errno_text(errno));
    }
    bool created = false;
    if (outcome) {
        if (::link(temporary.c_str(), target.c_str()) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            outcome = common::fail(common::errno_text(errno));
        }
    }
    ::unlink(temporary.c_str());
    if (!outcome) {
        return common::fail(outcome.error());
    }
    if (created) {
        int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return created;
}

} // namespace

fs::path mappings_dir(const fs::path& app_support) {
    return app_support / "mappings";
}

common::Result<mapping::Mapping> mapping_get(const fs::path& mappings_folder, std::string_view id) {
    if (!mapping::is_mapping_id(id)) {
        return common::fail("no mapping '{}'", id);
    }
    common::Result<std::string> text = common::read_file(mappings_folder / id / "mapping.json");
    if (!text || !common::is_utf8(*text)) {
        return common::fail("no mapping '{}'", id);
    }
    return mapping::Mapping::parse(*text);
}

common::Result<void> mapping_save(const fs::path& mappings_folder,
                                  const mapping::Mapping& mapping) {
    if (!mapping::is_mapping_id(mapping.id)) {
        return common::fail("the mapping id {} is not a name", mapping::quoted(mapping.id));
    }
    std::error_code error;
    fs::directory_iterator entries(mappings_folder, error);
    if (!error) {
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (error) {
                break;
            }
            std::string name = entries->path().filename().string();
            if (!common::is_utf8(name)) {
                continue;
            }
            if (name != mapping.id && same_ignoring_ascii_case(name, mapping.id)) {
                return common::fail(
                    "a mapping named {} already exists; names that differ only in capitals would "
                    "overwrite each other on this computer, so choose another name",
                    mapping::quoted(name));
            }
        }
    }
    fs::path folder = mappings_folder / mapping.id;
    fs::create_directories(folder, error);
    if (error) {
        return common::fail(error.message());
    }
    return common::write_atomically(folder / "mapping.json", mapping::to_pretty_text(mapping));
}

namespace patterns {

common::Result<std::vector<mapping::Mapping>> list_in(const fs::path& folder,
                                                      const ErrorSink& errors) {
    std::vector<mapping::Mapping> mappings;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) {
            return mappings;
        }
        return common::fail(error.message());
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            // An entry the listing cannot read is left out; the listing cannot go on past it.
            break;
        }
        // A file that is not UTF-8 text counts as unreadable, like a missing one.
        common::Result<std::string> text = common::read_file(entries->path() / "mapping.json");
        if (!text || !common::is_utf8(*text)) {
            continue;
        }
        common::Result<mapping::Mapping> mapping = mapping::Mapping::parse(*text);
        if (!mapping) {
            if (errors) {
                errors("import",
                       fmt::format(
                           "The saved mapping in the folder \"{}\" could not be read, so it is "
                           "not in the list: {}",
                           common::repaired_utf8(entries->path().filename().string()),
                           mapping.failure_text()));
            }
            continue;
        }
        mappings.push_back(std::move(*mapping));
    }
    return mappings;
}

common::Result<void> seed(const std::optional<fs::path>& builtin_folder,
                          const fs::path& mappings_folder) {
    std::error_code error;
    fs::create_directories(mappings_folder, error);
    if (error) {
        return common::fail(error.message());
    }
    if (!builtin_folder) {
        return common::ok();
    }
    for (std::string_view id : builtin_ids) {
        TC_ASSIGN_OR_RETURN(std::string bytes,
                            common::read_file(*builtin_folder / id / "mapping.json"));
        fs::path folder = mappings_folder / id;
        fs::create_directories(folder, error);
        if (error) {
            return common::fail(error.message());
        }
        TC_TRY(create_whole_if_absent(folder / "mapping.json", bytes));
    }
    return common::ok();
}

void seed_at_start(const fs::path& app_support, const ErrorSink& errors) {
    std::optional<fs::path> builtin;
    fs::path candidate = common::share_folder() / "mappings";
    std::error_code error;
    if (fs::is_directory(candidate, error)) {
        builtin = candidate;
    }
    common::Result<void> seeded = seed(builtin, mappings_dir(app_support));
    if (!seeded && errors) {
        errors(
            "import",
            fmt::format("The patterns for other collection systems could not be put in place: {}",
                        seeded.failure_text()));
    }
}

} // namespace patterns

} // namespace import::mapping
