#include "runner_host/permission.hpp"

#include "common/files.hpp"
#include "common/os_error.hpp"
#include "common/pg_array.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "runner_host/host.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <system_error>

namespace runner_host::permission {

namespace fs = std::filesystem;

namespace {

// An entry's name and the length of its content, which follows.
void feed_header(common::Sha256& digest, const std::string& relative, std::uint64_t size) {
    digest.update(relative);
    digest.update(std::string_view("\0", 1));
    std::array<unsigned char, 8> length{};
    for (unsigned char& byte : length) {
        byte = static_cast<unsigned char>(size & 0xffU);
        size >>= 8U;
    }
    digest.update(std::span<const unsigned char>(length));
}

const std::string too_large_to_copy =
    fmt::format("the program's files hold more than {} MiB, more than a run that uses the "
                "internet copies before it starts",
                copy_limit >> 20);

const std::string too_many_to_copy =
    fmt::format("the program's folder holds more than {} files, folders and links, more than a "
                "run that uses the internet copies before it starts",
                copy_names_limit);

void feed(common::Sha256& digest, const std::string& relative, const std::string& content) {
    feed_header(digest, relative, content.size());
    digest.update(content);
}

std::string os_text(int error) {
    return std::generic_category().message(error);
}

// Names a program's fingerprint and its copy leave out: what the system or Python put there.
bool left_out(std::string_view name) {
    return name == ".DS_Store" || name == "__pycache__";
}

// The names in the open folder, sorted by their bytes, "." and ".." left out; with `most`, fails
// with `past_most` once it holds more, before the rest are read.
common::Result<std::vector<std::string>> names_in(int folder,
                                                  std::optional<std::uint64_t> most = std::nullopt,
                                                  const std::string& past_most = {}) {
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) {
        const int error = errno;
        if (listed >= 0) {
            ::close(listed);
        }
        return common::fail(os_text(error));
    }
    std::vector<std::string> names;
    errno = 0;
    // The stream is this call's own: no other thread reads it.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
            if (most && names.size() > *most) {
                ::closedir(listing);
                return common::fail(past_most);
            }
        }
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) {
        return common::fail(os_text(error));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Where a walk copies what it reads: the open folder of the copy, and the bytes and names it may
// still take.
struct CopyInto {
    int folder = -1;
    std::uint64_t room = 0;
    std::uint64_t names = 0;
};

common::Result<void> write_piece(int file, std::string_view piece) {
    if (const int error = common::write_all(file, piece); error != 0) {
        return common::fail(os_text(error));
    }
    return common::ok();
}

// Feeds the open folder `folder`, shown as `shown` and named `prefix` relative to the program's
// folder, to the digest, every name looked at without following a link; with `into`, makes the
// same entries there from the very bytes that were fed.
common::Result<void> add(common::Sha256& digest,
                         int folder,
                         const fs::path& shown,
                         const std::string& prefix,
                         CopyInto* into) {
    // A copy lists no more names than it may still take (and the two it leaves out).
    std::optional<std::uint64_t> most;
    if (into != nullptr) {
        most = into->names + 2;
    }
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> names,
                        names_in(folder, most, too_many_to_copy));
    for (const std::string& name : names) {
        if (left_out(name)) {
            continue;
        }
        if (into != nullptr) {
            if (into->names == 0) {
                return common::fail(too_many_to_copy);
            }
            --into->names;
        }

        struct stat info {};

        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return common::fail(os_text(errno));
        }
        const std::string relative = prefix.empty() ? name : fmt::format("{}/{}", prefix, name);
        if (S_ISLNK(info.st_mode)) {
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
            if (length < 0) {
                return common::fail(os_text(errno));
            }
            target.resize(static_cast<std::size_t>(length));
            feed(digest, relative, target);
            if (into != nullptr && ::symlinkat(target.c_str(), into->folder, name.c_str()) != 0) {
                return common::fail(os_text(errno));
            }
        } else if (S_ISDIR(info.st_mode)) {
            const common::UniqueFd below(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below) {
                return common::fail(os_text(errno));
            }
            std::optional<CopyInto> copy_below;
            common::UniqueFd copied;
            if (into != nullptr) {
                if (::mkdirat(into->folder, name.c_str(), 0700) != 0) {
                    return common::fail(os_text(errno));
                }
                copied.reset(::openat(
                    into->folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!copied) {
                    return common::fail(os_text(errno));
                }
                copy_below =
                    CopyInto{.folder = copied.get(), .room = into->room, .names = into->names};
            }
            TC_TRY(add(
                digest, below.get(), shown / name, relative, copy_below ? &*copy_below : nullptr));
            if (into != nullptr) {
                into->room = copy_below->room;
                into->names = copy_below->names;
            }
        } else {
            // Streamed into the digest, never held whole; a pipe, a socket or a device planted in
            // the folder is refused unread, and a file that grows meanwhile at its size.
            const std::uint64_t size =
                S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
            common::UniqueFd copied;
            if (into != nullptr) {
                if (size > into->room) {
                    return common::fail(too_large_to_copy);
                }
                into->room -= size;
                copied.reset(::openat(into->folder,
                                      name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      0600));
                if (!copied) {
                    return common::fail(os_text(errno));
                }
            }
            feed_header(digest, relative, size);
            common::Result<void> written = common::ok();
            TC_TRY(common::read_file_pieces_at(
                folder, name, shown / name, size, [&](std::string_view piece) {
                    digest.update(piece);
                    if (copied && written) {
                        written = write_piece(copied.get(), piece);
                    }
                }));
            TC_TRY(written);
        }
    }
    return common::ok();
}

} // namespace

