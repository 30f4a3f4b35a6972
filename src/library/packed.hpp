#pragma once

// The private PostgreSQL cluster of a packed library: found programs, set up once (initdb, the
// login role tc_app, a fixed pg_hba.conf), started listening only on a Unix socket in the socket
// folder on port 25432, probed through the door, and stopped. Every operation blocks its thread
// while child processes run; the library engine calls them one at a time.

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "door/door.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace library::packed {

// Where a private cluster runs: its data folder, its programs, the server's process and port.
struct ClusterPlace {
    std::filesystem::path data_dir;
    std::filesystem::path bin_dir;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;

    bool operator==(const ClusterPlace&) const = default;
};

// A running private cluster, held by one owner at a time: moving it leaves the source empty.
// Dropping it leaves the server running; whoever started it stops it with stop() (the library
// engine does when it closes, and leaves a server running after its own end for the next start to
// adopt).
class Cluster {
public:
    explicit Cluster(ClusterPlace place)
        : place_(std::move(place)) {}

    Cluster(Cluster&& other) noexcept
        : place_(std::exchange(other.place_, ClusterPlace{})) {}

    Cluster& operator=(Cluster&& other) noexcept {
        place_ = std::exchange(other.place_, ClusterPlace{});
        return *this;
    }

    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;
    ~Cluster() = default;

    [[nodiscard]] const ClusterPlace& place() const { return place_; }

    [[nodiscard]] const std::filesystem::path& data_dir() const { return place_.data_dir; }

    [[nodiscard]] const std::filesystem::path& bin_dir() const { return place_.bin_dir; }

    [[nodiscard]] std::uint32_t pid() const { return place_.pid; }

    [[nodiscard]] std::uint16_t port() const { return place_.port; }

private:
    ClusterPlace place_;
};

enum class Probe {
    ready,
    login_refused,
    no_answer
};

// The fixed authentication file: Unix-socket logins only, every one by SCRAM-SHA-256.
extern const std::string_view fixed_hba;

class Turn;

// Ensures the data folder's server runs and tc_app can log in: adopts our running server, clears
// a stale postmaster.pid or socket, stops a server of the program's own that holds the socket and
// that no running copy of the program holds (what an ended copy left, see packed_holds.hpp),
// initialises and provisions as needed, starts the server and waits up to 60 seconds for it.
// Refuses to run as root. Runs in the copies' turn: the first form takes it for the call.
common::Result<Cluster> start(const door::Setup& setup,
                              const std::filesystem::path& bin_dir,
                              const std::filesystem::path& data_dir);
common::Result<Cluster> start(const door::Setup& setup,
                              const std::filesystem::path& bin_dir,
                              const std::filesystem::path& data_dir,
                              const Turn& turn);
// Fast shutdown of the cluster's server, told through its process's pidfd once the process is seen
// to be the server working in the cluster's data folder (a postmaster.pid says nothing here, so a
// planted one names nothing that is signalled); waits up to 75 seconds for it to end. Fails when no
// such server runs ("no packed Postgres runs in {folder} as process {n}") or when it does not end.
common::Result<void> stop(const door::Setup& setup, const Cluster& cluster);

// A live PostgreSQL postmaster of this user, as /proc tells it: its program is postgres, its
// folder's postmaster.pid names it, and the facts were read while the pidfd named it.
struct Server {
    std::uint32_t pid = 0;
    // Signals go through it, so they reach this process alone, whatever its id names later.
    common::UniqueFd pidfd;
    // Where it works, as the system names the folder, and that folder's identity.
    std::filesystem::path data_dir;
    dev_t device = 0;
    ino_t inode = 0;
    // Started on the program's socket folder and port.
    bool private_socket = false;
    // Its data folder's pg_hba.conf is the fixed text.
    bool provisioned = false;

    // A private server of the program: only the program starts servers in its socket folder, and
    // only the program provisions a data folder with the fixed pg_hba.conf.
    [[nodiscard]] bool program_own() const { return private_socket && provisioned; }

