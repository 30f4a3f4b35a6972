/*
 * Decides whether a program's runs may use the live network and keeps that permission in the
 * runner_permissions table. A permission binds the program's name, its tidied site list and a
 * digest of its folder, so a changed file or site list no longer matches and mode_for falls back
 * to the configured mode. One folder walk serves both fingerprint and copy_fingerprinted, which
 * also copies what it reads, so their digests can be compared. allow stores the three values,
 * forbid deletes them and pauses live runs, and allowed checks stored rows against the folders as
 * they are now.
 */
#include "runner_host/permission.hpp"

#include "common/files.hpp"
#include "common/os_error.hpp"
#include "common/pg_array.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "runner_host/folders.hpp"
#include "runner_host/host.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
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
    // Name, zero byte and fixed-width length keep entries apart: a file name cannot hold a zero
    // byte, so name "ab" with content "c" feeds other bytes than name "a" with content "bc".
    digest.update(relative);
    // The length is given because a view made from the literal alone would stop at the zero byte
    // and be empty.
    digest.update(std::string_view("\0", 1));
    std::array<unsigned char, 8> length{};
    for (unsigned char& byte : length) {
        // Lowest byte first whatever the machine's own order, so the digest is the same
        // everywhere: a size of 258 gives 2, 1 and six zeros.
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
    // Matched at every depth, for files and folders alike, so running Python in the folder does
    // not end a permission.
    return name == ".DS_Store" || name == "__pycache__";
}

// Where a walk copies what it reads: the open folder of the copy, and the bytes and names it may
// still take.
struct CopyInto {
    // Borrowed from the caller, not closed here.
    int folder = -1;
    // Counts down by the size of each regular file.
    std::uint64_t room = 0;
    // Counts down by one for each file, folder or link, whatever its size.
    std::uint64_t names = 0;
};

common::Result<void> write_piece(int file, std::string_view piece) {
    // write_all hands back an error number, with 0 for success.
    if (const int error = common::write_all(file, piece); error != 0) {
        return common::fail(os_text(error));
    }
    return common::ok();
}

// `name` in the folder `parts` names below the folder shown as `shown`: the path a sentence shows.
fs::path
shown_path(fs::path shown, const std::vector<std::string>& parts, const std::string& name) {
    for (const std::string& part : parts) {
        shown /= part;
    }
    return shown / name;
}

// `name` in the folder `parts` names, as the fingerprint names it.
std::string relative_name(const std::vector<std::string>& parts, const std::string& name) {
    // Built from the root down, without the root's own path, so the same program in another place
    // has the same fingerprint: parts "lib" and "util" with name "a.py" give "lib/util/a.py".
    std::string out;
    for (const std::string& part : parts) {
        out += part;
        out += '/';
    }
    out += name;
    return out;
}

