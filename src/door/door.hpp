#pragma once

// The connection door: the only road from the program to a PostgreSQL database and the only place
// that prepares the database tools. Callers name a target ("local" or "packed") and a database
// NAME; nothing here accepts an address. Every configuration is tested against an allow-list of
// hosts before it is used.

#include "common/environment.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "door/pg.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace door {

inline constexpr std::uint16_t packed_port = 25432;
inline constexpr std::string_view packed_user = "tc_app";
inline constexpr std::string_view refusal_prefix = "REFUSING TO CONNECT: ";

// What the door needs from the program, fixed at start-up and passed in rather than read from
// process-wide state.
struct Setup {
    // The real per-user application-support folder (never the one TREZZOLANE_APP_SUPPORT names);
    // the private server's socket lies in its folder "pg-run".
    std::filesystem::path real_app_support_dir;
    // The program's own environment as captured at start: the base of every child's environment.
    common::Environment::Variables environment;
    // The app role's password (library::credential::app_password); asked only for the packed
    // target.
    std::function<common::Result<std::string>()> app_password;
};

// The two servers a library can live on: the user's own server beside the program, and the private
// one the program runs itself.
enum class Target {
    local,
    packed
};

using pg::Ownership;

// The maintenance database and the templates: never a library's, so a connection to one is foreign
// whatever its caller names.
[[nodiscard]] bool never_owned(std::string_view database);

// "local" or "packed": the name settings, the shared state and the page hold.
[[nodiscard]] std::string_view target_name(Target target);
// The target of that name, or none.
[[nodiscard]] std::optional<Target> target_named(std::string_view name);

struct KnownTarget {
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    bool packed = false;

    bool operator==(const KnownTarget&) const = default;
};

// The target table, in its order: local, packed.
const std::vector<KnownTarget>& known_targets();
std::optional<KnownTarget> known_target(std::string_view name);
// The private server's socket folder: <real app support>/pg-run.
std::filesystem::path packed_socket_dir(const Setup& setup);

// A target or database NAME: non-empty, only a-z, 0-9 and _.
bool name_ok(std::string_view name);
// Whether a variable must not reach a PostgreSQL program: its upper-case name holds DATABASE,
// NEON, POSTGRES, PG or URL.
bool env_name_forbidden(std::string_view name);

struct ClientHost {
    enum class Kind {
        host_name,
        socket_folder
    };
    Kind kind = Kind::host_name;
    std::string text;

    bool operator==(const ClientHost&) const = default;
};

// A client configuration as the door builds it; unset members keep libpq's defaults.
struct ClientConfig {
    std::vector<ClientHost> hosts;
    std::vector<std::string> host_addresses;
    std::uint16_t port = 0;
    std::optional<std::string> user = std::nullopt;
    std::optional<std::string> password = std::nullopt;
    std::string dbname;
    Ownership ownership = Ownership::own;

    bool operator==(const ClientConfig&) const = default;
};

struct BuiltConfig {
    ClientConfig config;
    KnownTarget target;
};

// Fails with "REFUSING TO CONNECT: ..." for a bad name, an unknown target or a refused
// configuration, and with the credential store's own text when the packed password cannot be had.
// The caller names whose database it is (foreign for any the program did not make as a library's;
// see never_owned).
common::Result<BuiltConfig> build_config(const Setup& setup,
                                         std::string_view target,
                                         std::string_view database,
                                         Ownership ownership = Ownership::own);
common::Result<BuiltConfig> build_config(const Setup& setup,
                                         Target target,
                                         std::string_view database,
                                         Ownership ownership = Ownership::own);
// Refuses (with the prefix) a configuration that names no host, a socket folder other than the
// packed one, or a host or address other than localhost, 127.0.0.1 and ::1.
common::Result<void> check_config(const Setup& setup, const ClientConfig& config);
// The libpq parameters of a checked configuration (its first host).
pg::ConnectParams connect_params(const ClientConfig& config);

class Pool;

