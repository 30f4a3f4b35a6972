#include "backup/restore.hpp"

#include "backup/restore_rows.hpp"
#include "backup/tool_runs.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "errlog/errlog.hpp"
#include "library/credential.hpp"
#include "library/packed.hpp"

#include <fmt/args.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace backup::restore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t key_digits = 64;
constexpr std::size_t group_digits = 8;
constexpr std::string_view plain_dump_magic = "PGDMP";

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Whether the file's first five bytes are those of a PostgreSQL custom-format dump.
bool is_plain_dump(const fs::path& path) {
    const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        return false;
    }
    std::array<char, plain_dump_magic.size()> first{};
    std::size_t got = 0;
    while (got < first.size()) {
        const ssize_t n = ::read(file.get(), first.data() + got, first.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(first.data(), first.size()) == plain_dump_magic;
}

} // namespace

std::string recovery_key_text(const seal::Key& key) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(key_digits + key_digits / group_digits - 1);
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i > 0 && (2 * i) % group_digits == 0) {
            text.push_back('-');
        }
        text.push_back(digits[key[i] >> 4U]);
        text.push_back(digits[key[i] & 0x0FU]);
    }
    return text;
}

common::Result<seal::Key> parse_recovery_key(std::string_view text) {
    std::string hex;
    while (!text.empty()) {
        const std::size_t length = common::utf8_sequence_length(text);
        if (length == 0) {
            return common::fail(std::string(not_a_key_text));
        }
        const std::string_view character = text.substr(0, length);
        text.remove_prefix(length);
        if (character == "-" || common::trimmed(character).empty()) {
            continue;
        }
        char c = character.front();
        if (length == 1 && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (length != 1 || hex_value(c) < 0 || hex.size() == key_digits) {
            return common::fail(std::string(not_a_key_text));
        }
        hex.push_back(c);
    }
    if (hex.size() != key_digits) {
        return common::fail(std::string(not_a_key_text));
    }
    seal::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
    }
    return key;
}

bool opens(const fs::path& path, const seal::Key& key) {
    const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        return false;
    }
    seal::FdSource source(file.get());
    return seal::open(key, source).has_value();
}

namespace {

enum class Tried {
    opens,
    damaged,
    other_key
};

// What the key makes of the whole sealed file; a file that cannot be read counts as another key's.
Tried try_key(const fs::path& path, const seal::Key& key) {
    const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        return Tried::other_key;
    }
    seal::FdSource source(file.get());
    const common::Result<std::uint64_t> opened = seal::open(key, source);
    if (opened) {
        return Tried::opens;
    }
    return opened.failure_text() == seal::damaged_text ? Tried::damaged : Tried::other_key;
}

} // namespace

common::Result<std::optional<seal::Key>>
opening_key(const fs::path& path, const std::optional<seal::Key>& typed, const StoredKey& stored) {
    // The file is anyone's pick: a pipe, a device or a folder is never opened for a backup (the
    // opens below do not wait either, should one be swapped in meanwhile).
    if (common::not_regular_file(path)) {
        return common::fail(std::string(not_a_backup_text));
    }
    if (seal::is_sealed(path)) {
        // A typed key decides alone: the keyring is asked only when none is typed.
        std::optional<seal::Key> key = typed;
        if (!key) {
            if (stored) {
                TC_ASSIGN_OR_RETURN(key, stored());
            }
            if (!key) {
                return common::fail(std::string(locked_elsewhere_text));
            }
        }
        switch (try_key(path, *key)) {
        case Tried::opens:
            return std::optional<seal::Key>(*key);
        case Tried::damaged:
            return common::fail(std::string(damaged_backup_text));
        case Tried::other_key:
            break;
        }
        return common::fail(std::string(typed ? key_does_not_open_text : locked_elsewhere_text));
    }
    if (is_plain_dump(path)) {
        return std::optional<seal::Key>();
    }
    return common::fail(std::string(not_a_backup_text));
}

namespace {

constexpr std::string_view maintenance_database = "postgres";
constexpr std::string_view restore_role_prefix = "tc_restore_";

// A connection to a database of the target as the program's own role: the maintenance database,
// or one a restore role touched. A sweep's waits for a lock only briefly and ends when the sweep
// is stopped.
struct Maintenance {
    door::Pool pool;
    door::Lease lease;
    std::optional<Sweeping::Hold> hold;
};

common::Result<std::unique_ptr<Maintenance>>
foreign_connection(const Place& place, std::string_view target, std::string_view database) {
    if (place.sweeping != nullptr) {
        TC_TRY(place.sweeping->going_on());
    }
    TC_ASSIGN_OR_RETURN(door::Pool pool,
                        door::open_for(place.door, target, database, door::Ownership::foreign));
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    auto made =
        std::make_unique<Maintenance>(Maintenance{std::move(pool), std::move(lease), std::nullopt});
    if (place.sweeping != nullptr) {
        TC_ASSIGN_OR_RETURN(Sweeping::Hold hold, place.sweeping->hold(*made->lease));
        made->hold.emplace(std::move(hold));
    }
    return made;
}

common::Result<std::unique_ptr<Maintenance>> maintenance(const Place& place,
                                                         std::string_view target) {
    return foreign_connection(place, target, maintenance_database);
}

// Fails once the sweep the place belongs to was stopped; a restore's own steps always go on.
common::Result<void> going_on(const Place& place) {
    if (place.sweeping != nullptr) {
        return place.sweeping->going_on();
    }
    return common::ok();
}

// A name or a value written into a statement that takes no $n parameters (one on a role or a
// database), quoted on the client.
struct Quoted {
    enum class As {
        name,
        literal
    };
    As as;
    std::string_view text;
};

Quoted ident(std::string_view text) {
    return Quoted{.as = Quoted::As::name, .text = text};
}

Quoted literal(std::string_view text) {
    return Quoted{.as = Quoted::As::literal, .text = text};
}

// Runs the statement whose every {} takes the next of `parts`, quoted.
common::Result<void> run_quoted(door::pg::Connection& connection,
                                std::string_view pattern,
                                std::initializer_list<Quoted> parts) {
    fmt::dynamic_format_arg_store<fmt::format_context> quoted;
    for (const Quoted& part : parts) {
        TC_ASSIGN_OR_RETURN(std::string text,
                            part.as == Quoted::As::name ? connection.quote_identifier(part.text)
                                                        : connection.quote_literal(part.text));
        quoted.push_back(text);
    }
    TC_TRY(connection.exec_script(fmt::vformat(pattern, quoted)));
    return common::ok();
}

// The comment that marks a database as a restore in progress, from the server's clock.
common::Result<std::string> restoring_mark(door::pg::Connection& connection) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows mark,
                        connection.exec("SELECT $1 || ' since ' || "
                                        "floor(extract(epoch FROM now()))::bigint::text",
                                        {std::string(restoring_comment)}));
    return std::string(mark.text(0, 0));
}