std::vector<std::string> tidy(const std::vector<std::string>& sites) {
    std::vector<std::string> out;
    out.reserve(sites.size());
    for (const std::string& site : sites) {
        std::string lower = site;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        out.push_back(std::move(lower));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

common::Result<std::string> fingerprint(const fs::path& folder) {
    const common::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        return common::fail("reading the program: {}", os_text(errno));
    }
    common::Sha256 digest;
    if (auto walked = add(digest, opened.get(), folder, "", nullptr); !walked) {
        return common::fail("reading the program: {}", walked.failure_text());
    }
    return digest.hex_digest();
}

common::Result<std::string> copy_fingerprinted(int folder, const fs::path& shown, int into) {
    const common::UniqueFd opened(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        return common::fail("reading the program: {}", os_text(errno));
    }
    common::Sha256 digest;
    CopyInto copy{.folder = into, .room = copy_limit, .names = copy_names_limit};
    if (auto walked = add(digest, opened.get(), shown, "", &copy); !walked) {
        return common::fail("reading the program: {}", walked.failure_text());
    }
    return digest.hex_digest();
}

namespace {

// Whether `name` is one make_copy_folder gives: copy_prefix, "-" and six letters or digits.
bool names_a_copy(std::string_view name) {
    const std::string start = std::string(copy_prefix) + "-";
    return name.size() == start.size() + 6 && name.starts_with(start) &&
           std::all_of(
               name.begin() + static_cast<std::ptrdiff_t>(start.size()), name.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z');
               });
}

// Takes the lock that holds a copy's folder, without waiting; false when another holds it.
common::Result<bool> lock_copy(int folder) {
    while (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            return common::fail(os_text(errno));
        }
    }
    return true;
}

// Whether `name` in the open folder `parent` is still what `opened` is.
bool still_at(int parent, const std::string& name, int opened) {
    struct stat there {};

    struct stat held {};

    return ::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(opened, &held) == 0 && there.st_dev == held.st_dev &&
           there.st_ino == held.st_ino;
}

// Removes everything inside the open folder, each name taken relative to the folder that holds
// it and never through a link; false when something stays.
bool empty_folder(int folder) {
    auto names = names_in(folder);
    if (!names) {
        return false;
    }
    bool emptied = true;
    for (const std::string& name : *names) {
        struct stat info {};

        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            const common::UniqueFd below(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below || !empty_folder(below.get()) ||
                ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
                emptied = false;
            }
        } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
            emptied = false;
        }
    }
    return emptied;
}

} // namespace