// What the connections one thread leases from one pool go through while a command bounds them
// (LeaseRulesHeld): a command that writes the library's tables holds every session it takes, in
// whatever code of the program takes it, to the bound counted from when it was asked.
struct LeaseRules {
    // No connection is waited for past this moment, except `least_wait` by a lease asked for
    // after it (it may need no lock another session holds).
    std::chrono::steady_clock::time_point give_up;
    std::chrono::milliseconds least_wait{100};
    // Asked with each connection of the pool's main part the thread leases while it holds none of
    // the part for waits (Pool::get_for_waiting): true sends the lease there instead, the
    // connection going back first, so that statements that will wait for another session's lock
    // never take the connections the other commands need. Unset, every lease stays in the main
    // part.
    std::function<common::Result<bool>(pg::Connection&)> must_wait = {};
    // Run on each leased connection before its caller gets it (a failure gives it back and is the
    // lease's), and `returned` when it goes back, before another lease may take it.
    std::function<common::Result<void>(pg::Connection&)> leased = {};
    std::function<void(pg::Connection&)> returned = {};
    // The failure of a lease for which no connection became free by give_up; `waiting` says of
    // which part.
    std::function<common::Failure(bool waiting)> none_free = {};
};

// LeaseRules as a thread holds them (door.cpp).
struct LeaseRulesInForce;

// A connection taken from a pool; it goes back when the lease goes (discarded if broken).
class Lease {
public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    pg::Connection& operator*() { return *connection_; }

    pg::Connection* operator->() { return &*connection_; }

private:
    friend class Pool;
    friend class LeaseRulesHeld;
    struct State;
    // Counts the lease as running on the calling thread.
    Lease(std::shared_ptr<State> state, pg::Connection connection, bool may_wait);
    std::shared_ptr<State> state_;
    std::optional<pg::Connection> connection_;
    std::uint64_t serial_ = 0;
    bool may_wait_ = false;
    // The rules it was leased under, if any, and whether it is of their part for waits.
    std::shared_ptr<LeaseRulesInForce> bound_;
    bool bound_waiting_ = false;
};

// A shared handle to at most `max_connections` connections of one configuration. Making it
// connects nowhere; a connection is made when first needed, and an idle one is tested with an
// empty statement before it is handed out again.
class Pool {
public:
    static constexpr std::size_t default_max_connections = 8;
    static constexpr std::chrono::seconds default_wait{60};

    Pool(pg::ConnectParams params,
         std::size_t max_connections = default_max_connections,
         std::chrono::milliseconds wait = default_wait);

    // Waits at most the pool's wait for a free connection, so a caller that already holds one
    // can never hang for ever: "no database connection became free within {} seconds". A failed
    // connection gives the client's own message. On a thread that holds this pool to LeaseRules,
    // the lease follows them.
    common::Result<Lease> get() const;
    // A connection of the main part, waiting at most `wait` for one: none when none became free by
    // then. Follows no LeaseRules.
    common::Result<std::optional<Lease>> get_within(std::chrono::milliseconds wait) const;
    // A connection for statements that may wait long for another session's lock (a table held by
    // a VACUUM FULL, for a minute): at most a quarter of the pool's connections (one at least) are
    // leased this way at once, so such waits never take every connection from the statements that
    // wait for nothing. Waits at most `wait` for one: none when none became free by then; a failed
    // connection gives the client's own message.
    common::Result<std::optional<Lease>> get_for_waiting(std::chrono::milliseconds wait) const;
    // The server processes of the connections get_for_waiting has leased out now: whoever keeps
    // them waiting keeps every caller of get_for_waiting waiting too.
    [[nodiscard]] std::vector<int> waiting_backends() const;
    // Who keeps the connections get_for_waiting leased out waiting, as `ask` finds it (a sentence
    // part naming them, empty for nobody): asked by one caller at a time, and a non-empty answer
    // given to every caller that asks within `fresh` of it, so that a crowd of commands that reach
    // their bound at once asks the server once. A caller that finds another asking waits for its
    // answer.
    common::Result<std::string>
    waiting_held_by(const std::function<common::Result<std::string>()>& ask,
                    std::chrono::milliseconds fresh) const;
    // Records who held up a wait for another session's lock of one of this pool's callers (a
    // sentence part as waiting_held_by answers; empty records nothing), found as the wait went on,
    // for the callers that end their own wait while no one can be asked (held_up_since). Also
    // answers waiting_held_by for `fresh` after.
    void note_held_up_by(const std::string& holders) const;
    // The holders noted last (note_held_up_by, or a non-empty answer of waiting_held_by) when that
    // was at or after `since`; empty otherwise.
    [[nodiscard]] std::string held_up_since(std::chrono::steady_clock::time_point since) const;
    // The server processes of the connections leased out now: all of them, or those leased on
    // `thread`.
    [[nodiscard]] std::vector<int> leased_backends() const;
    [[nodiscard]] std::vector<int> backends_on(std::thread::id thread) const;
    // Asks the server to cancel the statement the connection of server process `backend` runs,
    // if that connection is leased out now on `thread` (once it has gone back, its next lease may
    // be another caller's, whose statement is none of the asker's business). The lease goes back
    // only once the request has arrived.
    void cancel_statement_of(int backend, std::thread::id thread) const;
    [[nodiscard]] const std::string& database() const;
    // A pool of the same configuration with at most `max_connections` connections of its own, for
    // work whose sessions no other caller may take over (a session that another session may cancel
    // by its server process); no connection is made yet.
    [[nodiscard]] Pool apart(std::size_t max_connections) const;