// The restores of this process, so that the program's exit can end them, and the connections
// that keep their databases from the sweep of another copy of the program.
struct Running {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, std::unique_ptr<Maintenance>> kept;
};

Running& running() {
    static Running restores;
    return restores;
}

bool stopping() {
    const std::lock_guard hold(running().mutex);
    return running().stopping;
}

// The connections on which the restores of this process change or drop their roles: the program's
// stop cancels what they wait for (stop_restores).
Sweeping& role_endings() {
    static Sweeping endings;
    return endings;
}

// How long a statement that changes or drops a restore role waits for a lock once the program is
// ending; before, sweep_lock_wait.
constexpr std::chrono::milliseconds stop_lock_wait{100};

// Every statement that changes or drops a restore role waits for a lock at most a short while: the
// dump's code or another role of the server may hold the role's row or the role itself for as long
// as it likes.
common::Result<void> bound_locks(door::pg::Connection& connection) {
    const std::chrono::milliseconds wait = stopping() ? stop_lock_wait : sweep_lock_wait;
    TC_TRY(connection.exec("SELECT pg_catalog.set_config('lock_timeout', $1, false)",
                           {fmt::format("{}ms", wait.count())}));
    return common::ok();
}

// Marks the database (kept_database_class) or role (kept_role_class) of that name as a running
// restore's in this session of the program's login, for as long as the session lasts: its
// application_name names the thing's oid, and it holds the advisory lock earlier versions looked
// for when no one else does (a restore goes on either way: any role may take that lock first). Set
// within a transaction, the mark goes if the transaction does.
common::Result<void>
mark(door::pg::Connection& connection, std::uint32_t lock_class, std::string_view name) {
    const bool role = lock_class == kept_role_class;
    const std::string sql = fmt::format(
        "SELECT pg_catalog.set_config('application_name', $1 || c.oid::text, false), "
        "pg_catalog.pg_try_advisory_lock(($2::bigint << 32) | c.oid::bigint) FROM pg_catalog.{} c "
        "WHERE c.{} = $3",
        role ? "pg_roles" : "pg_database",
        role ? "rolname" : "datname");
    TC_ASSIGN_OR_RETURN(const door::pg::Rows marked,
                        connection.exec(sql,
                                        {std::string(role ? kept_role_mark : kept_database_mark),
                                         std::to_string(lock_class),
                                         std::string(name)}));
    if (marked.row_count() != 1) {
        return common::fail(fmt::format("there is no {} {}", role ? "role" : "database", name));
    }
    return common::ok();
}

std::string kept_key(std::string_view target, std::string_view database) {
    return fmt::format("{}\n{}", target, database);
}

// Lets the marking session keep the database, in place of the one that kept it before (closed
// once the new one marks it).
void keep_with(std::string_view target,
               std::string_view database,
               std::unique_ptr<Maintenance> admin) {
    std::unique_ptr<Maintenance> before;
    {
        const std::lock_guard hold(running().mutex);
        before = std::exchange(running().kept[kept_key(target, database)], std::move(admin));
    }
}

// Keeps the restore's database from any sweep until finish_restore or drop_unfinished lets go.
common::Result<void>
keep_database(const Place& place, std::string_view target, std::string_view database) {
    TC_ASSIGN_OR_RETURN(std::unique_ptr<Maintenance> admin, maintenance(place, target));
    TC_TRY(mark(*admin->lease, kept_database_class, database));
    keep_with(target, database, std::move(admin));
    return common::ok();
}

} // namespace

std::string restoring_mark_from_now() {
    return fmt::format("{} since {}",
                       restoring_comment,
                       std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

common::Result<void>
keep_new_database(const Place& place, std::string_view target, std::string_view database) {
    TC_ASSIGN_OR_RETURN(std::unique_ptr<Maintenance> admin, maintenance(place, target));
    TC_TRY(admin->lease->exec(
        "SELECT pg_catalog.set_config('application_name', $1 || pg_catalog.md5($2), false)",
        {std::string(kept_new_database_mark), std::string(database)}));
    keep_with(target, database, std::move(admin));
    return common::ok();
}

void let_go_of_database(std::string_view target, std::string_view database) {
    std::unique_ptr<Maintenance> kept;
    {
        const std::lock_guard hold(running().mutex);
        auto found = running().kept.find(kept_key(target, database));
        if (found == running().kept.end()) {
            return;
        }
        kept = std::move(found->second);
        running().kept.erase(found);
    }
    // Closing the connection lets go of its lock.
}

namespace {

constexpr std::chrono::milliseconds watch_every{200};

// Ends the connections to the database whose statement has run longer than $2 milliseconds, or
// every connection to it when $2 is 0; gives how many were ended. OFFSET 0 keeps the server from
// ending a connection before the other conditions are checked.
constexpr std::string_view end_overrun_sql = R"sql(
SELECT count(*) FROM (
  SELECT a.pid FROM pg_catalog.pg_stat_activity a
  WHERE a.datname = $1 AND a.pid <> pg_catalog.pg_backend_pid()
    AND a.backend_type = 'client backend'
    AND ($2::bigint = 0
         OR (a.state = 'active'
             AND pg_catalog.clock_timestamp() - a.query_start > $2::bigint * interval '1 millisecond'))
  OFFSET 0) overrun
WHERE pg_catalog.pg_terminate_backend(overrun.pid))sql";

// Holds every statement of one restore's database to the place's limit, from a connection and a
// thread of its own: a dump's code can neither lift nor outlast it, as it could statement_timeout.
// Once stop_restores is called it ends every connection to that database. pg_restore stops at the
// first error, so an ended statement ends the restore.
class Watch {
public:
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    static common::Result<std::unique_ptr<Watch>>
    start(const Place& place, std::string_view target, std::string_view database) {
        TC_ASSIGN_OR_RETURN(std::unique_ptr<Maintenance> admin, maintenance(place, target));
        std::unique_ptr<Watch> watch(
            new Watch(std::move(admin), std::string(database), place.statement_limit));
        {
            const std::lock_guard hold(running().mutex);
            if (running().stopping) {
                return common::fail("the program is ending");
            }
        }
        try {
            watch->thread_ = std::thread([seen = watch.get()] { seen->loop(); });
        } catch (const std::system_error& error) {
            return common::fail("failed to spawn thread: {}", error.what());
        }
        return watch;
    }

    ~Watch() {
        {
            const std::lock_guard hold(running().mutex);
            done_ = true;
        }
        running().changed.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Why the restore's connections were ended, once they were.
    [[nodiscard]] std::optional<std::string> cut() const {
        const std::lock_guard hold(running().mutex);
        return cut_;
    }

private:
    Watch(std::unique_ptr<Maintenance> admin, std::string database, std::chrono::milliseconds limit)
        : admin_(std::move(admin))
        , database_(std::move(database))
        , limit_(limit) {}

    void loop() {
        std::unique_lock hold(running().mutex);
        while (!done_) {
            const bool stopping = running().stopping;
            hold.unlock();
            const auto ended = admin_->lease->exec(
                end_overrun_sql, {database_, std::to_string(stopping ? 0 : limit_.count())});
            hold.lock();
            if (ended && ended->text(0, 0) != "0" && !cut_) {
                cut_ = stopping ? std::string("the program ended while it ran")
                                : fmt::format("a statement ran longer than {} ms", limit_.count());
            }
            running().changed.wait_for(
                hold, watch_every, [&] { return done_ || running().stopping != stopping; });
        }
    }

    std::unique_ptr<Maintenance> admin_;
    std::string database_;
    std::chrono::milliseconds limit_;
    bool done_ = false;
    std::optional<std::string> cut_;
    std::thread thread_;
};

// How long pg_restore has, from its start, to sign in as a plain dump's restore role.
constexpr std::chrono::seconds sign_in_wait{60};

// How often the gate looks whether the restore role's session has signed in; a dump's code that
// changes the role waits that long at most.
constexpr std::chrono::milliseconds gate_look_every{20};

// The statement that closes a restore role: it signs in no more, whatever password it is given
// (only a role that may make roles can give it a login or a date back).
constexpr std::string_view close_role_sql =
    "ALTER ROLE {} NOLOGIN PASSWORD NULL VALID UNTIL '-infinity'";

// The server's time `span` from now, as a role's VALID UNTIL takes it.
common::Result<std::string> from_now(door::pg::Connection& connection, std::chrono::seconds span) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows until,
        connection.exec("SELECT (pg_catalog.now() + $1::bigint * interval '1 second')::"
                        "pg_catalog.text",
                        {std::to_string(span.count())}));
    return std::string(until.text(0, 0));
}

// The application_name of the gate's session once it holds the restore role's row.
constexpr std::string_view gate_held_mark = "trezzolane collection: restore gate";

// The gate: one statement that closes the role in its own transaction, which holds the role's
// catalogue row, and ends, committing the close, once a session of the role is in, once the
// program's keeper session is gone, or at the end of the sign-in wait. Its placeholders: the role
// as a name and as a literal, the keeper's process id and start, the seconds it may wait, the mark
// and how often it looks.
constexpr std::string_view gate_sql = R"sql(DO $gate$
DECLARE
    until pg_catalog.timestamptz := pg_catalog.clock_timestamp() + {} * interval '1 second';
BEGIN
    ALTER ROLE {} NOLOGIN PASSWORD NULL VALID UNTIL '-infinity';
    PERFORM pg_catalog.set_config('application_name', {}, false);
    LOOP
        PERFORM pg_catalog.pg_stat_clear_snapshot();
        EXIT WHEN EXISTS (SELECT FROM pg_catalog.pg_stat_activity a WHERE a.usename = {})
            OR NOT EXISTS (SELECT FROM pg_catalog.pg_stat_activity a
                           WHERE a.pid = {} AND a.backend_start = {}::pg_catalog.timestamptz)
            OR pg_catalog.clock_timestamp() > until;
        PERFORM pg_catalog.pg_sleep({});
    END LOOP;
END
$gate$)sql";