common::Result<HeldCopy> make_copy_folder(const std::optional<fs::path>& parent) {
    // A program sweeping left copies at the same time may take a fresh folder's lock first, and
    // remove it: another is made then.
    for (int attempt = 0;; ++attempt) {
        TC_ASSIGN_OR_RETURN(common::TempDir folder, common::TempDir::create(copy_prefix, parent));
        common::UniqueFd lock(
            ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!lock && errno != ENOENT) {
            return common::fail(os_text(errno));
        }
        bool held = false;
        if (lock) {
            TC_ASSIGN_OR_RETURN(held, lock_copy(lock.get()));
        }
        const common::UniqueFd above(
            ::open(folder.path().parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (held && above && still_at(above.get(), folder.path().filename().string(), lock.get())) {
            return HeldCopy{.lock = std::move(lock), .folder = std::move(folder)};
        }
        // The sweep that took it removes it; its name is not ours to remove any more.
        folder.keep();
        if (attempt >= 100) {
            return common::fail("the folder for the copy ({}) was taken away as it was made",
                                folder.path().string());
        }
    }
}

void remove_left_copies(const std::optional<fs::path>& parent) {
    fs::path place;
    if (parent) {
        place = *parent;
    } else {
        std::error_code error;
        place = fs::temp_directory_path(error);
        if (error) {
            return;
        }
    }
    const common::UniqueFd above(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above) {
        return;
    }
    auto names = names_in(above.get());
    if (!names) {
        return;
    }
    for (const std::string& name : *names) {
        if (!names_a_copy(name)) {
            continue;
        }
        // A link of that name fails here (ELOOP or ENOTDIR) and is left as it is.
        const common::UniqueFd copy(
            ::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

        struct stat info {};

        if (!copy || ::fstat(copy.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            continue;
        }
        auto held = lock_copy(copy.get());
        if (!held || !*held || !still_at(above.get(), name, copy.get())) {
            continue;
        }
        if (empty_folder(copy.get())) {
            ::unlinkat(above.get(), name.c_str(), AT_REMOVEDIR);
        }
    }
}

namespace {

// The fingerprint and tidied sites an allowance binds, with the program's name.
struct Binding {
    std::string runner;
    std::string sites;
    std::string print;
};

common::Result<Binding> binding_of(const manifest::Manifest& manifest) {
    TC_ASSIGN_OR_RETURN(std::string print, fingerprint(manifest.folder));
    return Binding{.runner = manifest.name,
                   .sites = common::text_array(tidy(manifest.hosts)),
                   .print = std::move(print)};
}

} // namespace

common::Result<std::string> mode_for(const RunnerHost& host, const manifest::Manifest& manifest) {
    const std::string base = host.config()->network;
    if (base == "live" || manifest.hosts.empty()) {
        return base;
    }
    TC_ASSIGN_OR_RETURN(const std::string print, fingerprint(manifest.folder));
    return mode_for(host, manifest, print);
}

common::Result<std::string>
mode_for(const RunnerHost& host, const manifest::Manifest& manifest, const std::string& print) {
    const std::string base = host.config()->network;
    if (base == "live" || manifest.hosts.empty()) {
        return base;
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    auto found = lease->exec("SELECT 1 FROM runner_permissions WHERE runner = $1 AND hosts = "
                             "$2::text[] AND program = $3",
                             {manifest.name, common::text_array(tidy(manifest.hosts)), print});
    if (!found) {
        return common::fail(found.failure_text());
    }
    return found->row_count() > 0 ? std::string("live") : base;
}

common::Result<void>
allow(const RunnerHost& host, const std::string& runner, const std::vector<std::string>& hosts) {
    TC_ASSIGN_OR_RETURN(const manifest::Manifest manifest,
                        manifest::find(host.config()->runner_dirs, runner));
    if (manifest.hosts.empty() || tidy(hosts) != tidy(manifest.hosts)) {
        return common::fail(std::string(sites_changed_text));
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    TC_ASSIGN_OR_RETURN(const Binding binding, binding_of(manifest));
    auto stored = lease->exec(
        "INSERT INTO runner_permissions (runner, hosts, program) VALUES ($1, $2::text[], $3) "
        "ON CONFLICT (runner) DO UPDATE SET hosts = $2::text[], program = $3, allowed_at = now()",
        {binding.runner, binding.sites, binding.print});
    if (!stored) {
        return common::fail(stored.failure_text());
    }
    return common::ok();
}

common::Result<void> forbid(RunnerHost& host, const std::string& runner) {
    std::vector<std::string> live;
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
        auto removed = lease->exec("DELETE FROM runner_permissions WHERE runner = $1", {runner});
        if (!removed) {
            return common::fail(removed.failure_text());
        }
        auto runs = lease->exec("SELECT id FROM runner_runs WHERE runner = $1 AND state = "
                                "'running' AND network = 'live'",
                                {runner});
        if (!runs) {
            return common::fail(runs.failure_text());
        }
        for (int row = 0; row < runs->row_count(); ++row) {
            live.emplace_back(runs->text(row, 0));
        }
    }
    for (const std::string& run_id : live) {
        host.signal_pause(run_id);
    }
    return common::ok();
}

common::Result<std::vector<std::string>> allowed(const RunnerHost& host) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    auto rows =
        lease->exec("SELECT runner, to_jsonb(hosts)::text, program FROM runner_permissions");
    if (!rows) {
        return common::fail(rows.failure_text());
    }
    const std::vector<std::filesystem::path> runner_dirs = host.config()->runner_dirs;
    std::vector<std::string> kept;
    for (int row = 0; row < rows->row_count(); ++row) {
        const std::string runner(rows->text(row, 0));
        auto manifest = manifest::find(runner_dirs, runner);
        if (!manifest) {
            continue;
        }
        const auto stored = nlohmann::json::parse(rows->text(row, 1), nullptr, false);
        if (!stored.is_array() || !std::all_of(stored.begin(), stored.end(), [](const auto& site) {
                return site.is_string();
            })) {
            continue;
        }
        if (stored.get<std::vector<std::string>>() != tidy(manifest->hosts)) {
            continue;
        }
        auto print = fingerprint(manifest->folder);
        if (print && *print == rows->text(row, 2)) {
            kept.push_back(runner);
        }
    }
    return kept;
}

common::Result<std::vector<records::NetLogRow>>
net_log(const RunnerHost& host, const common::RunId& run_id, std::int64_t limit) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    auto rows = lease->exec(fmt::format("SELECT {} FROM runner_net_log WHERE run_id = $1 ORDER BY "
                                        "allowed, id LIMIT $2",
                                        records::net_log_columns),
                            {run_id.text(), limit});
    if (!rows) {
        return common::fail(rows.failure_text());
    }
    std::vector<records::NetLogRow> out;
    for (int row = 0; row < rows->row_count(); ++row) {
        TC_ASSIGN_OR_RETURN(records::NetLogRow read, records::row_to_net_log(*rows, row));
        out.push_back(std::move(read));
    }
    return out;
}

} // namespace runner_host::permission
