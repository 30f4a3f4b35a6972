#include "runner_host/permission.hpp"

#include "common/pg_array.hpp"
#include "common/sha256.hpp"
#include "runner_host/host.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

namespace runner_host::permission {

namespace fs = std::filesystem;

namespace {

void feed(common::Sha256& digest, const std::string& relative, const std::string& content) {
    digest.update(relative);
    digest.update(std::string_view("\0", 1));
    std::array<unsigned char, 8> length{};
    auto size = static_cast<std::uint64_t>(content.size());
    for (unsigned char& byte : length) {
        byte = static_cast<unsigned char>(size & 0xffU);
        size >>= 8U;
    }
    digest.update(std::span<const unsigned char>(length));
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
            std::ifstream in(entry, std::ios::binary);
            if (!in.is_open()) {
                return common::fail("{}: could not be opened", entry.string());
            }
            std::string content((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
            if (in.bad()) {
                return common::fail("{}: could not be read", entry.string());
            }
            feed(digest, relative, content);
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

common::Result<void> ensure_permission_table(const RunnerHost& host) {
    bool exists = false;
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
        auto found = lease->exec("SELECT to_regclass('runner_permissions') IS NOT NULL");
        if (!found) {
            return common::fail(found.failure_text());
        }
        exists = found->row_count() == 1 && found->text(0, 0) == "t";
    }
    if (exists) {
        return common::ok();
    }
    return host.ensure_schema();
}

common::Result<std::string> mode_for(const RunnerHost& host, const manifest::Manifest& manifest) {
    const std::string base = host.config()->network;
    if (base == "live" || manifest.hosts.empty()) {
        return base;
    }
    TC_TRY(ensure_permission_table(host));
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    TC_ASSIGN_OR_RETURN(const std::string print, fingerprint(manifest.folder));
    const std::vector<std::string> sites = tidy(manifest.hosts);
    auto found = lease->exec("SELECT 1 FROM runner_permissions WHERE runner = $1 AND hosts = "
                             "$2::text[] AND program = $3",
                             {manifest.name, common::text_array(sites), print});
    if (!found) {
        return common::fail(found.failure_text());
    }
    return found->row_count() > 0 ? std::string("live") : base;
}

} // namespace runner_host::permission
