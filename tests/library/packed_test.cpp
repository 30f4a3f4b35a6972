#include "common/child.hpp"
#include "common/unique_fd.hpp"
#include "door/door.hpp"
#include "library/credential.hpp"
#include "library/packed.hpp"
#include "library/packed_holds.hpp"
#include "support/memory_secret_store.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::packed::Cluster;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Processes (of this user) working in the data folder: a live server and its helpers.
int processes_in(const fs::path& data_dir) {
    int count = 0;
    const fs::path data = fs::canonical(data_dir);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const fs::path cwd = fs::canonical(entry.path() / "cwd", error);
        if (!error && cwd == data) {
            ++count;
        }
    }
    return count;
}

// A process the test started (a server, a copy), ended by end() or when the test ends, however it
// ends: through a pidfd opened while the process is the test's own unreaped child, so a process
// that takes its id later is never signalled.
class EndedAtExit {
public:
    explicit EndedAtExit(std::uint32_t pid, int signal = SIGINT)
        : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))
        , signal_(signal) {}

    EndedAtExit(const EndedAtExit&) = delete;
    EndedAtExit& operator=(const EndedAtExit&) = delete;

    ~EndedAtExit() { end(); }

    // Signals the process unless it ended, and waits up to 30 seconds for its end (reaping it).
    void end() {
        if (pidfd_ && ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal_, nullptr, 0) == 0) {
            pollfd watched{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
            ::poll(&watched, 1, 30'000);
        }
        if (pidfd_) {
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
        }
    }

private:
    common::UniqueFd pidfd_;
    int signal_;
};

// A folder's device and inode.
std::pair<dev_t, ino_t> identity_of(const fs::path& folder) {
    struct stat info {};

    EXPECT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    return {info.st_dev, info.st_ino};
}

void wait_for_no_process_in(const fs::path& data_dir) {
    for (int i = 0; i < 100 && processes_in(data_dir) > 0; ++i) {
        std::this_thread::sleep_for(100ms);
    }
}

// A packed library's surroundings: an application-support folder holding pg-run, a keyring in
// memory, and a program environment full of database variables that must never reach PostgreSQL.
class PackedTest : public testing::Test {
protected:
    void SetUp() override {
        auto found = library::packed::default_bin_dir(folder_.path() / "share");
        ASSERT_TRUE(fs::exists(found / "postgres")) << found;
        bin_ = found;
        setup_ = door::Setup{
            .real_app_support_dir = folder_.path() / "support",
            .environment = {{"PATH", "/usr/bin:/bin"},
                            {"HOME", folder_.path().string()},
                            {"PGHOST", "10.0.0.5"},
                            {"PGPORT", "1"},
                            {"PGUSER", "nobody"},
                            {"PGDATABASE", "nowhere"},
                            {"PGPASSWORD", "inherited"},
                            {"ART_DATABASE_URL", "postgres://10.0.0.5/x"}},
            .app_password = [this] { return credentials_.app_password(); },
        };
    }

    void TearDown() override {
        if (cluster_) {
            auto stopped = library::packed::stop(setup_, *cluster_);
            EXPECT_TRUE(stopped) << stopped.failure_text();
        }
    }

    fs::path data_dir() const { return folder_.path() / "lib" / "postgres"; }

    common::Result<door::pg::Connection> connect_as(const std::string& user,
                                                    const std::string& password,
                                                    const std::string& dbname = "postgres") {
        door::pg::ConnectParams params{.host = door::packed_socket_dir(setup_).string(),
                                       .port = door::packed_port,
                                       .user = user,
                                       .password = password,
                                       .dbname = dbname};
        auto connected = door::pg::Connection::connect(params);
        if (!connected) {
            return common::fail(std::move(connected).error());
        }
        return std::move(*connected);
    }

    support::TempFolder folder_;
    std::shared_ptr<support::MemorySecretStore> store_ =
        std::make_shared<support::MemorySecretStore>();
    library::credential::Credentials credentials_{store_};
    fs::path bin_;
    door::Setup setup_;
    std::optional<Cluster> cluster_;
};