// Feeds the open folder `root`, shown as `shown`, to the digest, every name looked at without
// following a link: each folder's entries in name order, a folder's own entries right after its
// name; with `into`, makes the same entries there from the very bytes that were fed. Only the
// folder being read (and its copy) is held open, however deep the walk goes: when its entries
// are done, the one above is found again from `root` by its names, never through a link.
common::Result<void> walk(common::Sha256& digest, int root, const fs::path& shown, CopyInto* into) {
    // Keeps its own stack instead of recursing. levels holds one list of names for each folder on
    // the way down, and parts the folder names without the root, so levels is one longer than
    // parts whenever an entry is handled.
    struct Level {
        std::vector<std::string> names;
        // Where to go on in this folder once the walk comes back from one below it.
        std::size_t next = 0;
    };

    // A copy lists no more names than it may still take (and the two it leaves out).
    const auto list = [into](int folder) {
        std::optional<std::uint64_t> most;
        if (into != nullptr) {
            most = into->names + 2;
        }
        return folders::names_in(folder, most, too_many_to_copy);
    };
    std::vector<std::string> parts;
    common::UniqueFd current;
    common::UniqueFd copy;
    // The folder `parts` names, and its copy, opened again.
    const auto open_again = [&]() -> common::Result<void> {
        current = folders::open_below(root, parts);
        if (!current) {
            return common::fail(os_text(errno));
        }
        if (into != nullptr) {
            copy = folders::open_below(into->folder, parts);
            if (!copy) {
                return common::fail(os_text(errno));
            }
        }
        return common::ok();
    };
    // parts is still empty, so this opens the top folder, and the top of the copy, through
    // descriptors the walk owns; those passed in stay with the caller.
    TC_TRY(open_again());
    TC_ASSIGN_OR_RETURN(std::vector<std::string> first, list(current.get()));
    std::vector<Level> levels{{.names = std::move(first)}};
    while (!levels.empty()) {
        // This reference holds only until levels changes; push_back may move the elements, so
        // nothing below uses level after that.
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            // The level just removed was the root's, so the walk is done. Otherwise the last part
            // belongs to the finished folder and goes with it.
            if (parts.empty()) {
                break;
            }
            parts.pop_back();
            TC_TRY(open_again());
            continue;
        }
        // Copied, and next moved on, before the entry is handled: a subfolder changes levels, and
        // the walk must later resume at the entry after it.
        const std::string name = level.names[level.next++];
        if (left_out(name)) {
            continue;
        }
        if (into != nullptr) {
            // Tested before the subtraction, as the count is unsigned and would wrap round.
            // Left-out names were skipped above and cost nothing.
            if (into->names == 0) {
                return common::fail(too_many_to_copy);
            }
            --into->names;
        }

        struct stat info {};

        // Looks at a link itself, so a link to a folder takes the link branch and is not walked
        // into.
        if (::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return common::fail(os_text(errno));
        }
        const std::string relative = relative_name(parts, name);
        if (S_ISLNK(info.st_mode)) {
            std::string target(PATH_MAX, '\0');
            const ssize_t length =
                ::readlinkat(current.get(), name.c_str(), target.data(), target.size());
            if (length < 0) {
                return common::fail(os_text(errno));
            }
            // readlinkat adds no closing zero byte; its return value is the only mark of where the
            // target ends.
            target.resize(static_cast<std::size_t>(length));
            // What counts for a link is the text of its target, not the content it leads to.
            feed(digest, relative, target);
            if (into != nullptr && ::symlinkat(target.c_str(), copy.get(), name.c_str()) != 0) {
                return common::fail(os_text(errno));
            }
        } else if (S_ISDIR(info.st_mode)) {
            // parts.size() is the depth of the present folder, so folders are entered down to
            // depth_limit and one level more fails.
            if (parts.size() >= folders::depth_limit) {
                return common::fail(folders::too_deep_text());
            }
            // If the name has been swapped for a link or a file since fstatat, O_DIRECTORY with
            // O_NOFOLLOW makes this open fail. O_PATH gives a handle for finding names below the
            // folder, not for reading it.
            common::UniqueFd below(::openat(
                current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below) {
                return common::fail(os_text(errno));
            }
            common::UniqueFd copied;
            if (into != nullptr) {
                // Fails if the name is already there, so the copy never merges into an existing
                // folder.
                if (::mkdirat(copy.get(), name.c_str(), 0700) != 0) {
                    return common::fail(os_text(errno));
                }
                copied.reset(::openat(
                    copy.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!copied) {
                    return common::fail(os_text(errno));
                }
            }
            TC_ASSIGN_OR_RETURN(std::vector<std::string> names, list(below.get()));
            parts.push_back(name);
            levels.push_back({.names = std::move(names)});
            // Taking over the new descriptors lets go of the folder above, which open_again finds
            // once this one is done. Without a copy, copied is empty and copy stays so.
            current = std::move(below);
            copy = std::move(copied);
        } else {
            // Streamed into the digest, never held whole; a pipe, a socket or a device planted in
            // the folder is refused unread, and a file that grows meanwhile at its size.
            const std::uint64_t size =
                S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
            common::UniqueFd copied;
            if (into != nullptr) {
                // Tested before the file is made and before the subtraction, so room cannot wrap
                // below zero. With 10 bytes left, a file of 10 still fits and one of 11 fails.
                if (size > into->room) {
                    return common::fail(too_large_to_copy);
                }
                into->room -= size;
                // O_EXCL insists on a new file, so nothing already in the copy is overwritten.
                copied.reset(::openat(copy.get(),
                                      name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      0600));
                if (!copied) {
                    return common::fail(os_text(errno));
                }
            }
            // The length goes in before the content and is the same number the reader below is
            // given as its limit.
            feed_header(digest, relative, size);
            common::Result<void> written = common::ok();
            TC_TRY(common::read_file_pieces_at(current.get(),
                                               name,
                                               shown_path(shown, parts, name),
                                               size,
                                               [&](std::string_view piece) {
                                                   digest.update(piece);
                                                   // The callback has no way to return a failure, so
                                                   // the first one is kept in written and later pieces
                                                   // are no longer written, though still fed to the
                                                   // digest.
                                                   if (copied && written) {
                                                       written = write_piece(copied.get(), piece);
                                                   }
                                               }));
            // Looked at only after the read has succeeded, so a read failure is the one reported
            // when both happen.
            TC_TRY(written);
        }
    }
    return common::ok();
}

} // namespace