    // Asks the server to cancel the statements that connections leased on `thread` run now (their
    // callers get the server's cancel error). For an exit step that cannot wait for a thread any
    // longer; statements of other threads go on.
    void cancel_statements_of(std::thread::id thread) const;

private:
    friend class LeaseRulesHeld;
    common::Result<std::optional<Lease>> take(std::chrono::milliseconds wait, bool may_wait) const;
    common::Result<Lease> get_under(const std::shared_ptr<LeaseRulesInForce>& bound) const;

    std::shared_ptr<Lease::State> state_;
};

// While it lives, every connection this thread leases from the pool with Pool::get follows the
// rules, whichever code leases it; it ends before the thread leases under other rules. Leases that
// outlive it still go back through their `returned`.
class LeaseRulesHeld {
public:
    LeaseRulesHeld(const Pool& pool, LeaseRules rules);
    ~LeaseRulesHeld();
    LeaseRulesHeld(const LeaseRulesHeld&) = delete;
    LeaseRulesHeld& operator=(const LeaseRulesHeld&) = delete;
    LeaseRulesHeld(LeaseRulesHeld&&) = delete;
    LeaseRulesHeld& operator=(LeaseRulesHeld&&) = delete;

private:
    const void* previous_pool_;
    std::shared_ptr<LeaseRulesInForce> previous_;
};

// The pool of (target, database); no connection is made yet. Every connection of a pool into a
// foreign database resolves names in the system catalogue only, from sign-in on.
common::Result<Pool> open_for(const Setup& setup,
                              std::string_view target,
                              std::string_view database,
                              Ownership ownership = Ownership::own);
common::Result<Pool> open_for(const Setup& setup,
                              Target target,
                              std::string_view database,
                              Ownership ownership = Ownership::own);

// A connection text for display, "postgres://..."; the packed password is shown as "********"
// because this text is kept in shared state and never used to connect.
common::Result<std::string>
url_for(const Setup& setup, std::string_view target, std::string_view database);

// A child-process command, not started: absolute program, arguments and its whole environment.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    common::Environment::Variables environment;
    // Descriptors of this program the child gets as 3, 4, ... in this order (SpawnOptions::passed);
    // whoever made the command owns them.
    std::vector<int> passed{};
};

// Removes from the command's environment every name of the program's own environment that
// env_name_forbidden calls forbidden, including a value set on the command for such a name.
void scrub_command(const Setup& setup, Command& command);

// A role and password a tool signs in with instead of the target's own.
struct ToolLogin {
    std::string user;
    std::string password;
};