TEST_F(PackedTest, StartsAdoptsRecoversAndStops) {
    auto started = library::packed::start(setup_, bin_, data_dir());
    ASSERT_TRUE(started) << started.failure_text();
    const library::packed::ClusterPlace first = started->place();
    cluster_ = std::move(*started);
    EXPECT_EQ(first.port, 25432);
    EXPECT_TRUE(library::packed::hba_is_ours(data_dir()));
    EXPECT_EQ(read_file(data_dir() / "pg_hba.conf").size(), 174u);
    EXPECT_EQ(fs::status(door::packed_socket_dir(setup_)).permissions() & fs::perms::all,
              fs::perms::owner_all);

    // The app's role logs in through the door, over the socket, by SCRAM.
    auto pool = door::open_for(setup_, "packed", "postgres");
    ASSERT_TRUE(pool) << pool.failure_text();
    {
        auto lease = pool->get();
        ASSERT_TRUE(lease) << lease.failure_text();
        auto rows = (*lease)->exec("SELECT current_user, rolsuper, rolcreatedb FROM pg_roles WHERE "
                                   "rolname = current_user");
        ASSERT_TRUE(rows) << rows.failure_text();
        EXPECT_EQ(rows->text(0, 0), "tc_app");
        EXPECT_EQ(rows->text(0, 1), "f");
        EXPECT_EQ(rows->text(0, 2), "t");
    }
    // Nobody else: not the superuser initdb made, not a wrong password, not over TCP.
    const std::string os_user = getpwuid(geteuid())->pw_name;
    for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
             {os_user, ""}, {os_user, "guess"}, {"tc_app", std::string(64, 'b')}}) {
        SCOPED_TRACE(user + "/" + password);
        EXPECT_FALSE(connect_as(user, password));
    }
    door::pg::ConnectParams tcp{.host = "127.0.0.1",
                                .port = 25432,
                                .user = "tc_app",
                                .password = *credentials_.app_password(),
                                .dbname = "postgres"};
    EXPECT_FALSE(door::pg::Connection::connect(tcp));

    // A second start adopts the running server, also when the folder is spelled another way.
    auto again = library::packed::start(setup_, bin_, data_dir());
    ASSERT_TRUE(again) << again.failure_text();
    EXPECT_EQ(again->pid(), first.pid);
    fs::create_directory_symlink(folder_.path() / "lib", folder_.path() / "alias");
    auto aliased =
        library::packed::start(setup_, bin_, folder_.path() / "alias" / "." / "postgres");
    ASSERT_TRUE(aliased) << aliased.failure_text();
    EXPECT_EQ(aliased->pid(), first.pid);
    EXPECT_TRUE(fs::exists(data_dir() / "postmaster.pid"));

    // pg_dump and pg_restore through the door round-trip a small database, although the program's
    // environment points every PG variable elsewhere.
    {
        auto lease = pool->get();
        ASSERT_TRUE(lease);
        ASSERT_TRUE((*lease)->exec("CREATE DATABASE source_db"));
        ASSERT_TRUE((*lease)->exec("CREATE DATABASE copy_db"));
    }
    auto source_pool = door::open_for(setup_, "packed", "source_db");
    ASSERT_TRUE(source_pool);
    {
        auto lease = source_pool->get();
        ASSERT_TRUE(lease) << lease.failure_text();
        ASSERT_TRUE((*lease)->exec_script("CREATE TABLE works (id int PRIMARY KEY, title text); "
                                          "INSERT INTO works SELECT g, 'Werk ' || g || E' \\t tab' "
                                          "FROM generate_series(1, 50) g"));
    }
    const fs::path dump = folder_.path() / "source.dump";
    auto dump_tool = door::pg_tool(setup_, bin_, "pg_dump", "packed", "source_db");
    ASSERT_TRUE(dump_tool) << dump_tool.failure_text();
    for (const auto& [name, value] : dump_tool->command.environment) {
        EXPECT_FALSE(door::env_name_forbidden(name) && name != "PGPASSFILE") << name;
    }
    dump_tool->command.args.insert(dump_tool->command.args.end(),
                                   {"-Fc", "-f", dump.string(), "source_db"});
    auto dumped = support::run(dump_tool->command);
    ASSERT_TRUE(dumped) << dumped.failure_text();
    ASSERT_EQ(dumped->status, 0) << dumped->output;
    auto restore_tool = door::pg_tool(setup_, bin_, "pg_restore", "packed", "copy_db");
    ASSERT_TRUE(restore_tool) << restore_tool.failure_text();
    restore_tool->command.args.insert(restore_tool->command.args.end(),
                                      {"-d", "copy_db", dump.string()});
    auto restored = support::run(restore_tool->command);
    ASSERT_TRUE(restored) << restored.failure_text();
    ASSERT_EQ(restored->status, 0) << restored->output;
    {
        auto copy_pool = door::open_for(setup_, "packed", "copy_db");
        ASSERT_TRUE(copy_pool);
        auto lease = copy_pool->get();
        ASSERT_TRUE(lease) << lease.failure_text();
        auto rows = (*lease)->exec("SELECT count(*), sum(id), max(title) FROM works");
        ASSERT_TRUE(rows) << rows.failure_text();
        EXPECT_EQ(rows->text(0, 0), "50");
        EXPECT_EQ(rows->text(0, 1), "1275");
        EXPECT_EQ(rows->text(0, 2), "Werk 9 \t tab");
    }

    // After kill -9 of the server the next start recovers.
    ASSERT_EQ(kill(static_cast<pid_t>(first.pid), SIGKILL), 0);
    while (library::packed::pid_alive(first.pid)) {
        std::this_thread::sleep_for(50ms);
    }
    wait_for_no_process_in(data_dir());
    auto recovered = library::packed::start(setup_, bin_, data_dir());
    ASSERT_TRUE(recovered) << recovered.failure_text();
    const library::packed::ClusterPlace second = recovered->place();
    cluster_ = std::move(*recovered);
    EXPECT_NE(second.pid, first.pid);
    {
        auto copy_pool = door::open_for(setup_, "packed", "copy_db");
        ASSERT_TRUE(copy_pool);
        auto lease = copy_pool->get();
        ASSERT_TRUE(lease) << lease.failure_text();
        EXPECT_TRUE((*lease)->exec("SELECT 1 FROM works"));
    }

    // Stopping leaves no process behind.
    auto stopped = library::packed::stop(setup_, *cluster_);
    ASSERT_TRUE(stopped) << stopped.failure_text();
    cluster_.reset();
    wait_for_no_process_in(data_dir());
    EXPECT_EQ(processes_in(data_dir()), 0);
    EXPECT_FALSE(library::packed::pid_alive(second.pid));
}

