#pragma once

// trezzolane-cli: the command-line tool. Four commands (check-target, migrate, apply-batch,
// self-check) over the same connection door, writer and promotion as the desktop program. A target
// and a database are always NAMEs; an address is refused before anything connects. A command line
// that does not fit (no command, an unknown one, a missing or extra argument, an unknown option) is
// exit status 2 with the usage on standard error; -h/--help and -V/--version print on standard
// output, exit 0, and so does "<command> --help". Every other failure is one "error: " line on
// standard error and exit status 1.

#include "common/environment.hpp"
#include "common/result.hpp"
#include "door/door.hpp"
#include "library/credential.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trezzolane_cli {

using Arguments = std::vector<std::string>;

inline constexpr std::string_view usage_text =
    "usage: trezzolane-cli check-target <target> <db> | self-check | migrate --db <db> [--target "
    "local] | apply-batch <csv> --db <db> [--target local] --batch <id> [--apply]";

// What check-target says of the packed target when the keyring holds no password for it.
inline constexpr std::string_view no_stored_password_text =
    "the keyring holds no password for the library database on this computer's own server yet: no "
    "library has been made there (a check never makes one)";

// The value after the first argument equal to `name` (argument 0 included); none when the flag is
// absent or last.
[[nodiscard]] std::optional<std::string> flag(const Arguments& arguments, std::string_view name);

// The --db value when it is a database NAME; refuses anything else, and a missing --db while
// ART_DATABASE_URL is set.
[[nodiscard]] common::Result<std::string> resolve_db_flag(const Arguments& arguments,
                                                          const common::Environment& environment);

// The --target value when it is a NAME; "local" when absent.
[[nodiscard]] common::Result<std::string> resolve_target_flag(const Arguments& arguments);

// The --chunk value: an unsigned decimal of at most 64 bits, one leading "+" allowed; 500 for
// anything else or when absent.
[[nodiscard]] std::uint64_t chunk_flag(const Arguments& arguments);

// What the commands share: the door's setup and the keyring's secrets of this process.
struct Tool {
    common::Environment environment;
    door::Setup setup;
    std::shared_ptr<library::credential::Credentials> credentials;

    // The door set up from the environment, with the keyring of the session.
    [[nodiscard]] static Tool from(common::Environment environment);
};

// The command line run to its end: prints, and gives the exit status.
[[nodiscard]] int run(const Arguments& arguments, Tool& tool);

// The commands; each prints its own lines and gives a failure message or nothing.
[[nodiscard]] common::Result<void>
check_target(const Tool& tool, std::string_view target, std::string_view database);
[[nodiscard]] common::Result<void>
cmd_migrate(const Tool& tool, std::string_view target, std::string_view database);

struct BatchOptions {
    std::string csv;
    std::string database;
    std::string target;
    std::string batch;
    bool apply = false;
    std::uint64_t chunk = 500;
};

[[nodiscard]] common::Result<void> cmd_apply_batch(const Tool& tool, const BatchOptions& options);

} // namespace trezzolane_cli