// Lets a plain dump's restore role sign in once, for pg_restore, and closes it as soon as that
// session is in, before a password the dump's code sets can ever be in force on a role that signs
// in. The role is open (a login, a password only this restore knows, a date a minute away) while a
// statement of the gate holds its catalogue row with the role's closing written but not yet
// committed: signing in reads the role as committed, so pg_restore gets in, and any change a
// session of the role makes waits for the row and meets the role closed. The statement commits the
// closing on the server once the role's session is in, once the keeper (a session of the program's
// own) is gone, or when the sign-in wait is over: the program lets go of the gate by closing the
// keeper, and a program that dies closes it all the same, so the role is closed whatever becomes
// of the program, with no moment at which it is open and its row free.
class LoginGate {
public:
    LoginGate(const LoginGate&) = delete;
    LoginGate& operator=(const LoginGate&) = delete;

    // Opens the role for sign_in_wait and holds its row; gives the gate once the row is held,
    // before any session of the role can run anything.
    static common::Result<std::unique_ptr<LoginGate>>
    hold(const Place& place, std::string_view target, const std::string& role) {
        TC_ASSIGN_OR_RETURN(std::unique_ptr<Maintenance> holder, maintenance(place, target));
        TC_ASSIGN_OR_RETURN(std::unique_ptr<Maintenance> keeper, maintenance(place, target));
        door::pg::Connection& held = *holder->lease;
        TC_ASSIGN_OR_RETURN(const door::pg::Rows kept,
                            keeper->lease->exec("SELECT a.pid::pg_catalog.text, "
                                                "a.backend_start::pg_catalog.text FROM "
                                                "pg_catalog.pg_stat_activity a WHERE a.pid = "
                                                "pg_catalog.pg_backend_pid()"));
        if (kept.row_count() != 1) {
            return common::fail("the gate's keeper session is not listed");
        }
        // The gate's statement runs on when the program is gone, and no timeout of the server's
        // ends it before it has committed the closing.
        TC_TRY(held.exec_script("SET client_connection_check_interval = 0; SET statement_timeout = "
                                "0; SET lock_timeout = 0; SET idle_in_transaction_session_timeout "
                                "= 0"));
        fmt::dynamic_format_arg_store<fmt::format_context> parts;
        parts.push_back(std::to_string(sign_in_wait.count()));
        TC_ASSIGN_OR_RETURN(const std::string name, held.quote_identifier(role));
        parts.push_back(name);
        for (const std::string_view text :
             {gate_held_mark, std::string_view(role), kept.text(0, 0), kept.text(0, 1)}) {
            TC_ASSIGN_OR_RETURN(const std::string quoted, held.quote_literal(text));
            parts.push_back(quoted);
        }
        parts.push_back(fmt::format("{:.3f}", static_cast<double>(gate_look_every.count()) / 1000));
        std::string gate = fmt::vformat(gate_sql, parts);
        TC_ASSIGN_OR_RETURN(const std::string until, from_now(held, sign_in_wait));
        TC_TRY(run_quoted(held, "ALTER ROLE {} VALID UNTIL {}", {ident(role), literal(until)}));

        std::unique_ptr<LoginGate> made(new LoginGate(std::move(holder), std::move(keeper)));
        try {
            made->holding_ = std::thread([seen = made.get(), gate = std::move(gate)] {
                const auto closed = seen->holder_->lease->exec_script(gate);
                const std::lock_guard hold(seen->mutex_);
                seen->ended_ = true;
                seen->failure_ = closed ? std::string() : closed.failure_text();
            });
        } catch (const std::system_error& error) {
            return common::fail("failed to spawn thread: {}", error.what());
        }
        // pg_restore starts only once the gate holds the row.
        const std::string holder_pid = std::to_string(made->holder_pid_);
        const auto until_held = std::chrono::steady_clock::now() + sign_in_wait;
        while (true) {
            TC_ASSIGN_OR_RETURN(
                const door::pg::Rows marked,
                made->keeper_->lease->exec("SELECT count(*) FROM pg_catalog.pg_stat_activity a "
                                           "WHERE a.pid = $1::integer AND a.application_name = $2",
                                           {holder_pid, std::string(gate_held_mark)}));
            if (marked.text(0, 0) == "1") {
                return made;
            }
            if (made->ended() || std::chrono::steady_clock::now() >= until_held) {
                return common::fail("the restore role's gate did not hold its row");
            }
            std::this_thread::sleep_for(gate_look_every);
        }
    }