TEST_F(PackedTest, AReplacedPasswordIsProvisionedAgain) {
    // Left behind by a single-user server that ended: a lock naming a gone process and a socket
    // file nothing answers on. Both are cleared before the socket test.
    const fs::path socket_dir = door::packed_socket_dir(setup_);
    fs::create_directories(socket_dir);
    write_file(socket_dir / ".s.PGSQL.25432.lock", "-999999999\n");
    write_file(socket_dir / ".s.PGSQL.25432", "");
    auto started = library::packed::start(setup_, bin_, data_dir());
    ASSERT_TRUE(started) << started.failure_text();
    ASSERT_TRUE(library::packed::stop(setup_, *started));

    // A new process after the keyring item was deleted: a new password, which the server does not
    // know.
    store_->items.clear();
    library::credential::Credentials fresh(store_);
    setup_.app_password = [&fresh] {
        return fresh.app_password();
    };
    auto restarted = library::packed::start(setup_, bin_, data_dir());
    ASSERT_TRUE(restarted) << restarted.failure_text();
    cluster_ = std::move(*restarted);
    auto pool = door::open_for(setup_, "packed", "postgres");
    ASSERT_TRUE(pool);
    auto lease = pool->get();
    EXPECT_TRUE(lease) << lease.failure_text();
}

TEST_F(PackedTest, RefusesASocketHeldByAnotherProgram) {
    const fs::path socket_dir = door::packed_socket_dir(setup_);
    fs::create_directories(socket_dir);
    const fs::path socket_file = socket_dir / ".s.PGSQL.25432";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_file.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    // A lock file naming a process that is gone does not free a socket something still answers on.
    write_file(socket_dir / ".s.PGSQL.25432.lock", "-999999999\n");

    auto started = library::packed::start(setup_, bin_, data_dir());
    close(fd);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.failure_text(),
              "another program is already using this tool's own database socket (port 25432); "
              "close that program, "
              "or choose \"the database already on this computer\" in Settings");
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_TRUE(fs::exists(socket_dir / ".s.PGSQL.25432.lock"));
}