// pg_dump or pg_restore prepared for a target, signing in exactly as the program's own connections
// to it do: for the packed target as the app role; for the local one as libpq's defaults in this
// process's environment now (pg::default_login: PGUSER, PGPASSWORD, PGPASSFILE), which the tool's
// scrubbed environment would otherwise lose; or as `login` when given. A password goes to the tool
// in a password file that has no name anywhere: a memory file of mode 0600 that the tool gets as
// its descriptor 3 (PGPASSFILE=/dev/fd/3), never on the command line, in the environment or on a
// disk, so it goes with the last process that holds it however the program ends. Keep this value
// until the tool has ended: the command's `passed` names the descriptor it owns.
class ToolCommand {
public:
    ToolCommand(ToolCommand&&) noexcept;
    ToolCommand& operator=(ToolCommand&&) = delete;
    ToolCommand(const ToolCommand&) = delete;
    ~ToolCommand();

    Command command;

private:
    friend common::Result<ToolCommand> pg_tool(const Setup&,
                                               const std::filesystem::path&,
                                               std::string_view,
                                               std::string_view,
                                               std::string_view,
                                               const std::optional<ToolLogin>&);
    ToolCommand() = default;
    common::UniqueFd password_file_;
};

common::Result<ToolCommand> pg_tool(const Setup& setup,
                                    const std::filesystem::path& programs_folder,
                                    std::string_view program,
                                    std::string_view target,
                                    std::string_view database,
                                    const std::optional<ToolLogin>& login = std::nullopt);

// The name earlier versions gave the password files they wrote for the tools: ".pgpass-" and six
// letters or digits, in the temporary folder (local target) or the private server's socket folder.
[[nodiscard]] bool names_an_old_password_file(std::string_view name);

// Removes the password files earlier versions left for the tools when they were killed, from the
// temporary folder and the private server's socket folder: only regular files of this user named
// by names_an_old_password_file, never a link, and none that a process of this user still runs
// with as its PGPASSFILE or that was written in the last `fresh` (the moment between its writing
// and its tool's start). Gives how many went; failures remove nothing more.
std::size_t remove_old_password_files(const Setup& setup,
                                      std::chrono::seconds fresh = std::chrono::seconds(10));

// Every database the program makes carries, as its comment, this and a word of what it is for,
// from before anyone can connect to it: the museum databases never name one, whether it is still
// being made or filled, or finished.
inline constexpr std::string_view made_mark = "trezzolane collection: ";
inline constexpr std::string_view library_mark = "trezzolane collection: library";

// Whether a database's comment is the mark of one the program made.
[[nodiscard]] bool marked_as_made(std::string_view comment);

// Makes the database on the connection's server from template0 (nothing another role left in
// template1 comes along, and no session there stops it), owned by `owner` when one is named, and
// closed: it takes no connection until it carries `mark` as its comment (which must be one
// marked_as_made knows) and the right to connect is taken from every role but its owner (and
// whoever shares the owner's rights), so no other role of the server gets in between and no one
// takes it for a museum's. The name is quoted here. Fails with the server's error.
pg::Result<void> create_private_database(pg::Connection& connection,
                                         std::string_view database,
                                         std::string_view mark,
                                         std::optional<std::string_view> owner = std::nullopt);

// Drops the database if it exists, ending every session in it that the connection's role may end.
// A forced drop refuses as a whole when one session in the database is beyond the role's right to
// end, and the server's own autovacuum workers count as such for a role outside
// pg_signal_backend, although a plain drop ends them by itself. So when the forced drop is refused
// for want of that right, the sessions the role may end are ended and a plain drop follows, which
// ends autovacuum and waits a few seconds for the rest. The name is quoted here. Fails with the
// server's error (a session of another role that stays in the database keeps it).
pg::Result<void> drop_database(pg::Connection& connection, std::string_view database);

// A value between double quotes with ", \ and control characters escaped, for messages.
std::string quoted(std::string_view value);

} // namespace door