    // Lets go of the gate (the tool has ended, whether its session was seen or not) and gives
    // whether the role was closed.
    common::Result<void> close() {
        let_go();
        const std::lock_guard hold(mutex_);
        if (!failure_.empty()) {
            return common::fail("closing the restore role: {}", failure_);
        }
        return common::ok();
    }

    ~LoginGate() { let_go(); }

private:
    LoginGate(std::unique_ptr<Maintenance> holder, std::unique_ptr<Maintenance> keeper)
        : holder_(std::move(holder))
        , keeper_(std::move(keeper))
        , holder_pid_(holder_->lease->backend_pid()) {}

    [[nodiscard]] bool ended() {
        const std::lock_guard hold(mutex_);
        return ended_;
    }

    // The keeper's end tells the gate's statement to commit; it ends within a look.
    void let_go() {
        keeper_.reset();
        if (holding_.joinable()) {
            holding_.join();
        }
    }

    std::unique_ptr<Maintenance> holder_;
    std::unique_ptr<Maintenance> keeper_;
    int holder_pid_ = 0;
    std::mutex mutex_;
    bool ended_ = false;
    std::string failure_;
    std::thread holding_;
};

// How a failed step of a restore reads to its caller: restore_into records the detail and answers
// not_restored_text (failed_restore); a plain dump's check answers the detail itself.
using Failed = common::Result<void> (*)(const Place&, std::string_view);

common::Result<void> as_it_stands(const Place& /*place*/, std::string_view detail) {
    return common::fail(std::string(detail));
}

// The restore step under a watch of the database; a restore whose statements the watch ended
// fails with why.
template <typename Step>
common::Result<void> watched(const Place& place,
                             std::string_view target,
                             std::string_view database,
                             Failed failed,
                             Step step) {
    auto watch = Watch::start(place, target, database);
    if (!watch) {
        return failed(place, fmt::format("watching the restore: {}", watch.failure_text()));
    }
    common::Result<void> done = step();
    const std::optional<std::string> cut = (*watch)->cut();
    watch->reset();
    if (cut) {
        return failed(place, fmt::format("the restore was ended: {}", *cut));
    }
    return done;
}

// pg_restore into the database, in one transaction that stops at the first error; the file is fed
// through a pipe either way.
common::Result<void> run_restore(const Place& place,
                                 std::string_view target,
                                 std::string_view database,
                                 const fs::path& backup,
                                 const std::optional<seal::Key>& key,
                                 const std::optional<door::ToolLogin>& login,
                                 Failed failed) {
    TC_ASSIGN_OR_RETURN(
        door::ToolCommand restore,
        door::pg_tool(place.door, place.programs_folder, "pg_restore", target, database, login));
    // A pg_restore that ends (killed with the program) ends its statement within a second, even
    // one that never reads from the connection again.
    restore.command.environment["PGOPTIONS"] = "-c client_connection_check_interval=1000";
    restore.command.args.insert(restore.command.args.end(),
                                {"--no-owner",
                                 "--no-acl",
                                 "--exit-on-error",
                                 "--single-transaction",
                                 "-d",
                                 std::string(database)});
    const common::Result<std::string> ran = run_on_file(restore.command, backup, key, "pg_restore");
    if (!ran) {
        return failed(place, ran.failure_text());
    }
    return common::ok();
}

// Sessions of the restore role are ended in rounds until a round finds none; one that signed in
// just before the role lost its login shows up within a round.
constexpr int end_rounds = 100;
constexpr std::chrono::milliseconds end_round_pause{50};

// Ends every session signed in as the role but the one of `kept_pid` ("0" for none), whatever its
// code does or whoever holds a lock; fails when sessions remain after every round.
common::Result<void> end_sessions(const Place& place,
                                  door::pg::Connection& connection,
                                  const std::string& role,
                                  const std::string& kept_pid) {
    for (int round = 0; round < end_rounds; ++round) {
        TC_TRY(going_on(place));
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows ended,
            connection.exec("SELECT count(pg_catalog.pg_terminate_backend(a.pid, 5000)) FROM "
                            "pg_catalog.pg_stat_activity a WHERE a.usename = $1 AND a.pid <> "
                            "$2::integer",
                            {role, kept_pid}));
        if (ended.text(0, 0) == "0" && round > 0) {
            return common::ok();
        }
        std::this_thread::sleep_for(end_round_pause);
    }
    return common::fail(fmt::format("sessions of {} go on after they were ended", role));
}

// How long the program goes on closing a restore role whose row the dump's code holds or changes
// (the server's own workers run that code too, as the tables' owner, at any moment after the load).
constexpr std::chrono::seconds close_wait{20};

// Runs a statement that changes a restore role until it lands: again while another session holds
// the role's row longer than the lock wait or changed it meanwhile ("tuple concurrently updated"),
// until `until`, the program's end or the sweep's stop. Gives the last try's failure.
common::Result<void> until_landed(const Place& place,
                                  door::pg::Connection& connection,
                                  const std::function<common::Result<void>()>& statement,
                                  std::chrono::steady_clock::time_point until) {
    while (true) {
        TC_TRY(bound_locks(connection));
        common::Result<void> done = statement();
        if (done || !for_a_later_sweep(connection, done.failure_text()) || stopping() ||
            !going_on(place) || std::chrono::steady_clock::now() >= until) {
            return done;
        }
        std::this_thread::sleep_for(end_round_pause);
    }
}

// Closes the role (close_role_sql), whatever the dump's code holds; a sweep tries once and leaves
// a role whose row another session holds to a later sweep.
common::Result<void>
close_role(const Place& place, door::pg::Connection& connection, const std::string& role) {
    const auto now = std::chrono::steady_clock::now();
    return until_landed(
        place,
        connection,
        [&] { return run_quoted(connection, close_role_sql, {ident(role)}); },
        place.sweeping != nullptr ? now : now + close_wait);
}