// A copy of the program killed while its private server ran (a restore's into a new folder, say)
// leaves that server holding the socket with no one to stop it. The next start, or the next opening
// that meets it, recognises it as the program's own, sees that no running copy holds it, stops it
// and goes on; one that a running copy holds stays, and so does the socket-in-use message.
TEST_F(PackedTest, AServerNoRunningCopyHoldsIsStoppedAndTheOpeningGoesOn) {
    const fs::path left_data = folder_.path() / "half-made" / "postgres";
    auto left = library::packed::start(setup_, bin_, left_data);
    ASSERT_TRUE(left) << left.failure_text();
    const std::uint32_t left_pid = left->pid();
    const EndedAtExit left_ends(left_pid);

    // Held by another copy, here a process that took the hold and waits: never stopped.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t copy = ::fork();
    if (copy == 0) {
        ::close(ready[0]);
        std::optional<library::packed::Hold> hold;
        if (auto turn = library::packed::Turn::take(setup_)) {
            if (auto taken = library::packed::Hold::take(setup_, left_data, *turn)) {
                hold.emplace(std::move(*taken));
            }
        }
        const char byte = hold ? 'h' : 'x';
        static_cast<void>(::write(ready[1], &byte, 1));
        ::pause();
        ::_exit(0);
    }
    EndedAtExit copy_ends(static_cast<std::uint32_t>(copy), SIGKILL);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'h');
    const auto [device, inode] = identity_of(left_data);
    EXPECT_TRUE(library::packed::held_by_a_copy(setup_, device, inode));
    auto refused = library::packed::start(setup_, bin_, data_dir());
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.failure_text(),
        "another program is already using this tool's own database socket (port 25432); "
        "close that program, or choose \"the database already on this computer\" in Settings");
    EXPECT_TRUE(library::packed::pid_alive(left_pid));
    EXPECT_FALSE(library::packed::end_left_server_now(setup_));
    EXPECT_TRUE(library::packed::pid_alive(left_pid));

    // The copy is killed: the kernel lets its hold go, and the next opening stops the server.
    copy_ends.end();
    testing::internal::CaptureStderr();
    auto started = library::packed::start(setup_, bin_, data_dir());
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.failure_text();
    cluster_ = std::move(*started);
    EXPECT_FALSE(library::packed::pid_alive(left_pid));
    EXPECT_EQ(processes_in(left_data), 0);
    EXPECT_NE(said.find("stopped the packed Postgres that an ended copy of the program left "
                        "running in " +
                        fs::canonical(left_data).string()),
              std::string::npos)
        << said;

    // The start's own sweep does the same whatever library opens next.
    ASSERT_TRUE(library::packed::stop(setup_, *cluster_));
    cluster_.reset();
    auto again = library::packed::start(setup_, bin_, left_data);
    ASSERT_TRUE(again) << again.failure_text();
    const EndedAtExit again_ends(again->pid());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(library::packed::end_left_server_now(setup_));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(library::packed::pid_alive(again->pid()));
    EXPECT_FALSE(library::packed::end_left_server_now(setup_));
}

