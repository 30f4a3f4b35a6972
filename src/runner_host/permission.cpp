#include "runner_host/permission.hpp"

#include "common/files.hpp"
#include "common/pg_array.hpp"
#include "common/sha256.hpp"
#include "runner_host/host.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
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

void feed(common::Sha256& digest, const std::string& relative, const std::string& content) {
    feed_header(digest, relative, content.size());
    digest.update(content);
}

common::Result<void> add(common::Sha256& digest, const fs::path& root, const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    if (error) {
        return common::fail(error.message());
    }
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().native();
        if (name == ".DS_Store" || name == "__pycache__") {
            continue;
        }
        const fs::file_status status = fs::symlink_status(entry, error);
        if (error) {
            return common::fail(error.message());
        }
        const std::string relative = entry.lexically_relative(root).generic_string();
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(entry, error);
            if (error) {
                return common::fail(error.message());
            }
            feed(digest, relative, target.native());
        } else if (fs::is_directory(status)) {
            TC_TRY(add(digest, root, entry));
        } else {
            // Streamed into the digest, never held whole; a pipe, a socket or a device planted in
            // the folder is refused unread, and a file that grows meanwhile at its size.
            const std::uintmax_t size =
                fs::is_regular_file(status) ? fs::file_size(entry, error) : 0;
            if (error) {
                return common::fail(error.message());
            }
            feed_header(digest, relative, size);
            TC_TRY(common::read_file_pieces(
                entry, size, [&digest](std::string_view piece) { digest.update(piece); }));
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
    common::Sha256 digest;
    if (auto walked = add(digest, folder, folder); !walked) {
        return common::fail("reading the program: {}", walked.failure_text());
    }
    return digest.hex_digest();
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
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    TC_ASSIGN_OR_RETURN(const Binding binding, binding_of(manifest));
    auto found = lease->exec("SELECT 1 FROM runner_permissions WHERE runner = $1 AND hosts = "
                             "$2::text[] AND program = $3",
                             {binding.runner, binding.sites, binding.print});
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