// Drops the databases the role owns (a plain dump's scratch database), adding them to `dropped`;
// gives the first that could not go and why.
common::Result<void> drop_databases_of(door::pg::Connection& connection,
                                       const std::string& role,
                                       std::vector<std::string>& dropped) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows owned,
        connection.exec("SELECT d.datname FROM pg_catalog.pg_database d WHERE d.datdba = "
                        "(SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = $1) ORDER BY 1",
                        {role}));
    for (int row = 0; row < owned.row_count(); ++row) {
        const std::string database(owned.text(row, 0));
        if (auto gone = door::drop_database(connection, database); !gone) {
            return common::fail(
                fmt::format("its database {}: {}", door::quoted(database), gone.failure_text()));
        }
        dropped.push_back(database);
    }
    return common::ok();
}

// Drops what the role owns or was granted in a database other than its own, on a connection of
// that database's own that resolves names in the system catalogue only: whatever the role (or
// anyone) planted there never runs as the program's login.
common::Result<void> drop_owned_in(const Place& place,
                                   std::string_view target,
                                   std::string_view database,
                                   const std::string& role) {
    TC_ASSIGN_OR_RETURN(const std::unique_ptr<Maintenance> there,
                        foreign_connection(place, target, database));
    TC_TRY(bound_locks(*there->lease));
    return run_quoted(*there->lease, "DROP OWNED BY {}", {ident(role)});
}

// What ending a restore role came to: the databases dropped with it, and, when the role stays
// (closed: it signs in no more, holds no session and no other role is its member), why.
struct Ended {
    std::vector<std::string> dropped;
    std::optional<std::string> stays;
};

// Takes back every membership another role holds in the role (the login's own, by which the
// program reaches it, stays): whatever the role keeps, no other role reaches it. Fails with the
// first that could not go. Its own memberships in other roles go too, where the login may take
// them back.
common::Result<void> revoke_memberships(door::pg::Connection& connection, const std::string& role) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows memberships,
        connection.exec(
            "SELECT g.rolname, m.rolname, g.rolname = $1 FROM pg_catalog.pg_auth_members a JOIN "
            "pg_catalog.pg_roles g ON g.oid = a.roleid JOIN pg_catalog.pg_roles m ON m.oid = "
            "a.member WHERE (g.rolname = $1 AND m.rolname <> session_user) OR m.rolname = $1 "
            "ORDER BY 1, 2",
            {role}));
    for (int row = 0; row < memberships.row_count(); ++row) {
        common::Result<void> revoked =
            run_quoted(connection,
                       "REVOKE {} FROM {}",
                       {ident(memberships.text(row, 0)), ident(memberships.text(row, 1))});
        if (!revoked && memberships.text(row, 2) == "t") {
            return revoked;
        }
    }
    return common::ok();
}

// Whether the role is on the server.
door::pg::Result<bool> role_exists(door::pg::Connection& connection, const std::string& role) {
    auto found =
        connection.exec("SELECT count(*) FROM pg_catalog.pg_roles WHERE rolname = $1", {role});
    if (!found) {
        return tl::unexpected(std::move(found).error());
    }
    return found->text(0, 0) != "0";
}

// Ends a restore role, whatever the dump's code did with it: every session of it is ended (one
// may hold the role's catalogue row, changed and never committed, which would hold any change of
// the role), then it can sign in no more, every session that got in meanwhile is ended and no other
// role stays its member; fails when that cannot be done. Then the databases it owns go (a plain
// dump's scratch database), what it owns or was granted in any other database (where a session of
// it signed in with a password the dump's code set made something), and the role. What keeps the
// role (a database the program cannot reach, a right on its own thing another role granted it,
// which only that role can take back) is named in the error log, and the role stays, closed, for
// the next start to try again. In a sweep, a step that met another session's hold or change fails
// instead, and a later sweep takes the role.
common::Result<Ended> end_role(const Place& place,
                               std::string_view target,
                               door::pg::Connection& connection,
                               const std::string& role) {
    Ended ended;
    TC_ASSIGN_OR_RETURN(const bool there, role_exists(connection, role));
    if (!there) {
        return ended;
    }
    TC_TRY(bound_locks(connection));
    TC_TRY(end_sessions(place, connection, role, "0"));
    common::Result<void> closed = close_role(place, connection, role);
    if (!closed && for_a_later_sweep(connection, closed.failure_text()) && !stopping() &&
        going_on(place)) {
        // The server's autovacuum runs the dump's code (an index's expression, say) as the
        // tables' owner in a worker no session of the program may end, and that code may hold the
        // role's row for as long as it likes: dropping the role's databases ends those workers.
        TC_TRY(drop_databases_of(connection, role, ended.dropped));
        closed = close_role(place, connection, role);
    }
    TC_TRY(closed);
    TC_TRY(end_sessions(place, connection, role, "0"));
    TC_TRY(revoke_memberships(connection, role));

    const auto stays = [&](std::string why) -> common::Result<Ended> {
        if (place.sweeping != nullptr && for_a_later_sweep(connection, why)) {
            return common::fail(std::move(why));
        }
        static_cast<void>(
            errlog::record_in(place.error_log_dir,
                              log_place,
                              fmt::format("the restore role {} stays, unable to sign in, until the "
                                          "next start: {}",
                                          role,
                                          why)));
        ended.stays = std::move(why);
        return std::move(ended);
    };
    if (auto gone = drop_databases_of(connection, role, ended.dropped); !gone) {
        return stays(gone.failure_text());
    }
    const auto elsewhere = connection.exec(
        "SELECT DISTINCT d.datname FROM pg_catalog.pg_shdepend s JOIN "
        "pg_catalog.pg_database d ON d.oid = s.dbid WHERE s.refclassid = "
        "'pg_catalog.pg_authid'::pg_catalog.regclass AND s.refobjid = (SELECT r.oid "
        "FROM pg_catalog.pg_roles r WHERE r.rolname = $1) ORDER BY 1",
        {role});
    if (!elsewhere) {
        return stays(elsewhere.failure_text());
    }
    std::vector<std::string> kept;
    for (int row = 0; row < elsewhere->row_count(); ++row) {
        const std::string database(elsewhere->text(row, 0));
        const common::Result<void> cleared = drop_owned_in(place, target, database, role);
        if (!cleared && place.sweeping != nullptr && for_a_later_sweep(cleared.failure_text())) {
            return common::fail(cleared.failure_text());
        }
        if (!cleared) {
            kept.push_back(fmt::format("{} ({})", door::quoted(database), cleared.failure_text()));
        }
    }
    if (!kept.empty()) {
        std::string named;
        for (const std::string& one : kept) {
            named += named.empty() ? one : ", " + one;
        }
        return stays(fmt::format(
            "it keeps what it owns or was granted in databases the program could not clear: {}",
            named));
    }
    // Another role may have granted it a right on something of its own (a database, say), which
    // only that role can take back: the detail names it.
    TC_ASSIGN_OR_RETURN(const std::string quoted, connection.quote_identifier(role));
    if (auto gone = connection.exec_script("DROP ROLE IF EXISTS " + quoted); !gone) {
        const door::pg::Error& error = gone.error();
        return stays(fmt::format(
            "{}{}", error.text(), error.detail.empty() ? "" : " (" + error.detail + ")"));
    }
    return ended;
}