// What another program or a user can plant makes the program stop or signal nothing that is not a
// private server of its own: a lock file of the socket naming another process, a postmaster.pid
// naming another process, a data folder that is a link to another cluster, a server on the
// program's socket that the program never provisioned, and a mark or the turn's file replaced by a
// pipe or a link.
TEST_F(PackedTest, NothingPlantedMakesTheProgramStopWhatIsNotItsOwn) {
    const fs::path socket_dir = door::packed_socket_dir(setup_);
    fs::create_directories(socket_dir);
    fs::permissions(socket_dir, fs::perms::owner_all);
    const fs::path lock_file = socket_dir / ".s.PGSQL.25432.lock";
    const std::string in_use =
        "another program is already using this tool's own database socket (port 25432); close "
        "that program, or choose \"the database already on this computer\" in Settings";

    // Processes that must live through it all: another program, and a server of another data folder
    // that listens in another socket folder (another user's application-support folder, say).
    auto victim = common::Child::spawn(
        common::SpawnOptions{.program = "/bin/sleep", .arguments = {"600"}, .environment = {}});
    ASSERT_TRUE(victim) << victim.failure_text();
    door::Setup elsewhere = setup_;
    elsewhere.real_app_support_dir = folder_.path() / "elsewhere";
    auto other = library::packed::start(elsewhere, bin_, folder_.path() / "other" / "postgres");
    ASSERT_TRUE(other) << other.failure_text();
    const EndedAtExit other_ends(other->pid());
    const auto alive = [&] {
        return !victim->try_wait().value_or(std::nullopt) &&
               library::packed::pid_alive(other->pid());
    };

    // Something that is no server holds the socket; the lock file names the other processes.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_file = (socket_dir / ".s.PGSQL.25432").string();
    std::strcpy(address.sun_path, socket_file.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    for (const std::uint32_t named :
         {static_cast<std::uint32_t>(victim->pid()), other->pid(), std::uint32_t{1}}) {
        SCOPED_TRACE(named);
        write_file(lock_file,
                   fmt::format("{}\n{}\n1700000000\n25432\n{}\n",
                               named,
                               other->data_dir().string(),
                               socket_dir.string()));
        auto refused = library::packed::start(setup_, bin_, data_dir());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.failure_text(), in_use);
        EXPECT_TRUE(alive());
    }
    close(listener);
    fs::remove(socket_file);
    fs::remove(lock_file);

    // A postmaster.pid planted in the library's data folder names another process: neither the
    // start nor a stop signals it.
    auto started = library::packed::start(setup_, bin_, data_dir());
    ASSERT_TRUE(started) << started.failure_text();
    const EndedAtExit started_ends(started->pid());
    const std::string genuine = read_file(data_dir() / "postmaster.pid");
    for (const std::uint32_t named : {static_cast<std::uint32_t>(victim->pid()), other->pid()}) {
        SCOPED_TRACE(named);
        write_file(data_dir() / "postmaster.pid",
                   fmt::format("{}\n{}\n1700000000\n25432\n{}\n",
                               named,
                               data_dir().string(),
                               socket_dir.string()));
        EXPECT_FALSE(library::packed::stop(setup_, *started));
        EXPECT_TRUE(alive());
        EXPECT_TRUE(library::packed::pid_alive(started->pid()));
    }
    write_file(data_dir() / "postmaster.pid", genuine);
    ASSERT_TRUE(library::packed::stop(setup_, *started));
    write_file(data_dir() / "postmaster.pid",
               fmt::format("{}\n{}\n1700000000\n25432\n{}\n",
                           other->pid(),
                           data_dir().string(),
                           socket_dir.string()));
    auto restarted = library::packed::start(setup_, bin_, data_dir());
    ASSERT_TRUE(restarted) << restarted.failure_text();
    EXPECT_TRUE(alive());
    ASSERT_TRUE(library::packed::stop(setup_, *restarted));

    // A cluster the program never provisioned: served in another socket folder and reached
    // through a link put in place of a library's data folder, or served on the program's socket.
    const fs::path foreign = folder_.path() / "foreign";
    fs::create_directories(foreign);
    ASSERT_TRUE(library::packed::init_cluster(setup_, bin_, foreign));
    const std::string foreign_hba = read_file(foreign / "pg_hba.conf");
    const fs::path foreign_sockets = folder_.path() / "foreign-sockets";
    fs::create_directories(foreign_sockets);
    auto served = library::packed::spawn_postmaster(
        setup_, bin_, foreign, door::packed_port, foreign_sockets);
    ASSERT_TRUE(served) << served.failure_text();
    EndedAtExit served_ends(*served);
    const auto foreign_up = [&] {
        return fs::exists(foreign / "postmaster.pid") &&
               read_file(foreign / "postmaster.pid").find("ready") != std::string::npos;
    };
    for (int i = 0; i < 300 && !foreign_up(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(foreign_up());
    const fs::path linked = folder_.path() / "linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(foreign, linked / "postgres");
    auto through_link = library::packed::start(setup_, bin_, linked / "postgres");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.failure_text(),
              fmt::format("the library's database folder {} is in use by a database server this "
                          "program did not start (process {}); stop that server, then open the "
                          "library again",
                          (linked / "postgres").string(),
                          *served));
    EXPECT_TRUE(library::packed::pid_alive(*served));
    EXPECT_EQ(read_file(foreign / "pg_hba.conf"), foreign_hba);
    served_ends.end();
    wait_for_no_process_in(foreign);
    auto on_our_socket =
        library::packed::spawn_postmaster(setup_, bin_, foreign, door::packed_port, socket_dir);
    ASSERT_TRUE(on_our_socket) << on_our_socket.failure_text();
    EndedAtExit on_our_socket_ends(*on_our_socket);
    for (int i = 0; i < 300 && !library::packed::socket_answers(socket_file); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    auto beside_foreign = library::packed::start(setup_, bin_, data_dir());
    ASSERT_FALSE(beside_foreign);
    EXPECT_EQ(beside_foreign.failure_text(), in_use);
    EXPECT_FALSE(library::packed::end_left_server_now(setup_));
    EXPECT_TRUE(library::packed::pid_alive(*on_our_socket));
    on_our_socket_ends.end();
    wait_for_no_process_in(foreign);

    // A server the program left, whose mark is replaced by a pipe or a link: a mark that is no file
    // counts as held, and nothing waits at the pipe or writes through the link; the turn's file
    // replaced so is made again. The other data folder is opened meanwhile.
    const fs::path other_data = other->data_dir();
    ASSERT_TRUE(library::packed::stop(elsewhere, *other));
    auto left = library::packed::start(setup_, bin_, data_dir());
    ASSERT_TRUE(left) << left.failure_text();
    const EndedAtExit left_ends(left->pid());
    const auto [device, inode] = identity_of(data_dir());
    const fs::path mark = socket_dir / fmt::format(".trezzolane-held-{:x}-{:x}", device, inode);
    const fs::path kept = folder_.path() / "kept";
    write_file(kept, "kept");
    fs::remove(socket_dir / ".trezzolane-turn");
    fs::create_symlink(kept, socket_dir / ".trezzolane-turn");
    ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
    auto behind_pipe = library::packed::start(setup_, bin_, other_data);
    ASSERT_FALSE(behind_pipe);
    EXPECT_EQ(behind_pipe.failure_text(), in_use);
    fs::remove(mark);
    fs::create_symlink(kept, mark);
    auto behind_link = library::packed::start(setup_, bin_, other_data);
    ASSERT_FALSE(behind_link);
    EXPECT_EQ(behind_link.failure_text(), in_use);
    EXPECT_TRUE(library::packed::pid_alive(left->pid()));
    EXPECT_EQ(read_file(kept), "kept");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(socket_dir / ".trezzolane-turn")));
    fs::remove(mark);
    testing::internal::CaptureStderr();
    auto after = library::packed::start(setup_, bin_, other_data);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(after) << after.failure_text();
    cluster_ = std::move(*after);
    EXPECT_FALSE(library::packed::pid_alive(left->pid()));
    EXPECT_FALSE(victim->try_wait().value_or(std::nullopt));
}

