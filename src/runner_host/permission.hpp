#pragma once

// The internet permission of runners: a program reaches its declared sites only while an
// allowance holds for exactly those sites and exactly the files its folder holds now. The network
// mode of a run ("live" or "replay") is decided here.

#include "common/result.hpp"
#include "runner_host/manifest.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace runner_host {
class RunnerHost;
}

namespace runner_host::permission {

// The sites lower-cased (ASCII letters only), sorted by bytes, repeats removed.
[[nodiscard]] std::vector<std::string> tidy(const std::vector<std::string>& sites);

// The SHA-256 of the folder's files, walked in name order (".DS_Store" and "__pycache__" left
// out; a link counts by its target's path), as 64 lower-case hexadecimal digits. Fails with
// "reading the program: " and the file system's error text.
common::Result<std::string> fingerprint(const std::filesystem::path& folder);

// Makes the permission table when it is missing. Fails with the pool's or the database's error
// text.
common::Result<void> ensure_permission_table(const RunnerHost& host);

// "live" when an allowance holds for the program's declared sites and its folder as it is now,
// else the host's base mode; a program that declares no sites reads nothing. Fails with the
// pool's or the database's error text or the fingerprint's.
common::Result<std::string> mode_for(const RunnerHost& host, const manifest::Manifest& manifest);

} // namespace runner_host::permission