// How long the reading role may sign in from its making on, and how long the reader tries.
constexpr std::chrono::seconds reader_wait{15};

// The role that reads what a restore role loaded: made for that read alone once pg_restore has
// ended, it owns nothing, so no code of the dump ever runs as it outside its own reading session.
std::string reader_of(std::string_view role) {
    return fmt::format("{}_reader", role);
}

// The relations a reader may read in the scratch database: the tables and sequences of its own
// schemas (not the system's, not an extension's). Views and the like stay out of its reach, so no
// code of the dump runs in its session.
constexpr std::string_view readable_sql = R"sql(
SELECT n.nspname, c.relname FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind IN ('r', 'p', 'S') AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_'
  AND NOT EXISTS (SELECT FROM pg_catalog.pg_depend d
                  WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                    AND d.objid = c.oid AND d.deptype = 'e')
ORDER BY 1, 2)sql";

// Lets the reader read the scratch database's tables and sequences, granted by the program's login
// as a member of their owner (a grant runs no code of the dump).
common::Result<void> grant_reading(const Place& place,
                                   std::string_view target,
                                   door::pg::Connection& connection,
                                   std::string_view scratch,
                                   const std::string& reader) {
    const auto until = std::chrono::steady_clock::now() + reader_wait;
    TC_TRY(until_landed(
        place,
        connection,
        [&] {
            return run_quoted(
                connection, "GRANT CONNECT ON DATABASE {} TO {}", {ident(scratch), ident(reader)});
        },
        until));
    TC_ASSIGN_OR_RETURN(const std::unique_ptr<Maintenance> there,
                        foreign_connection(place, target, scratch));
    door::pg::Connection& inside = *there->lease;
    TC_ASSIGN_OR_RETURN(const std::string grantee, inside.quote_identifier(reader));
    TC_ASSIGN_OR_RETURN(const door::pg::Rows readable, inside.exec(readable_sql));
    std::vector<std::string> schemas;
    std::string relations;
    for (int row = 0; row < readable.row_count(); ++row) {
        TC_ASSIGN_OR_RETURN(const std::string schema,
                            inside.quote_identifier(readable.text(row, 0)));
        TC_ASSIGN_OR_RETURN(const std::string name, inside.quote_identifier(readable.text(row, 1)));
        if (std::find(schemas.begin(), schemas.end(), schema) == schemas.end()) {
            schemas.push_back(schema);
        }
        relations += fmt::format("{}{}.{}", relations.empty() ? "" : ", ", schema, name);
    }
    if (relations.empty()) {
        return common::ok();
    }
    std::string usage;
    for (const std::string& schema : schemas) {
        usage += usage.empty() ? schema : ", " + schema;
    }
    const std::string grants = fmt::format(
        "GRANT USAGE ON SCHEMA {0} TO {2}; GRANT SELECT ON {1} TO {2}", usage, relations, grantee);
    return until_landed(
        place,
        inside,
        [&]() -> common::Result<void> {
            TC_TRY(inside.exec_script(grants));
            return common::ok();
        },
        until);
}

// Makes the reading role and gives its one connection to the scratch database, through which no
// code of the dump runs: the role signs in once, with a password only this restore knows, and
// signs in no more once it is in; it reads the tables and sequences it was granted, with row
// security off. `marker` marks the role as a running restore's for as long as it lives; `made`
// tells that the role exists, to be ended.
common::Result<door::pg::Connection> open_reader(const Place& place,
                                                 std::string_view target,
                                                 door::pg::Connection& connection,
                                                 const std::string& role,
                                                 std::string_view scratch,
                                                 std::unique_ptr<Maintenance>& marker,
                                                 bool& made) {
    // pg_restore's session is gone before anything is read.
    TC_TRY(end_sessions(place, connection, role, "0"));
    const std::string reader = reader_of(role);
    TC_ASSIGN_OR_RETURN(const std::string password, library::credential::new_password());
    TC_ASSIGN_OR_RETURN(const std::string verifier, library::packed::scram_verifier(password));
    TC_ASSIGN_OR_RETURN(marker, maintenance(place, target));
    door::pg::Connection& marking = *marker->lease;
    TC_ASSIGN_OR_RETURN(const std::string until, from_now(marking, reader_wait));
    TC_TRY(marking.exec_script("BEGIN"));
    const common::Result<void> kept = [&]() -> common::Result<void> {
        TC_TRY(run_quoted(marking,
                          "CREATE ROLE {} LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION "
                          "NOBYPASSRLS CONNECTION LIMIT 1 PASSWORD {} VALID UNTIL {}",
                          {ident(reader), literal(verifier), literal(until)}));
        TC_TRY(run_quoted(marking, "GRANT {} TO CURRENT_USER", {ident(reader)}));
        TC_TRY(mark(marking, kept_role_class, reader));
        TC_TRY(marking.exec_script("COMMIT"));
        return common::ok();
    }();
    if (!kept) {
        static_cast<void>(marking.exec_script("ROLLBACK"));
        return common::fail(kept.failure_text());
    }
    made = true;
    TC_TRY(grant_reading(place, target, connection, scratch, reader));

    const auto trying_until = std::chrono::steady_clock::now() + reader_wait;
    std::optional<door::pg::Connection> signed_in;
    while (!signed_in) {
        common::Result<door::pg::Connection> tried =
            reader_connection(place, target, scratch, {reader, password});
        if (tried) {
            signed_in.emplace(std::move(*tried));
        } else if (stopping() || std::chrono::steady_clock::now() >= trying_until) {
            return common::fail(tried.failure_text());
        } else {
            std::this_thread::sleep_for(end_round_pause);
        }
    }
    TC_ASSIGN_OR_RETURN(const door::pg::Rows pid,
                        signed_in->exec("SELECT pg_catalog.pg_backend_pid()"));
    TC_TRY(close_role(place, connection, reader));
    TC_TRY(end_sessions(place, connection, reader, std::string(pid.text(0, 0))));
    return std::move(*signed_in);
}

// What a plain dump's load is for: the scratch database's name (empty: the role's own), the comment
// that tells the next start what it is (empty: restoring_comment), the answer when the role cannot
// be made, and what a failed step answers.
struct Load {
    std::string_view scratch;
    std::string_view comment;
    std::string_view no_role;
    Failed failed;
};