TEST_F(PackedTest, ProvisioningHandsOverLibraryDatabasesOnly) {
    fs::create_directories(data_dir());
    auto initialised = library::packed::init_cluster(setup_, bin_, data_dir());
    ASSERT_TRUE(initialised) << initialised.failure_text();
    for (const auto& entry : fs::directory_iterator(data_dir().parent_path())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".initdb-pw-", 0), std::string::npos);
    }

    const std::string password = *credentials_.app_password();
    ASSERT_TRUE(library::packed::single_user(
        setup_, bin_, data_dir(), "postgres", "CREATE DATABASE lib_one", password));
    ASSERT_TRUE(library::packed::single_user(
        setup_, bin_, data_dir(), "postgres", "CREATE DATABASE \"BadName\"", password));
    ASSERT_TRUE(library::packed::single_user(
        setup_,
        bin_,
        data_dir(),
        "lib_one",
        "CREATE SCHEMA app; CREATE TABLE app.t (id int GENERATED ALWAYS AS IDENTITY, v text); "
        "CREATE VIEW app.v AS SELECT * FROM app.t; CREATE TYPE app.mood AS ENUM ('a', 'b'); "
        "CREATE FUNCTION app.f(x int) RETURNS int LANGUAGE sql AS 'SELECT x'",
        password));

    // Refused before any program runs.
    for (const std::string& bad : {password.substr(1), std::string(63, 'a') + "g"}) {
        auto refused = library::packed::provision(setup_, bin_, data_dir(), bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.failure_text(), "the app role's password is not one this app made");
    }

    // Not ours by one extra line feed: kept once as the earlier file.
    const std::string almost = std::string(library::packed::fixed_hba) + "\n";
    write_file(data_dir() / "pg_hba.conf", almost);
    ASSERT_FALSE(library::packed::hba_is_ours(data_dir()));
    auto provisioned = library::packed::provision(setup_, bin_, data_dir(), password);
    ASSERT_TRUE(provisioned) << provisioned.failure_text();
    EXPECT_TRUE(library::packed::hba_is_ours(data_dir()));
    EXPECT_EQ(read_file(data_dir() / "pg_hba.conf.before-r027"), almost);
    write_file(data_dir() / "pg_hba.conf", "local all all trust\n");
    ASSERT_TRUE(library::packed::provision(setup_, bin_, data_dir(), password));
    EXPECT_EQ(read_file(data_dir() / "pg_hba.conf.before-r027"), almost);

    auto owners = library::packed::single_user(
        setup_,
        bin_,
        data_dir(),
        "lib_one",
        "SELECT string_agg(d.datname || '=' || d.datdba::regrole::text, ',' ORDER BY d.datname) AS "
        "dbs, "
        "(SELECT string_agg(c.relname || '=' || c.relowner::regrole::text, ',' ORDER BY c.relname) "
        "   FROM pg_class c WHERE c.relnamespace = 'app'::regnamespace) AS rels, "
        "(SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = 'app') AS schema_owner, "
        "(SELECT typowner::regrole::text FROM pg_type WHERE typname = 'mood') AS type_owner, "
        "(SELECT proowner::regrole::text FROM pg_proc WHERE proname = 'f') AS routine_owner, "
        "(SELECT rolpassword LIKE 'SCRAM-SHA-256$4096:%' FROM pg_authid WHERE rolname = 'tc_app') "
        "AS scram "
        "FROM pg_database d WHERE d.datname IN ('lib_one', 'BadName', 'postgres')",
        password);
    ASSERT_TRUE(owners) << owners.failure_text();
    const std::string os_user = getpwuid(geteuid())->pw_name;
    EXPECT_NE(
        owners->find("dbs = \"BadName=" + os_user + ",lib_one=tc_app,postgres=" + os_user + "\""),
        std::string::npos)
        << *owners;
    // The identity sequence follows its table; everything else is the role's own.
    EXPECT_NE(owners->find("rels = \"t=tc_app,t_id_seq=tc_app,v=tc_app\""), std::string::npos)
        << *owners;
    EXPECT_NE(owners->find("schema_owner = \"tc_app\""), std::string::npos) << *owners;
    EXPECT_NE(owners->find("type_owner = \"tc_app\""), std::string::npos) << *owners;
    EXPECT_NE(owners->find("routine_owner = \"tc_app\""), std::string::npos) << *owners;
    EXPECT_NE(owners->find("scram = \"t\""), std::string::npos) << *owners;
}

