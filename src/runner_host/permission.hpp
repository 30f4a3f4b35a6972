#pragma once

// The internet permission of runners: a program reaches its declared sites only while an
// allowance holds for exactly those sites and exactly the files its folder holds now. The network
// mode of a run ("live" or "replay") is decided here.

#include "common/id.hpp"
#include "common/result.hpp"
#include "runner_host/manifest.hpp"
#include "runner_host/records.hpp"

#include <cstdint>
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

// "live" when an allowance holds for the program's declared sites and its folder as it is now,
// else the host's base mode; a program that declares no sites reads nothing. Fails with the
// pool's or the database's error text or the fingerprint's.
common::Result<std::string> mode_for(const RunnerHost& host, const manifest::Manifest& manifest);

inline constexpr std::string_view sites_changed_text =
    "The sites this program contacts have changed. Look at them again.";

// Allows the named program its declared sites for the files its folder holds now, replacing an
// earlier allowance. `hosts` are the sites the curator was shown: they must be the declared ones
// (letter case, order and repeats aside). Fails with the program lookup's sentence,
// sites_changed_text, the fingerprint's, the pool's or the database's error text.
common::Result<void>
allow(const RunnerHost& host, const std::string& runner, const std::vector<std::string>& hosts);

// Withdraws the program's allowance (a name without one changes nothing), then asks every live
// run of it that this host drives to pause. Fails with the pool's or the database's error text;
// a failure after the delete leaves the allowance withdrawn.
common::Result<void> forbid(RunnerHost& host, const std::string& runner);

// The programs whose allowance still holds for their declared sites and their files as they are
// now, in the database's order. Fails with the pool's or the database's error text.
common::Result<std::vector<std::string>> allowed(const RunnerHost& host);

// The run's network log, refused requests first, each part in logging order, at most `limit`
// rows. Fails with the pool's or the database's error text (a negative limit is the database's).
common::Result<std::vector<records::NetLogRow>>
net_log(const RunnerHost& host, const common::RunId& run_id, std::int64_t limit);

} // namespace runner_host::permission