// A plain dump is code from outside. It is restored by a role made for this load alone (no
// superuser, no role or database making) into a scratch database that role owns, so nothing it
// runs reaches another database or role, and `read` reads it over the one connection of its reader
// (open_reader). The scratch database and both roles go whatever happened; a role that something
// out of the program's reach keeps stays closed (end_role) and the load stands.
common::Result<void> load_plain(const Place& place,
                                std::string_view target,
                                const fs::path& backup,
                                const Load& load,
                                const PlainReader& read) {
    TC_ASSIGN_OR_RETURN(const std::string password, library::credential::new_password());
    TC_ASSIGN_OR_RETURN(const std::string name_digits, library::credential::new_password());
    const std::string role = fmt::format("{}{}", restore_role_prefix, name_digits.substr(0, 16));
    const std::string scratch = load.scratch.empty() ? role : std::string(load.scratch);
    TC_ASSIGN_OR_RETURN(const std::string verifier, library::packed::scram_verifier(password));
    TC_ASSIGN_OR_RETURN(std::unique_ptr<Maintenance> admin, maintenance(place, target));
    door::pg::Connection& connection = *admin->lease;

    bool role_made = false;
    bool reader_made = false;
    std::unique_ptr<Maintenance> marker;
    const common::Result<void> made = [&]() -> common::Result<void> {
        // The role, the program's membership of it and the mark that keeps it from any sweep
        // come into being together: a program killed on the way leaves none of them, or all.
        TC_TRY(connection.exec_script("BEGIN"));
        common::Result<void> role_kept = [&]() -> common::Result<void> {
            // One session at a time, which pg_restore and then the reader take (only a role that
            // may make roles could lift the limit). It signs in only once the gate lets it, for
            // pg_restore: a program killed before then leaves a role that signs in no more.
            TC_TRY(run_quoted(connection,
                              "CREATE ROLE {} LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE "
                              "NOREPLICATION NOBYPASSRLS CONNECTION LIMIT 1 PASSWORD {} "
                              "VALID UNTIL '-infinity'",
                              {ident(role), literal(verifier)}));
            // Membership lets the program's role give the scratch database to it, end its
            // sessions and drop both again. The role inherits (it is a member of nothing else):
            // as the database's owner it takes the rights of the public schema's owner,
            // pg_database_owner, only by inheriting them.
            TC_TRY(run_quoted(connection, "GRANT {} TO CURRENT_USER", {ident(role)}));
            TC_TRY(mark(connection, kept_role_class, role));
            TC_TRY(connection.exec_script("COMMIT"));
            return common::ok();
        }();
        if (!role_kept) {
            static_cast<void>(connection.exec_script("ROLLBACK"));
            return role_kept;
        }
        role_made = true;
        // The dump's rows are a library's: the database lets in its role alone (as its owner),
        // and no other role of the server gets in while it is made.
        // Marked for the next start, should the load be cut off.
        std::string comment(load.comment);
        if (comment.empty()) {
            TC_ASSIGN_OR_RETURN(comment, restoring_mark(connection));
        }
        TC_TRY(door::create_private_database(connection, scratch, comment, role));
        return common::ok();
    }();
    common::Result<void> loaded = common::ok();
    const door::ToolLogin login{role, password};
    if (!made) {
        static_cast<void>(
            errlog::record_in(place.error_log_dir,
                              log_place,
                              fmt::format("the restore role: {}", made.failure_text())));
        loaded = common::fail(std::string(load.no_role));
    } else {
        loaded = watched(place, target, scratch, load.failed, [&]() -> common::Result<void> {
            // pg_restore signs in as the role once; the role is closed as soon as it is in.
            auto gate = LoginGate::hold(place, target, role);
            if (!gate) {
                return load.failed(
                    place, fmt::format("opening the restore role: {}", gate.failure_text()));
            }
            const common::Result<void> ran =
                run_restore(place, target, scratch, backup, std::nullopt, login, load.failed);
            const common::Result<void> closed = (*gate)->close();
            TC_TRY(ran);
            if (!closed) {
                return load.failed(place, closed.failure_text());
            }
            common::Result<door::pg::Connection> reader =
                open_reader(place, target, connection, role, scratch, marker, reader_made);
            if (!reader) {
                return load.failed(
                    place, fmt::format("reading the restored dump: {}", reader.failure_text()));
            }
            return read(*reader);
        });
    }

    // Whatever the load did, nothing of its roles outlives it: a role that stays is closed. The
    // program's stop cancels what these statements wait for.
    std::optional<Sweeping::Hold> cancelled_at_stop;
    if (auto hold = role_endings().hold(connection); hold) {
        cancelled_at_stop.emplace(std::move(*hold));
    }
    const auto end = [&](const std::string& ending) {
        const common::Result<Ended> ended = end_role(place, target, connection, ending);
        if (!ended) {
            const std::string detail =
                fmt::format("ending the restore role {}: {}", ending, ended.failure_text());
            if (loaded) {
                loaded = load.failed(place, detail);
            } else {
                static_cast<void>(errlog::record_in(place.error_log_dir, log_place, detail));
            }
        }
    };
    if (role_made) {
        end(role);
    }
    if (reader_made) {
        end(reader_of(role));
    }
    return loaded;
}

// The rows of a plain dump carried into the library's database (copy_rows).
common::Result<void> restore_plain(const Place& place,
                                   std::string_view target,
                                   std::string_view database,
                                   const fs::path& backup) {
    return load_plain(
        place,
        target,
        backup,
        Load{.scratch = {},
             .comment = {},
             .no_role = no_restore_role_text,
             .failed = failed_restore},
        [&](door::pg::Connection& reader) { return copy_rows(place, target, database, reader); });
}

// Only a library's database becomes a library: it holds the level table.
common::Result<void>
require_library(const Place& place, std::string_view target, std::string_view database) {
    TC_ASSIGN_OR_RETURN(const door::Pool pool, door::open_for(place.door, target, database));
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(
        door::pg::Rows rows,
        lease->exec("SELECT to_regclass('public.collection_library_level') IS NOT NULL"));
    if (rows.text(0, 0) != "t") {
        return common::fail(std::string(not_a_library_text));
    }
    return common::ok();
}

// Whether the role is gone since it was listed (a sweep of another copy of the program, on the same
// server, ended it first); false when that cannot be told.
bool gone_meanwhile(door::pg::Connection& connection, const std::string& role) {
    const auto there = role_exists(connection, role);
    return there && !*there;
}

} // namespace

common::Result<void> restore_into(const Place& place,
                                  std::string_view target,
                                  std::string_view database,
                                  const fs::path& backup,
                                  const std::optional<seal::Key>& key) {
    {
        TC_TRY(keep_database(place, target, database));
        TC_ASSIGN_OR_RETURN(std::unique_ptr<Maintenance> admin, maintenance(place, target));
        TC_ASSIGN_OR_RETURN(const std::string comment, restoring_mark(*admin->lease));
        TC_TRY(run_quoted(
            *admin->lease, "COMMENT ON DATABASE {} IS {}", {ident(database), literal(comment)}));
    }
    if (!key) {
        return restore_plain(place, target, database, backup);
    }
    return watched(place, target, database, failed_restore, [&]() -> common::Result<void> {
        TC_TRY(run_restore(place, target, database, backup, key, std::nullopt, failed_restore));
        return require_library(place, target, database);
    });
}