TEST_F(PackedTest, FailuresOfTheSetupPrograms) {
    const std::string password = *credentials_.app_password();
    // initdb on a folder that is not empty: its name and output, and no password file left.
    fs::create_directories(data_dir());
    write_file(data_dir() / "stray", "x");
    auto initialised = library::packed::init_cluster(setup_, bin_, data_dir());
    ASSERT_FALSE(initialised);
    EXPECT_EQ(initialised.failure_text().rfind("initdb failed: ", 0), 0u)
        << initialised.failure_text();
    EXPECT_NE(initialised.failure_text().find("exists but is not empty"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(data_dir().parent_path())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".initdb-pw-", 0), std::string::npos);
    }
    fs::remove(data_dir() / "stray");
    ASSERT_TRUE(library::packed::init_cluster(setup_, bin_, data_dir()));

    // An ERROR in a single-user run fails it, and the password never shows.
    auto failed = library::packed::single_user(
        setup_, bin_, data_dir(), "postgres", "SELECT '" + password + "'::int", password);
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.failure_text().rfind("setting up the library database's login (postgres): ", 0), 0u);
    EXPECT_NE(failed.failure_text().find("ERROR:"), std::string::npos);
    EXPECT_NE(failed.failure_text().find("********"), std::string::npos);
    EXPECT_EQ(failed.failure_text().find(password), std::string::npos);

    auto missing = library::packed::run_bin(setup_, folder_.path(), "pg_ctl", {"--version"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.failure_text(), "pg_ctl: No such file or directory");
}