    // Whether it works in this folder (the same folder, however it is spelled or linked to).
    [[nodiscard]] bool works_in(const std::filesystem::path& folder) const;
};

// The process as a server, or none when it is not a live postmaster of this user (gone, a zombie,
// another program, another user's, a server's helper process).
std::optional<Server> see_server(const std::filesystem::path& socket_dir, std::uint32_t pid);
// Fast shutdown (SIGINT) through the pidfd, then waits up to `limit` for the process to end; fails
// with "the packed Postgres (process {n}) did not stop within {s} seconds".
common::Result<void> stop_server(const Server& server, std::chrono::milliseconds limit);

// Lines 1 and 4 of postmaster.pid: (process id, port), or none.
std::optional<std::pair<std::uint32_t, std::uint16_t>>
postmaster_pid_port(const std::filesystem::path& data_dir);
// Whether the live process is a postgres server of this user working in this data folder (its
// working folder compared by identity, so a different spelling of the same folder still counts)
// and named by the postmaster.pid there.
bool postmaster_is_ours(const std::filesystem::path& data_dir, std::uint32_t pid);
// Whether a server answers on the Unix socket file (a connection is made and closed at once).
bool socket_answers(const std::filesystem::path& socket_file);
// Alive and not a zombie; reaps the process when it is our own ended child.
bool pid_alive(std::uint32_t pid);
// One login through the door's packed target and "SELECT 1", within about 2 seconds.
Probe door_packed_probe(const door::Setup& setup);
// Starts postgres on its own, its output in server.log; gives its process id without waiting.
common::Result<std::uint32_t> spawn_postmaster(const door::Setup& setup,
                                               const std::filesystem::path& bin_dir,
                                               const std::filesystem::path& data_dir,
                                               std::uint16_t port,
                                               const std::filesystem::path& socket_dir);
// Server memory settings for a machine with this much memory (0: unknown, no settings).
std::vector<std::pair<std::string, std::string>> settings_for_ram(std::uint64_t memory_bytes);
// The highest /usr/lib/postgresql/<major>/bin (major 15 or newer) holding postgres, else the
// copy shipped under <share folder>/packed/postgresql/<version>/bin, else Debian's 15.
std::filesystem::path default_bin_dir(const std::filesystem::path& share_folder);
std::optional<std::filesystem::path> bundled_bin_dir(const std::filesystem::path& share_folder);

// A PostgreSQL program run to its end with LC_ALL=C and a scrubbed environment; gives standard
// output followed by standard error. Fails with "{program}: {cause}" when it cannot start and
// "{program} failed: {output}" when it exits with failure.
common::Result<std::string> run_bin(const door::Setup& setup,
                                    const std::filesystem::path& bin_dir,
                                    std::string_view program,
                                    const std::vector<std::string>& args);
// SQL fed to a single-user server of the (stopped) data folder; the output comes back with every
// occurrence of the password replaced by "********", and an "ERROR:" or "FATAL:" in it is a
// failure.
common::Result<std::string> single_user(const door::Setup& setup,
                                        const std::filesystem::path& bin_dir,
                                        const std::filesystem::path& data_dir,
                                        std::string_view database,
                                        std::string_view sql,
                                        std::string_view password);
// initdb under a throw-away superuser password that nothing keeps.
common::Result<void> init_cluster(const door::Setup& setup,
                                  const std::filesystem::path& bin_dir,
                                  const std::filesystem::path& data_dir);
// Creates or repairs tc_app with this password (64 hexadecimal characters), gives it every
// library database and the objects in them, and installs the fixed pg_hba.conf. The server must
// be stopped.
common::Result<void> provision(const door::Setup& setup,
                               const std::filesystem::path& bin_dir,
                               const std::filesystem::path& data_dir,
                               std::string_view password);
// Whether pg_hba.conf is byte for byte the fixed text.
bool hba_is_ours(const std::filesystem::path& data_dir);
// The SCRAM-SHA-256 verifier of a password, as the server stores it, so the password itself never
// reaches the server in a statement.
common::Result<std::string> scram_verifier(std::string_view password);

} // namespace library::packed
