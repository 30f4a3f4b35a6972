#pragma once

// self-check: proves on this computer that the two runtimes the program depends on work. It makes a
// throw-away PostgreSQL cluster in a private temporary folder, logs in as the app role with a
// password made for this process alone, creates a scratch database with pg_trgm and unaccent, runs
// one query over both, stops the server, runs the runners' Python with an import check and prints
// PASS. It reads no library and never touches the keyring.

#include "common/child.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace trezzolane_cli {
struct Tool;
}

namespace trezzolane_cli::self_check {

// The installed copy the running program belongs to: the folder above its bin/. Refuses with
// "REFUSING: {path} is not inside an application bundle; run self-check from inside the app".
[[nodiscard]] common::Result<std::filesystem::path> find_bundle();

// Runs a child to its end: standard output followed by standard error. Fails with "{label}: could
// not start {program}: {cause}" or "{label} failed ({status}):\n{output}".
[[nodiscard]] common::Result<std::string> run(const common::SpawnOptions& command,
                                              std::string_view label);

[[nodiscard]] common::Result<void> run_self_check(Tool& tool);

} // namespace trezzolane_cli::self_check
