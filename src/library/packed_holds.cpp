#include "library/packed_holds.hpp"

#include "common/files.hpp"
#include "common/files_at.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace library::packed {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Hold::Mark {
    dev_t device = 0;
    ino_t inode = 0;
    // Holds the shared lock for as long as it is open.
    common::UniqueFd file;
};

namespace {

constexpr std::string_view turn_name = ".trezzolane-turn";
// A left server's shutdown ends the sessions it still serves (a restore's pg_restore among them)
// and writes its checkpoint.
constexpr std::chrono::seconds left_server_stop_limit{60};

std::string mark_name(dev_t device, ino_t inode) {
    return fmt::format(".trezzolane-held-{:x}-{:x}", device, inode);
}

// The socket folder, made when missing and kept private to the user, open to work in.
common::Result<common::UniqueFd> open_socket_folder(const door::Setup& setup, bool make) {
    const fs::path folder = door::packed_socket_dir(setup);
    if (make) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            return common::fail("creating {}: {}", folder.string(), error.message());
        }
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
        if (error) {
            return common::fail(error.message());
        }
    }
    common::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        return common::fail(common::errno_failure("opening " + folder.string(), errno));
    }
    return opened;
}

// The lock file `name` of the socket folder, made when missing. The folder is the user's own, so
// what else stands at the name (a link, a pipe, a folder, a file of another user) is removed, never
// followed or waited at, and the file is made again.
common::Result<common::UniqueFd>
open_lock_file(int folder, const std::string& name, const fs::path& shown, int flags) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        common::UniqueFd file = common::open_regular_file_at(folder, name, flags);
        if (file) {
            struct stat info {};

            if (::fstat(file.get(), &info) == 0 && info.st_uid == ::geteuid()) {
                return file;
            }
            file.reset();
            errno = EPERM;
        }
        if (errno == ENOENT) {
            file.reset(::openat(folder,
                                name.c_str(),
                                flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                0600));
            if (file) {
                return file;
            }
            if (errno != EEXIST) {
                return common::fail(common::errno_failure("making " + shown.string(), errno));
            }
            continue;
        }
        if (::unlinkat(folder, name.c_str(), 0) != 0 &&
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            const int cause = errno;
            return common::fail("{} is no file the program made, and it could not be removed: {}",
                                shown.string(),
                                common::errno_text(cause));
        }
    }
    return common::fail("{} was replaced again and again while it was made", shown.string());
}

