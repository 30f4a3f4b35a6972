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
#include <optional>
#include <string>
#include <vector>

namespace runner_host {
class RunnerHost;
}

namespace runner_host::permission {

// The sites lower-cased (ASCII letters only), sorted by bytes, repeats removed.
[[nodiscard]] std::vector<std::string> tidy(const std::vector<std::string>& sites);

// The SHA-256 of the folder's files, walked in name order (".DS_Store" and "__pycache__" left
// out; a link counts by its target's path), as 64 lower-case hexadecimal digits. The walk holds a
// few descriptors at any depth and goes no deeper than folders::depth_limit. Fails with "reading
// the program: " and the file system's error text, or with "reading the program: " and
// folders::too_deep_text() for a folder nested deeper.
common::Result<std::string> fingerprint(const std::filesystem::path& folder);

// The most bytes copy_fingerprinted copies: a file counts by its size, a sparse one as it would be
// written out (it is, in the copy).
inline constexpr std::uint64_t copy_limit = std::uint64_t{256} << 20;
// The most names (files, folders, links and whatever else the folder holds) it copies: each is an
// entry the copy's file system keeps, however few bytes it holds.
inline constexpr std::uint64_t copy_names_limit = 16384;

// Copies the open folder `folder` (`shown` naming it) into the open, empty folder `into` and gives
// the fingerprint of what was copied, from the very bytes that were written: a file, folder or
// link swapped in the program's folder meanwhile is either in both or in neither. Links are
// copied as links. Fails as fingerprint does (`shown` naming the files), with the system's text
// for a copy that could not be written, or with "reading the program: the program's files hold
// more than 256 MiB, more than a run that uses the internet copies before it starts" or "reading
// the program: the program's folder holds more than 16384 files, folders and links, more than a
// run that uses the internet copies before it starts", either refused before the copy is written
// past its bound.
common::Result<std::string>
copy_fingerprinted(int folder, const std::filesystem::path& shown, int into);

// "live" when an allowance holds for the program's declared sites and its folder as it is now,
// else the host's base mode; a program that declares no sites reads nothing. Fails with the
// pool's or the database's error text or the fingerprint's.
common::Result<std::string> mode_for(const RunnerHost& host, const manifest::Manifest& manifest);

// The same for the program whose files have the fingerprint `print` (a child runs a copy of its
// folder, copy_fingerprinted, whose print is known). Fails with the pool's or the database's error
// text.
common::Result<std::string>
mode_for(const RunnerHost& host, const manifest::Manifest& manifest, const std::string& print);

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
