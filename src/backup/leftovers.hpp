#pragma once

// What backups, backup checks and restores cut off by a program's end (a kill included) left
// outside the program, removed at the next start and again at the first opening of a library: the
// files on this computer at once, what lies on a server as soon as the server answers. Only what
// this program's kind made goes, and nothing that a running copy of the program holds: a backup
// file being written is locked, a running check or restore marks what it made in a session of the
// program's login, a restore's note of the folders it made is locked.

#include "door/door.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace backup::leftovers {

// Where the sweeps look.
struct Home {
    door::Setup door;
    std::filesystem::path programs_folder; // the PostgreSQL programs
    std::filesystem::path error_log_dir;
    // The support folder: its registry of libraries and the restores' notes.
    std::filesystem::path settings_base;
};

// The files: the password files earlier versions left for the tools
// (door::remove_old_password_files), the folders restores made in their chosen folders
// (restore::sweep_left_folders), and the unfinished backup files of every registered library
// (clear_stale_writing). Failures remove nothing more and are not reported.
void sweep_files(const Home& home);

// On the target's server: the roles and databases of restores (restore::sweep_unfinished) and the
// scratch databases of checks (sweep_left_checks), with the registry's databases. The sweeps of
// one process run one at a time. Gives the databases dropped; a server that does not answer drops
// nothing.
std::vector<std::string> sweep_server(const Home& home, std::string_view target);

} // namespace backup::leftovers