// An OFD lock over the whole file: owned by the open file, so two opens in one process exclude
// each other as two processes do, and let go when the last descriptor of it closes.
bool lock_whole(int file, short kind) {
    struct flock request {};

    request.l_type = kind;
    request.l_whence = SEEK_SET;
    while (::fcntl(file, F_OFD_SETLK, &request) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Whether a lock of another open file lies on the file; a file that cannot be asked counts as
// locked.
bool locked_by_others(int file) {
    struct flock query {};

    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    return ::fcntl(file, F_OFD_GETLK, &query) != 0 || query.l_type != F_UNLCK;
}

std::mutex marks_mutex;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Hold::Mark>> marks;

} // namespace

common::Result<Turn> Turn::take(const door::Setup& setup) {
    TC_ASSIGN_OR_RETURN(const common::UniqueFd folder, open_socket_folder(setup, true));
    const fs::path shown = door::packed_socket_dir(setup) / turn_name;
    TC_ASSIGN_OR_RETURN(common::UniqueFd file,
                        open_lock_file(folder.get(), std::string(turn_name), shown, O_RDWR));
    const auto deadline = std::chrono::steady_clock::now() + turn_wait_limit;
    while (!lock_whole(file.get(), F_WRLCK)) {
        if (errno != EAGAIN && errno != EACCES) {
            return common::fail(common::errno_failure("locking " + shown.string(), errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return common::fail(
                "waiting for another copy of the program to start or stop the library's own "
                "database: it did not finish within {} minutes, so nothing was started; try again",
                turn_wait_limit.count());
        }
        std::this_thread::sleep_for(50ms);
    }
    return Turn(std::move(file));
}

common::Result<Hold>
Hold::take(const door::Setup& setup, const fs::path& data_dir, const Turn& /*turn*/) {
    struct stat info {};

    if (::stat(data_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return common::fail("{} is not a folder", data_dir.string());
    }
    const std::pair key{info.st_dev, info.st_ino};
    const std::lock_guard hold(marks_mutex);
    if (std::shared_ptr<Mark> shared = marks[key].lock()) {
        return Hold(std::move(shared));
    }
    std::erase_if(marks, [](const auto& entry) { return entry.second.expired(); });
    TC_ASSIGN_OR_RETURN(const common::UniqueFd folder, open_socket_folder(setup, true));
    const std::string name = mark_name(info.st_dev, info.st_ino);
    const fs::path shown = door::packed_socket_dir(setup) / name;
    TC_ASSIGN_OR_RETURN(common::UniqueFd file, open_lock_file(folder.get(), name, shown, O_RDONLY));
    // Nothing but a planted lock takes a mark exclusively; a shared lock is not kept from it.
    if (!lock_whole(file.get(), F_RDLCK)) {
        return common::fail(common::errno_failure("locking " + shown.string(), errno));
    }
    auto mark = std::make_shared<Mark>(
        Mark{.device = info.st_dev, .inode = info.st_ino, .file = std::move(file)});
    marks[key] = mark;
    return Hold(std::move(mark));
}

bool Hold::others_hold() const {
    return locked_by_others(mark_->file.get());
}

bool held_by_a_copy(const door::Setup& setup, dev_t device, ino_t inode) {
    auto folder = open_socket_folder(setup, false);
    if (!folder) {
        return true;
    }
    const common::UniqueFd file =
        common::open_regular_file_at(folder->get(), mark_name(device, inode), O_RDONLY);
    if (!file) {
        return errno != ENOENT;
    }
    return locked_by_others(file.get());
}

bool end_left_server(const door::Setup& setup, const Turn& /*turn*/) {
    const fs::path socket_dir = door::packed_socket_dir(setup);
    const auto text = common::read_file(
        socket_dir / fmt::format(".s.PGSQL.{}.lock", door::packed_port), common::record_file_limit);
    if (!text) {
        return false;
    }
    // The first line names the process that holds the socket; a single-user server (which holds
    // none) writes its id with a leading "-".
    const std::string_view first =
        common::trimmed(std::string_view(*text).substr(0, text->find('\n')));
    std::uint32_t pid = 0;
    const auto [end, failed] = std::from_chars(first.data(), first.data() + first.size(), pid);
    if (failed != std::errc() || end != first.data() + first.size()) {
        return false;
    }
    const std::optional<Server> server = see_server(socket_dir, pid);
    if (!server || !server->program_own() || held_by_a_copy(setup, server->device, server->inode)) {
        return false;
    }
    const std::string folder = common::repaired_utf8(server->data_dir.native());
    if (auto stopped = stop_server(*server, left_server_stop_limit); !stopped) {
        std::fprintf(stderr,
                     "library: stopping the packed Postgres left running in %s: %s\n",
                     folder.c_str(),
                     stopped.failure_text().c_str());
        return false;
    }
    std::fprintf(stderr,
                 "library: stopped the packed Postgres that an ended copy of the program left "
                 "running in %s (process %u)\n",
                 folder.c_str(),
                 pid);
    return true;
}

bool end_left_server_now(const door::Setup& setup) {
    const fs::path socket_file =
        door::packed_socket_dir(setup) / fmt::format(".s.PGSQL.{}", door::packed_port);
    if (!socket_answers(socket_file)) {
        return false;
    }
    auto turn = Turn::take(setup);
    if (!turn) {
        std::fprintf(stderr, "library: %s\n", turn.failure_text().c_str());
        return false;
    }
    return end_left_server(setup, *turn);
}

} // namespace library::packed