common::Result<void> load_plain_dump(const Place& place,
                                     std::string_view target,
                                     const fs::path& backup,
                                     std::string_view scratch,
                                     std::string_view comment,
                                     std::string_view no_role,
                                     const PlainReader& read) {
    return load_plain(
        place,
        target,
        backup,
        Load{.scratch = scratch, .comment = comment, .no_role = no_role, .failed = as_it_stands},
        read);
}

void stop_restores() {
    {
        const std::lock_guard hold(running().mutex);
        running().stopping = true;
    }
    running().changed.notify_all();
    role_endings().stop();
}

common::Result<void>
finish_restore(const Place& place, std::string_view target, std::string_view database) {
    TC_ASSIGN_OR_RETURN(std::unique_ptr<Maintenance> admin, maintenance(place, target));
    TC_TRY(run_quoted(*admin->lease,
                      "COMMENT ON DATABASE {} IS {}",
                      {ident(database), literal(door::library_mark)}));
    let_go_of_database(target, database);
    return common::ok();
}

common::Result<void>
drop_unfinished(const Place& place, std::string_view target, std::string_view database) {
    TC_ASSIGN_OR_RETURN(std::unique_ptr<Maintenance> admin, maintenance(place, target));
    // The database was made for this restore and never registered: nothing else may hold it.
    TC_TRY(door::drop_database(*admin->lease, database));
    let_go_of_database(target, database);
    return common::ok();
}

Swept sweep_unfinished(const Place& place,
                       std::string_view target,
                       const std::vector<std::string>& registered) {
    Swept swept;
    auto admin = maintenance(place, target);
    if (!admin) {
        swept.again = true;
        return swept;
    }
    door::pg::Connection& connection = *(*admin)->lease;
    // Roles left by a restore cut off, with every session still signed in as them (a dump's code
    // may run on and have switched off every setting that would end it, and anyone who learnt a
    // password it set may have signed in) and what they own. A running restore marks its role in
    // a session of the login, and is passed over; so is one whose copy died a moment ago and whose
    // session the server still lists, until a later sweep.
    auto roles = connection.exec(
        "SELECT r.rolname, EXISTS (SELECT FROM pg_catalog.pg_stat_activity a WHERE a.usename = "
        "session_user AND a.application_name = $2 || r.oid::text) FROM pg_catalog.pg_roles r "
        "WHERE starts_with(r.rolname, $1) AND pg_catalog.pg_has_role(r.oid, 'USAGE') ORDER BY 1",
        {std::string(restore_role_prefix), std::string(kept_role_mark)});
    swept.again = !roles;
    for (int row = 0; roles && row < roles->row_count() && going_on(place); ++row) {
        const std::string role(roles->text(row, 0));
        if (roles->text(row, 1) == "t") {
            swept.again = true;
            continue;
        }
        const auto ended = end_role(place, target, connection, role);
        if (ended) {
            swept.dropped.insert(swept.dropped.end(), ended->dropped.begin(), ended->dropped.end());
        } else if (for_a_later_sweep(connection, ended.failure_text())) {
            swept.again = true;
        } else if (!gone_meanwhile(connection, role)) {
            // What kept the role is recorded, unless another copy's sweep ended it meanwhile.
            static_cast<void>(errlog::record_in(
                place.error_log_dir,
                log_place,
                fmt::format("ending the restore role {}: {}", role, ended.failure_text())));
        }
    }

    // The libraries' databases of restores cut off, whoever is still connected to them; none that
    // a session of the login uses (a library of a copy of the program, or a restore's session that
    // has not ended yet) until it does no more.
    auto found = connection.exec(
        "SELECT d.datname, EXISTS (SELECT FROM pg_catalog.pg_stat_activity a WHERE a.usename = "
        "session_user AND (a.application_name = $3 || d.oid::text OR a.application_name = $4 || "
        "pg_catalog.md5(d.datname) OR a.datid = d.oid)) FROM "
        "pg_catalog.pg_database d JOIN pg_catalog.pg_shdescription s ON s.objoid = d.oid AND "
        "s.classoid = 'pg_catalog.pg_database'::pg_catalog.regclass WHERE "
        "pg_catalog.pg_has_role(d.datdba, 'USAGE') AND NOT "
        "starts_with(pg_catalog.pg_get_userbyid(d.datdba), $2) AND "
        "s.description ~ ('^' || $1 || ' since [0-9]{1,12}$') ORDER BY 1",
        {std::string(restoring_comment),
         std::string(restore_role_prefix),
         std::string(kept_database_mark),
         std::string(kept_new_database_mark)});
    swept.again = swept.again || !found;
    for (int row = 0; found && row < found->row_count() && going_on(place); ++row) {
        const std::string database(found->text(row, 0));
        if (std::find(registered.begin(), registered.end(), database) != registered.end()) {
            // Registered by a version that turned the mark only once the library had opened, and
            // cut off before: it is a library, whichever copy of the program looks.
            static_cast<void>(run_quoted(connection,
                                         "COMMENT ON DATABASE {} IS {}",
                                         {ident(database), literal(door::library_mark)}));
            continue;
        }
        if (found->text(row, 1) == "t") {
            swept.again = true;
            continue;
        }
        if (auto gone = door::drop_database(connection, database); gone) {
            swept.dropped.push_back(database);
        } else if (for_a_later_sweep(connection, gone.error().text())) {
            swept.again = true;
        }
    }
    if (!going_on(place)) {
        swept.again = true;
    }
    return swept;
}

LeftDatabase drop_left_database(const Place& place,
                                std::string_view target,
                                std::string_view database,
                                const std::vector<std::string>& registered) {
    if (!door::name_ok(database) ||
        std::find(registered.begin(), registered.end(), database) != registered.end()) {
        return LeftDatabase::gone;
    }
    auto admin = maintenance(place, target);
    if (!admin) {
        return LeftDatabase::later;
    }
    door::pg::Connection& connection = *(*admin)->lease;
    const auto found = connection.exec(
        "SELECT coalesce(pg_catalog.shobj_description(d.oid, 'pg_database'), '') FROM "
        "pg_catalog.pg_database d WHERE d.datname = $1 AND pg_catalog.pg_has_role(d.datdba, "
        "'USAGE')",
        {std::string(database)});
    if (!found) {
        return LeftDatabase::later;
    }
    if (found->row_count() == 0 || !door::marked_as_made(found->text(0, 0))) {
        return LeftDatabase::gone;
    }
    // The note that names it was its restore's: nothing else uses the database, whoever is still
    // connected.
    if (auto gone = door::drop_database(connection, database); !gone) {
        if (for_a_later_sweep(connection, gone.error().text())) {
            return LeftDatabase::later;
        }
        static_cast<void>(
            errlog::record_in(place.error_log_dir,
                              log_place,
                              fmt::format("dropping the database {} a restore left: {}",
                                          door::quoted(database),
                                          gone.error().text())));
    }
    return LeftDatabase::gone;
}

} // namespace backup::restore