// Nothing of this program reaches the server or leaks the password: a descriptor opened without
// close-on-exec stays out of the server, and a link planted where the password file once had a
// foreseeable name is not followed.
TEST_F(PackedTest, TheServerAndThePasswordFileTakeNothingOfTheProgram) {
    fs::create_directories(data_dir().parent_path());
    const fs::path victim = folder_.path() / "victim";
    write_file(victim, "kept");
    const fs::path planted = data_dir().parent_path() / (".initdb-pw-" + std::to_string(getpid()));
    fs::create_symlink(victim, planted);
    ASSERT_TRUE(library::packed::init_cluster(setup_, bin_, data_dir()));
    EXPECT_EQ(read_file(victim), "kept");
    EXPECT_TRUE(fs::is_symlink(planted));
    for (const auto& entry : fs::directory_iterator(data_dir().parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind(".initdb-pw-", 0) == std::string::npos || entry.path() == planted)
            << name;
    }

    const fs::path marker = folder_.path() / "inherited";
    write_file(marker, "");
    const int inherited = ::open(marker.c_str(), O_RDONLY); // without O_CLOEXEC on purpose
    ASSERT_GE(inherited, 0);
    const fs::path socket_dir = door::packed_socket_dir(setup_);
    fs::create_directories(socket_dir);
    auto pid =
        library::packed::spawn_postmaster(setup_, bin_, data_dir(), door::packed_port, socket_dir);
    ::close(inherited);
    ASSERT_TRUE(pid) << pid.failure_text();
    std::vector<std::string> open_files;
    std::error_code listing;
    for (const auto& entry :
         fs::directory_iterator(fs::path("/proc") / std::to_string(*pid) / "fd", listing)) {
        std::error_code error;
        open_files.push_back(fs::read_symlink(entry.path(), error).string());
    }
    ::kill(static_cast<pid_t>(*pid), SIGINT);
    int status = 0;
    ::waitpid(static_cast<pid_t>(*pid), &status, 0);
    EXPECT_FALSE(open_files.empty());
    EXPECT_EQ(std::count(open_files.begin(), open_files.end(), marker.string()), 0)
        << open_files.size();
}

TEST(Packed, ReadsPostmasterPidFiles) {
    support::TempFolder folder;

    struct Case {
        std::string text;
        std::optional<std::pair<std::uint32_t, std::uint16_t>> expected;
    };

    const std::vector<Case> cases{
        {"4242\n/data\n1700000000\n25432\n/sock\nlocalhost\n",
         std::make_pair(4242u, std::uint16_t{25432})},
        {"+17\r\n/data\r\n1\r\n 5432 \r\n", std::make_pair(17u, std::uint16_t{5432})},
        {"4242\n/data\n1700000000\n", std::nullopt},
        {"abc\n/data\n1\n25432\n", std::nullopt},
        {"4242\n/data\n1\n70000\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(folder.path() / "postmaster.pid", c.text);
        EXPECT_EQ(library::packed::postmaster_pid_port(folder.path()), c.expected);
    }
    fs::remove(folder.path() / "postmaster.pid");
    EXPECT_EQ(library::packed::postmaster_pid_port(folder.path()), std::nullopt);
    // Our own process is alive but is no postgres server of that folder.
    EXPECT_TRUE(library::packed::pid_alive(static_cast<std::uint32_t>(getpid())));
    EXPECT_FALSE(
        library::packed::postmaster_is_ours(folder.path(), static_cast<std::uint32_t>(getpid())));
    EXPECT_FALSE(library::packed::pid_alive(0));
}

TEST(Packed, MemorySettings) {
    using Settings = std::vector<std::pair<std::string, std::string>>;
    const std::uint64_t gib = 1ULL << 30;
    EXPECT_EQ(library::packed::settings_for_ram(0), Settings{});
    EXPECT_EQ(library::packed::settings_for_ram(2 * gib), (Settings{{"shared_buffers", "128MB"}}));
    EXPECT_EQ(library::packed::settings_for_ram(4 * gib), (Settings{{"shared_buffers", "256MB"}}));
    EXPECT_EQ(library::packed::settings_for_ram(8 * gib),
              (Settings{{"shared_buffers", "512MB"},
                        {"max_wal_size", "4GB"},
                        {"maintenance_work_mem", "512MB"}}));
    EXPECT_EQ(library::packed::settings_for_ram(64 * gib),
              (Settings{{"shared_buffers", "2048MB"},
                        {"max_wal_size", "4GB"},
                        {"maintenance_work_mem", "512MB"}}));
}

} // namespace