// Brings a site list into one form, so that order, case and repeats do not count: "B.org",
// "a.org", "b.org" becomes "a.org", "b.org". Lists must go through here on both sides of a
// comparison.
std::vector<std::string> tidy(const std::vector<std::string>& sites) {
    std::vector<std::string> out;
    out.reserve(sites.size());
    for (const std::string& site : sites) {
        std::string lower = site;
        for (char& c : lower) {
            // Only ASCII letters are changed, independent of the locale; other bytes stay as they
            // are.
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        out.push_back(std::move(lower));
    }
    std::sort(out.begin(), out.end());
    // unique drops only equal neighbours, which is why the sort comes first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

common::Result<std::string> fingerprint(const fs::path& folder) {
    const common::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        return common::fail("reading the program: {}", os_text(errno));
    }
    common::Sha256 digest;
    // With no copy the limits on bytes and names do not apply, so a folder too large to copy can
    // still be fingerprinted; the depth limit holds either way.
    if (auto walked = walk(digest, opened.get(), folder, nullptr); !walked) {
        return common::fail("reading the program: {}", walked.failure_text());
    }
    return digest.hex_digest();
}

// The digest describes the bytes that went into the copy, so it can be passed to the mode_for that
// takes a print. Names already present in `into` make it fail, and a failure part way leaves
// behind what was copied so far. Both descriptors stay the caller's.
common::Result<std::string> copy_fingerprinted(int folder, const fs::path& shown, int into) {
    common::Sha256 digest;
    CopyInto copy{.folder = into, .room = copy_limit, .names = copy_names_limit};
    if (auto walked = walk(digest, folder, shown, &copy); !walked) {
        return common::fail("reading the program: {}", walked.failure_text());
    }
    return digest.hex_digest();
}

namespace {

// The fingerprint and tidied sites an allowance binds, with the program's name.
struct Binding {
    std::string runner;
    // In the database's array form, ready for the $2::text[] of the insert.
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
    // Settled first because the fingerprint reads the whole folder, which is needless when the
    // configured mode is already live or the program names no sites.
    if (base == "live" || manifest.hosts.empty()) {
        return base;
    }
    TC_ASSIGN_OR_RETURN(const std::string print, fingerprint(manifest.folder));
    return mode_for(host, manifest, print);
}

// For a caller that already holds a fingerprint, so the folder is not read again. It repeats the
// test on the mode, as it can be called directly.
common::Result<std::string>
mode_for(const RunnerHost& host, const manifest::Manifest& manifest, const std::string& print) {
    const std::string base = host.config()->network;
    if (base == "live" || manifest.hosts.empty()) {
        return base;
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    // All three values must match the one row. Arrays compare element by element, so the sites are
    // tidied here just as they were when stored.
    auto found = lease->exec("SELECT 1 FROM runner_permissions WHERE runner = $1 AND hosts = "
                             "$2::text[] AND program = $3",
                             {manifest.name, common::text_array(tidy(manifest.hosts)), print});
    // A failed query is passed on as a failure and not taken for a missing permission.
    if (!found) {
        return common::fail(found.failure_text());
    }
    return found->row_count() > 0 ? std::string("live") : base;
}

common::Result<void>
allow(const RunnerHost& host, const std::string& runner, const std::vector<std::string>& hosts) {
    TC_ASSIGN_OR_RETURN(const manifest::Manifest manifest,
                        manifest::find(host.config()->runner_dirs, runner));
    // The sites passed in must be those the manifest names now; if the manifest has changed in the
    // meantime, nothing is stored. A program without sites has nothing to allow.
    if (manifest.hosts.empty() || tidy(hosts) != tidy(manifest.hosts)) {
        return common::fail(std::string(sites_changed_text));
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    TC_ASSIGN_OR_RETURN(const Binding binding, binding_of(manifest));
    // There is one row for each program, so allowing it again replaces the earlier sites and
    // fingerprint, and the earlier state of the files no longer matches.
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
        // The inner block ends the lease before any run is signalled, so no pooled connection is
        // held during those calls.
        TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
        // The row goes before the runs are looked up, so a mode_for that comes later no longer
        // finds it. Deleting no row counts as success, and live runs are still paused.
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
            // Copied into strings of their own, since the ids are used after the query result is
            // gone.
            live.emplace_back(runs->text(row, 0));
        }
    }
    for (const std::string& run_id : live) {
        host.signal_pause(run_id);
    }
    return common::ok();
}

// Lists only permissions that would still match today. A row that has gone stale is left out of
// the answer but stays in the table.
common::Result<std::vector<std::string>> allowed(const RunnerHost& host) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    // As JSON the array can be read by the JSON library, with no need to parse the database's own
    // quoting.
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
            // One program that cannot be found does not spoil the list for the others.
            continue;
        }
        // With exceptions off, text that does not parse gives a discarded value, which is not an
        // array. The test of each element keeps a null from reaching the conversion below, which
        // would throw.
        const auto stored = nlohmann::json::parse(rows->text(row, 1), nullptr, false);
        if (!stored.is_array() || !std::all_of(stored.begin(), stored.end(), [](const auto& site) {
                return site.is_string();
            })) {
            continue;
        }
        // The stored side was tidied by allow, so only the manifest's needs it. This cheap
        // comparison comes before the fingerprint, which reads every file that counts.
        if (stored.get<std::vector<std::string>>() != tidy(manifest->hosts)) {
            continue;
        }
        auto print = fingerprint(manifest->folder);
        // A folder that cannot be read counts as not allowed and does not fail the call.
        if (print && *print == rows->text(row, 2)) {
            kept.push_back(runner);
        }
    }
    return kept;
}

common::Result<std::vector<records::NetLogRow>>
net_log(const RunnerHost& host, const common::RunId& run_id, std::int64_t limit) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    // Only the constant column list is formatted into the text; the run and the limit travel as
    // parameters. Sorting happens before the limit, so when there are more rows than that, those
    // with the lower value of allowed are kept first, then those with the lower id.
    auto rows = lease->exec(fmt::format("SELECT {} FROM runner_net_log WHERE run_id = $1 ORDER BY "
                                        "allowed, id LIMIT $2",
                                        records::net_log_columns),
                            {run_id.text(), limit});
    if (!rows) {
        return common::fail(rows.failure_text());
    }
    std::vector<records::NetLogRow> out;
    for (int row = 0; row < rows->row_count(); ++row) {
        // A single row that cannot be read fails the whole call, so a caller never gets a list
        // with silent gaps.
        TC_ASSIGN_OR_RETURN(records::NetLogRow read, records::row_to_net_log(*rows, row));
        out.push_back(std::move(read));
    }
    return out;
}

} // namespace runner_host::permission
