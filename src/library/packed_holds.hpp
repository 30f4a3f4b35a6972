#pragma once

// Which private cluster each running copy of the program holds, and the one turn in which a copy
// starts, adopts or stops a private server. Several copies of the program may run at once on one
// login and share the server of one data folder; they meet in the socket folder, where the one
// private server's socket lies. Both are file locks of that folder, which the kernel lets go
// however a copy ends (a kill of the program or of its process group included), while the server a
// copy started runs on in a session of its own. So a server of the program's own that holds the
// socket and that no copy holds is what ended copies left behind: the next start stops it, and so
// does the next opening that finds it on the socket, and the opening goes on.

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "door/door.hpp"
#include "library/packed.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace library::packed {

// How long a copy waits for another's turn: a start that initialises, provisions and waits for a
// new cluster, or a stop, ends well within it.
inline constexpr std::chrono::minutes turn_wait_limit{5};

// The copies' one turn: deciding whether a server is left behind and stopping it, or adopting a
// running server, happens in it, so no copy adopts a server that another is stopping, and no two
// copies start a server at once. An exclusive lock (of the open file, so two threads of one process
// take turns too) on ".trezzolane-turn" in the socket folder.
class Turn {
public:
    // Waits for the turn, at most turn_wait_limit; fails with "waiting for another copy of the
    // program to start or stop the library's own database: it did not finish within 5 minutes, so
    // nothing was started; try again", or with why the lock file cannot be made.
    static common::Result<Turn> take(const door::Setup& setup);

private:
    explicit Turn(common::UniqueFd file)
        : file_(std::move(file)) {}

    common::UniqueFd file_;
};

// This copy's hold on the cluster of one data folder, for as long as an engine of it holds that
// cluster. The process holds a shared lock on the folder's mark in the socket folder,
// ".trezzolane-held-{device}-{inode}" (the data folder's identity, so every spelling of the folder
// and every link to it share one mark), while any of its holds lasts; holds of one process share
// that lock, so only other copies count for others_hold.
class Hold {
public:
    // Of a data folder that exists (a cluster started in it). Taken in the turn in which the server
    // was started or adopted, so no copy finds the server unheld in between; fails with "{folder}
    // is not a folder" or with why the mark cannot be made or locked.
    static common::Result<Hold>
    take(const door::Setup& setup, const std::filesystem::path& data_dir, const Turn& turn);

    // Whether another copy of the program holds the same cluster now.
    [[nodiscard]] bool others_hold() const;

    struct Mark;

private:
    explicit Hold(std::shared_ptr<Mark> mark)
        : mark_(std::move(mark)) {}

    std::shared_ptr<Mark> mark_;
};

// Whether a running copy of the program holds the cluster of the data folder with this identity. A
// mark that is not a regular file (a link or a pipe put in its place) counts as held: a server is
// never stopped on a doubt.
[[nodiscard]] bool held_by_a_copy(const door::Setup& setup, dev_t device, ino_t inode);

// In the turn: when the process the socket's lock file names is a private server of the program's
// own (see Server) that no running copy holds, stops it and gives true, printing on standard error
// "stopped the packed Postgres that an ended copy of the program left running in {folder} (process
// {n})". Gives false, signalling nothing, for anything else: a server of another program or
// another data folder's (not on the program's socket, or provisioned by no one), one a copy holds,
// a process the lock file names that is no such server. A server that does not stop in time is
// said on standard error and gives false.
bool end_left_server(const door::Setup& setup, const Turn& turn);

// The start's sweep: when something answers on the socket, takes the turn and ends a server left
// behind (end_left_server). Gives whether it stopped one.
bool end_left_server_now(const door::Setup& setup);

} // namespace library::packed
