/*
 * Turns a target name and a database name into checked PostgreSQL connection settings, and builds
 * on them a pool of connections, a URL with its password masked and a command for the dump and
 * restore programs. build_config is where all of these begin: it accepts bare names, looks the
 * target up in a fixed table and has check_config hold the result to loopback hosts and one socket
 * folder. Pool and its leases share one mutex-guarded Lease::State, where a Lease registers itself
 * when made and hands its connection back when destroyed. A thread may also be bound to lease
 * rules for one pool, which makes Pool::get choose between the main part and the smaller part for
 * statements that may wait. The remaining code cleans up password files and creates or drops
 * databases in an order that keeps them closed until they are ready.
 */
#include "door/door.hpp"

#include "common/files.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace door {

namespace {

// The prefix sets a refusal by rule apart from an ordinary failure: build_config reports a missing
// keyring through common::fail, without it.
tl::unexpected<common::Failure> refuse(std::string reason) {
    return common::fail(fmt::format("{}{}", refusal_prefix, reason));
}

std::string name_rule_text(std::string_view what, std::string_view value) {
    return fmt::format(
        "'{}' is not a {} NAME (lowercase letters, digits, underscores only); no address is "
        "accepted anywhere in this tool",
        value,
        what);
}

// Path equality component by component, so "a/b/" and "a/b" are the same folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Iterating "a/b/" gives "a", "b" and an empty last part, which is dropped here. The
    // comparison is of text alone: "." and ".." are kept as parts, so "a/./b" differs from "a/b",
    // and no link is resolved.
    auto components = [](const std::filesystem::path& path) {
        std::vector<std::string> parts;
        for (const auto& part : path) {
            if (!part.empty()) {
                parts.push_back(part.string());
            }
        }
        return parts;
    };
    return components(a) == components(b);
}

// "127.0.0.1" and "::1" in any of their written forms.
bool loopback_address(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return ntohl(v4.s_addr) == INADDR_LOOPBACK;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

// Needed for the socket folder in url_for, whose slashes would otherwise end the host part of the
// URL: "/a/pg-run" becomes "%2Fa%2Fpg-run".
std::string percent_encoded(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Unsigned, so that a byte above 0x7f formats as two hex digits and not as a negative
        // number: the bytes C3 A9 become "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// A field of a libpq password file, where ':' and '\' are escaped.
std::string passfile_field(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

} // namespace

std::string_view target_name(Target target) {
    switch (target) {
    case Target::local:
        return "local";
    case Target::packed:
        return "packed";
    }
    // Reached only by a value outside the enumeration, which is then treated as local.
    return "local";
}

std::optional<Target> target_named(std::string_view name) {
    // Goes through target_name, so the two directions cannot disagree. A new enumerator must be
    // added to this list, and to known_targets, before its name is found.
    for (const Target target : {Target::local, Target::packed}) {
        if (target_name(target) == name) {
            return target;
        }
    }
    return std::nullopt;
}

// Built once, on the first call, and then shared by all callers. The host of the packed row is not
// what gets connected to: build_config puts the socket folder in its place.
const std::vector<KnownTarget>& known_targets() {
    static const std::vector<KnownTarget> targets{
        {.name = std::string(target_name(Target::local)),
         .host = "localhost",
         .port = 5432,
         .packed = false},
        {.name = std::string(target_name(Target::packed)),
         .host = "localhost",
         .port = packed_port,
         .packed = true},
    };
    return targets;
}

std::optional<KnownTarget> known_target(std::string_view name) {
    for (const KnownTarget& target : known_targets()) {
        if (target.name == name) {
            return target;
        }
    }
    return std::nullopt;
}

std::filesystem::path packed_socket_dir(const Setup& setup) {
    return setup.real_app_support_dir / "pg-run";
}

// Plain ASCII comparisons, independent of the locale. Since '.', ':', '/' and '-' are all refused,
// neither a numeric address nor a URL can pass as a name; it also means that a checked name needs
// no escaping in url_for.
bool name_ok(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

// These databases come with every PostgreSQL cluster, so build_config marks them foreign whatever
// ownership the caller asked for.
bool never_owned(std::string_view database) {
    return database == "postgres" || database == "template0" || database == "template1";
}

// Matches the words anywhere in the name and in any case, so it rather forbids too much than too
// little: "PGHOST" and "database_url" match, and so does "CURL_HOME", through "URL".
bool env_name_forbidden(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    for (std::string_view text : {"DATABASE", "NEON", "POSTGRES", "PG", "URL"}) {
        if (upper.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

common::Result<BuiltConfig> build_config(const Setup& setup,
                                         std::string_view target,
                                         std::string_view database,
                                         Ownership ownership) {
    // The form of the name is checked before the table is searched, so someone who passes an
    // address is told the rule about names instead of seeing a list of targets.
    if (!name_ok(target)) {
        return refuse(name_rule_text("target", target));
    }
    std::optional<KnownTarget> row = known_target(target);
    if (!row) {
        std::string names;
        for (const KnownTarget& known : known_targets()) {
            names += names.empty() ? known.name : ", " + known.name;
        }
        return refuse(
            fmt::format("target '{}' is not known; the known targets are: {}", target, names));
    }
    if (!name_ok(database)) {
        return refuse(name_rule_text("database", database));
    }
    ClientConfig config;
    // The packed target is reached through its socket folder as a fixed user. For the local target
    // user and password stay unset, and connect_params passes them on as empty strings.
    if (row->packed) {
        config.hosts.push_back(
            {.kind = ClientHost::Kind::socket_folder, .text = packed_socket_dir(setup).string()});
        config.user = std::string(packed_user);
        // The password is asked for only on this branch, so work on the local target does not
        // depend on a keyring.
        if (!setup.app_password) {
            return common::fail(
                "the library database's password could not be read from the keyring: no keyring "
                "is available");
        }
        TC_ASSIGN_OR_RETURN(config.password, setup.app_password());
    } else {
        config.hosts.push_back({.kind = ClientHost::Kind::host_name, .text = row->host});
    }
    config.port = row->port;
    config.dbname = std::string(database);
    config.ownership = never_owned(database) ? Ownership::foreign : ownership;
    // The finished configuration is checked, not just the inputs, so a row added to known_targets
    // with a host off the allow-list is refused here before anything connects.
    TC_TRY(check_config(setup, config));
    return BuiltConfig{.config = std::move(config), .target = *row};
}

// Every host and every host address has to pass; one bad entry among good ones refuses the whole
// configuration. An empty host list is refused too, because the choice of server would then fall
// to the driver.
common::Result<void> check_config(const Setup& setup, const ClientConfig& config) {
    if (config.hosts.empty()) {
        return refuse("the configuration names no host, so the driver would use its default");
    }
    for (const ClientHost& host : config.hosts) {
        switch (host.kind) {
        case ClientHost::Kind::socket_folder:
            // The one folder allowed is derived anew from the setup, not taken from the
            // configuration that is being checked.
            if (!same_folder(host.text, packed_socket_dir(setup))) {
                return refuse(fmt::format("the configuration names a unix-socket path ({}), which "
                                          "is not on the allow-list",
                                          host.text));
            }
            break;
        case ClientHost::Kind::host_name:
            // Host names are compared as exact text, so "LOCALHOST" is refused, while the
            // addresses further down may be written in any form that parses.
            if (host.text != "localhost" && host.text != "127.0.0.1" && host.text != "::1") {
                return refuse(fmt::format(
                    "host '{}' is not on the allow-list (localhost, 127.0.0.1, ::1)", host.text));
            }
            break;
        }
    }
    for (const std::string& address : config.host_addresses) {
        if (!loopback_address(address)) {
            return refuse(fmt::format("host address '{}' is not on the allow-list (127.0.0.1, ::1)",
                                      address));
        }
    }
    return common::ok();
}

// Only the first host is passed on. The fallback to an empty host would let the driver choose,
// which check_config refuses; run that first on a configuration that did not come from
// build_config.
pg::ConnectParams connect_params(const ClientConfig& config) {
    return pg::ConnectParams{.host =
                                 config.hosts.empty() ? std::string() : config.hosts.front().text,
                             .port = config.port,
                             .user = config.user.value_or(""),
                             .password = config.password.value_or(""),
                             .dbname = config.dbname,
                             .ownership = config.ownership};
}

// --- Pool ---------------------------------------------------------------------------------

struct Lease::State {
    pg::ConnectParams params;
    // Bounds idle and leased connections together: take() makes a new connection only when none is
    // idle and fewer than this many are out.
    std::size_t max_connections = 0;
    std::chrono::milliseconds wait{0};
    // Guards the changing fields below. It is not held while a connection is tested or opened, a
    // cancel request is sent, or a caller's function runs, since each of these can take long or
    // come back to the pool.
    std::mutex mutex;
    std::condition_variable freed;
    // Used from the back, so the connection returned last is leased first and the others stay idle
    // longest.
    std::vector<pg::Connection> idle;
    // Counts a place from the moment take() reserves it, so it includes connections still being
    // tested or opened, which have no entry in `running` yet.
    std::size_t out = 0;
    // Leases of Pool::get_for_waiting out now, and how many may be.
    std::size_t waiting_out = 0;
    std::size_t most_waiting = 1;

    // The leases out now, by serial: the thread that took each, and how to cancel its statement.
    struct Running {
        std::thread::id thread;
        // Shared, so that cancel_where can go on using it after it has let go of the lock. Null
        // when the connection gave no canceller; such a lease is passed over.
        std::shared_ptr<const pg::Canceller> canceller;
        int backend = 0;       // the server process of the connection
        bool may_wait = false; // leased by get_for_waiting
        // Cancel requests for its statement on their way to the server: the lease goes back only
        // once they have arrived, so that none ends a statement of whoever leases it next.
        std::size_t cancelling = 0;
    };

    // Keyed by serial and not by server process, so an entry means one particular lease, even when
    // the same connection is leased again later.
    std::map<std::uint64_t, Running> running;
    std::uint64_t next_serial = 1;
    // Told when a cancel request has arrived (Running::cancelling fell).
    std::condition_variable cancelled;

    // Sends a cancel request for the statement of every lease out now that `which` chooses; each
    // such lease goes back only after its request has arrived.
    void cancel_where(const std::function<bool(const Running&)>& which);

    // Pool::waiting_held_by and Pool::note_held_up_by: the last holders named, when, and whether a
    // caller of waiting_held_by is asking now.
    std::string held_by;
    std::chrono::steady_clock::time_point held_by_at;
    bool asking = false;
    std::condition_variable answered;
};

// LeaseRules in force for one thread, and how many leases of the part for waits the thread holds
// under them.
struct LeaseRulesInForce {
    LeaseRules rules;
    // Atomic because it is changed without the state's mutex, and a lease may be destroyed on
    // another thread than the one that took it.
    std::atomic<std::size_t> waiting_held{0};
};

namespace {

// The rules of this thread and the pool they hold it to (its shared state), set by LeaseRulesHeld.
struct ThreadRules {
    // Serves only as an identity to compare with a pool's state; it is never dereferenced.
    const void* pool = nullptr;
    std::shared_ptr<LeaseRulesInForce> bound;
};

thread_local ThreadRules thread_rules;

} // namespace

Lease::Lease(std::shared_ptr<State> state, pg::Connection connection, bool may_wait)
    : state_(std::move(state))
    , connection_(std::move(connection))
    , may_wait_(may_wait) {
    // Asked of the member, since the parameter has already been moved from, and before the lock is
    // taken. The server process number is recorded below as well, so that other threads can read
    // it without touching a connection in use.
    std::optional<pg::Canceller> canceller = connection_->canceller();
    std::lock_guard lock(state_->mutex);
    // The serial is taken under the state's lock, which an initializer would not hold.
    // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer)
    serial_ = state_->next_serial++;
    state_->running.emplace(
        serial_,
        State::Running{.thread = std::this_thread::get_id(),
                       .canceller =
                           canceller ? std::make_shared<const pg::Canceller>(std::move(*canceller))
                                     : nullptr,
                       .backend = connection_->backend_pid(),
                       .may_wait = may_wait});
}

void Lease::State::cancel_where(const std::function<bool(const Running&)>& which) {
    // Collected under the lock and used after it: each entry pairs the serial, to find the lease
    // again, with a shared hold on the canceller.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const pg::Canceller>>> cancels;
    {
        std::lock_guard lock(mutex);
        for (auto& [serial, lease] : running) {
            if (lease.canceller && which(lease)) {
                // Raised in the same locked stretch that chose the lease, so a destructor that
                // looks at the count afterwards waits for this request.
                ++lease.cancelling;
                cancels.emplace_back(serial, lease.canceller);
            }
        }
    }
    // Outside the lock: a request is a round trip to the server, which has signalled the
    // statement's server process by the time it answers.
    for (const auto& [serial, canceller] : cancels) {
        (void)canceller->cancel();
    }
    {
        // The count falls whether or not the request succeeded, as the result of cancel() is
        // ignored; otherwise a failed request would leave the lease's destructor waiting forever.
        std::lock_guard lock(mutex);
        for (const auto& [serial, canceller] : cancels) {
            // The lease waits for this before it goes.
            --running.at(serial).cancelling;
        }
    }
    cancelled.notify_all();
}

Lease::~Lease() {
    // A lease whose state was moved away has nothing to give back.
    if (!state_) {
        return;
    }
    {
        // The wait gets a block of its own so that the mutex is free again while `returned` runs
        // below, which may talk to the server.
        std::unique_lock lock(state_->mutex);
        state_->cancelled.wait(lock, [&] { return state_->running.at(serial_).cancelling == 0; });
    }
    // `returned` sees the connection while it still belongs to this lease, before it goes into the
    // idle list where another thread could take it. A lease that never went through get_under's
    // `follow` has no bound_ and skips this.
    if (bound_) {
        if (connection_ && connection_->is_open() && bound_->rules.returned) {
            bound_->rules.returned(*connection_);
        }
        if (bound_waiting_) {
            --bound_->waiting_held;
        }
    }
    std::lock_guard lock(state_->mutex);
    state_->running.erase(serial_);
    // A closed connection is dropped instead of kept. As `out` falls all the same, its place is
    // free for a new connection.
    if (connection_ && connection_->is_open()) {
        state_->idle.push_back(std::move(*connection_));
    }
    --state_->out;
    if (may_wait_) {
        --state_->waiting_out;
    }
    // Callers of get() and of get_for_waiting() wait for different things: each looks again.
    state_->freed.notify_all();
}

Pool::Pool(pg::ConnectParams params, std::size_t max_connections, std::chrono::milliseconds wait)
    : state_(std::make_shared<Lease::State>()) {
    state_->params = std::move(params);
    state_->max_connections = max_connections;
    state_->wait = wait;
    // A quarter of the pool, rounded down, but at least one: 10 connections allow 2 waiting
    // leases, and 3 connections allow 1.
    state_->most_waiting = std::max<std::size_t>(max_connections / 4, 1);
}

const std::string& Pool::database() const {
    return state_->params.dbname;
}

// The new pool has its own state: it shares no connections or limits with this one, and lease
// rules that hold a thread to this pool do not reach it.
Pool Pool::apart(std::size_t max_connections) const {
    return Pool(state_->params, max_connections, state_->wait);
}

// Chooses by the thread that took the lease, even if the lease has since been passed to another
// thread. Returns once the requests have been sent and answered.
void Pool::cancel_statements_of(std::thread::id thread) const {
    state_->cancel_where(
        [&](const Lease::State::Running& lease) { return lease.thread == thread; });
}

common::Result<Lease> Pool::get() const {
    // Rules bind a thread to one pool only; a get() on any other pool takes the plain path below.
    if (thread_rules.bound && thread_rules.pool == state_.get()) {
        return get_under(thread_rules.bound);
    }
    TC_ASSIGN_OR_RETURN(std::optional<Lease> lease, take(state_->wait, false));
    if (!lease) {
        return common::fail("no database connection became free within {} seconds",
                            std::chrono::duration_cast<std::chrono::seconds>(state_->wait).count());
    }
    return std::move(*lease);
}

// Takes a connection of the main part first, lets `must_wait` decide with it, and if the work may
// wait gives it back and takes one of the part for waits instead. Both waits share the deadline
// `give_up`.
common::Result<Lease> Pool::get_under(const std::shared_ptr<LeaseRulesInForce>& bound) const {
    const LeaseRules& rules = bound->rules;
    // The time left until the deadline, but never less than `least_wait`: with 200 ms left and a
    // least wait of 500 ms the result is 500 ms, and a deadline already past gives 500 ms as well.
    const auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                            rules.give_up - std::chrono::steady_clock::now()),
                        rules.least_wait);
    };
    const auto none_free = [&](bool waiting) {
        if (rules.none_free) {
            return common::fail(rules.none_free(waiting));
        }
        return common::fail("no database connection became free within {} seconds",
                            std::chrono::duration_cast<std::chrono::seconds>(left()).count());
    };
    const auto follow = [&](Lease lease, bool waiting) -> common::Result<Lease> {
        // The lease is bound and counted before `leased` runs. If that fails, the lease is
        // destroyed on the way out, and its destructor then calls `returned` and lowers the count
        // again.
        lease.bound_ = bound;
        lease.bound_waiting_ = waiting;
        if (waiting) {
            ++bound->waiting_held;
        }
        if (rules.leased) {
            TC_TRY(rules.leased(*lease));
        }
        return lease;
    };
    // A thread that holds a connection of the part for waits is past its wait there: what it takes
    // besides (a writer's second read) comes from the main part, so two writers never wait for each
    // other's second connection.
    const bool nested = bound->waiting_held > 0;
    {
        // Lives only in this block, so when the work must wait the connection is back in the pool
        // before the next take() begins. A thread that kept it would occupy a place in the main
        // part all through its wait.
        TC_ASSIGN_OR_RETURN(std::optional<Lease> main, take(left(), false));
        if (!main) {
            return none_free(false);
        }
        bool must = false;
        if (!nested && rules.must_wait) {
            // Asked on the main lease before it is bound: if the answer is yes, that lease goes
            // back without `leased` or `returned` having run for it.
            TC_ASSIGN_OR_RETURN(must, rules.must_wait(**main));
        }
        if (!must) {
            return follow(std::move(*main), false);
        }
    }
    TC_ASSIGN_OR_RETURN(std::optional<Lease> waiting, take(left(), true));
    if (!waiting) {
        return none_free(true);
    }
    return follow(std::move(*waiting), true);
}

// Returns an empty optional when the time runs out and an error only when connecting fails. Like
// get_for_waiting, it calls take() directly, so the thread's lease rules do not apply.
common::Result<std::optional<Lease>> Pool::get_within(std::chrono::milliseconds wait) const {
    return take(wait, false);
}

common::Result<std::optional<Lease>> Pool::get_for_waiting(std::chrono::milliseconds wait) const {
    return take(wait, true);
}

// Lets one caller at a time put the question, while the others wait for its answer. `fresh` is
// both the age up to which an answer is reused and the longest single wait: with 1000 ms, an
// answer 400 ms old is returned at once and one 1000 ms old is asked for again.
common::Result<std::string>
Pool::waiting_held_by(const std::function<common::Result<std::string>()>& ask,
                      std::chrono::milliseconds fresh) const {
    std::unique_lock lock(state_->mutex);
    for (;;) {
        if (!state_->held_by.empty() &&
            std::chrono::steady_clock::now() - state_->held_by_at < fresh) {
            return state_->held_by;
        }
        if (!state_->asking) {
            break;
        }
        // Waking proves nothing, whether by notice or by time running out, so the loop looks at
        // everything again. After a failed or empty answer one of those woken finds `asking` false
        // and asks for itself.
        state_->answered.wait_for(lock, fresh);
    }
    state_->asking = true;
    // `ask` runs unlocked so that leases can come and go meanwhile, and so that it may use this
    // pool itself; under the lock that would block forever.
    lock.unlock();
    common::Result<std::string> answer = ask();
    lock.lock();
    state_->asking = false;
    // A failure or an empty answer goes back to this caller alone; the names noted earlier stay,
    // with their old time.
    if (answer && !answer->empty()) {
        state_->held_by = *answer;
        state_->held_by_at = std::chrono::steady_clock::now();
    }
    state_->answered.notify_all();
    return answer;
}

// Stores holders learned in another way, so that callers of waiting_held_by can use them without
// asking. An empty text is ignored and does not erase the last names.
void Pool::note_held_up_by(const std::string& holders) const {
    if (holders.empty()) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    state_->held_by = holders;
    state_->held_by_at = std::chrono::steady_clock::now();
}

// Empty when nothing was noted at or after `since`, so names left from an earlier wait are not
// blamed for the current one.
std::string Pool::held_up_since(std::chrono::steady_clock::time_point since) const {
    std::lock_guard lock(state_->mutex);
    if (state_->held_by.empty() || state_->held_by_at < since) {
        return {};
    }
    return state_->held_by;
}

// A snapshot: a lease may be taken or given back as soon as the lock is released, so a number in
// the list can be out of date when it is used.
std::vector<int> Pool::leased_backends() const {
    std::vector<int> backends;
    std::lock_guard lock(state_->mutex);
    for (const auto& [serial, lease] : state_->running) {
        backends.push_back(lease.backend);
    }
    return backends;
}

std::vector<int> Pool::backends_on(std::thread::id thread) const {
    std::vector<int> backends;
    std::lock_guard lock(state_->mutex);
    for (const auto& [serial, lease] : state_->running) {
        if (lease.thread == thread) {
            backends.push_back(lease.backend);
        }
    }
    return backends;
}

// Both must match. A server process number alone could by now belong to a lease of another thread,
// because connections are reused.
void Pool::cancel_statement_of(int backend, std::thread::id thread) const {
    state_->cancel_where([&](const Lease::State::Running& lease) {
        return lease.backend == backend && lease.thread == thread;
    });
}

// The rules in force before are saved first and put back by the destructor, so these objects can
// be nested. They must end in reverse order and on the thread that made them, as the rules are
// kept per thread. Leases taken under the rules share ownership of them and may outlive this
// object.
LeaseRulesHeld::LeaseRulesHeld(const Pool& pool, LeaseRules rules)
    : previous_pool_(thread_rules.pool)
    , previous_(std::move(thread_rules.bound)) {
    auto bound = std::make_shared<LeaseRulesInForce>();
    bound->rules = std::move(rules);
    thread_rules.pool = pool.state_.get();
    thread_rules.bound = std::move(bound);
}

LeaseRulesHeld::~LeaseRulesHeld() {
    thread_rules.pool = previous_pool_;
    thread_rules.bound = std::move(previous_);
}

std::vector<int> Pool::waiting_backends() const {
    std::vector<int> backends;
    std::lock_guard lock(state_->mutex);
    for (const auto& [serial, lease] : state_->running) {
        if (lease.may_wait) {
            backends.push_back(lease.backend);
        }
    }
    return backends;
}

// `wait` limits only the wait for a free place; testing idle connections and opening a new one
// come on top. An empty optional means that time ran out, an error that connecting failed.
common::Result<std::optional<Lease>> Pool::take(std::chrono::milliseconds wait,
                                                bool may_wait) const {
    std::unique_lock lock(state_->mutex);
    // With 8 connections at most 2 may be out for waiting: a third such caller waits here even
    // while 6 places are free, and those remain open to ordinary callers. A wait of zero checks
    // once and returns.
    const bool free = state_->freed.wait_for(lock, wait, [&] {
        return (!may_wait || state_->waiting_out < state_->most_waiting) &&
               (!state_->idle.empty() || state_->out < state_->max_connections);
    });
    if (!free) {
        return std::optional<Lease>();
    }
    // The place is reserved before the lock is released. Otherwise two threads could both see the
    // last place free and both open a connection.
    ++state_->out;
    if (may_wait) {
        ++state_->waiting_out;
    }
    // Each idle connection that fails its test is dropped and the next is tried, under the same
    // reservation; only when none is left is a new one opened.
    while (!state_->idle.empty()) {
        pg::Connection connection = std::move(state_->idle.back());
        state_->idle.pop_back();
        lock.unlock();
        // Test on reuse: a connection the server has closed since is dropped, not handed out.
        if (connection.is_open() && connection.exec_script("")) {
            return std::optional<Lease>(Lease(state_, std::move(connection), may_wait));
        }
        lock.lock();
    }
    lock.unlock();
    auto connected = pg::Connection::connect(state_->params);
    if (!connected) {
        std::lock_guard relock(state_->mutex);
        // Gives the reservation back by hand, since no Lease exists whose destructor would do it,
        // and wakes the others because the place is free again.
        --state_->out;
        if (may_wait) {
            --state_->waiting_out;
        }
        state_->freed.notify_all();
        // The failure keeps the connection error's text, all a caller of the pool reads of it.
        // NOLINTNEXTLINE(cppcoreguidelines-slicing)
        return common::fail(std::move(connected).error());
    }
    return std::optional<Lease>(Lease(state_, std::move(*connected), may_wait));
}

common::Result<Pool> open_for(const Setup& setup,
                              std::string_view target,
                              std::string_view database,
                              Ownership ownership) {
    TC_ASSIGN_OR_RETURN(BuiltConfig built, build_config(setup, target, database, ownership));
    return Pool(connect_params(built.config));
}

common::Result<Pool>
open_for(const Setup& setup, Target target, std::string_view database, Ownership ownership) {
    // Goes by way of the name, so a caller with an enumerator passes the same checks as one with
    // text.
    return open_for(setup, target_name(target), database, ownership);
}

common::Result<BuiltConfig>
build_config(const Setup& setup, Target target, std::string_view database, Ownership ownership) {
    return build_config(setup, target_name(target), database, ownership);
}

common::Result<std::string>
url_for(const Setup& setup, std::string_view target, std::string_view database) {
    // Builds the whole configuration although only parts of it are printed, so a refused name
    // gives no URL, and the packed target needs a readable password even though the URL shows
    // asterisks in its place.
    TC_ASSIGN_OR_RETURN(BuiltConfig built, build_config(setup, target, database));
    if (built.target.packed) {
        return fmt::format("postgres://{}:{}@{}:{}/{}",
                           packed_user,
                           "********",
                           percent_encoded(packed_socket_dir(setup).string()),
                           built.target.port,
                           database);
    }
    return fmt::format("postgres://{}:{}/{}", built.target.host, built.target.port, database);
}

// --- Tools --------------------------------------------------------------------------------

void scrub_command(const Setup& setup, Command& command) {
    // Goes through the names in the setup's environment and not those of the command, so a
    // variable that only the command has is left alone.
    for (const auto& [name, value] : setup.environment) {
        if (env_name_forbidden(name)) {
            command.environment.erase(name);
        }
    }
}

// The password file moves along with the command. `command.passed` holds only the descriptor's
// number, so the ToolCommand must stay alive until the program has been started.
ToolCommand::ToolCommand(ToolCommand&& other) noexcept = default;

ToolCommand::~ToolCommand() = default;

namespace {

// The descriptor number a tool gets its password file as.
constexpr int password_descriptor = 3;

// A file with no name, of mode 0600: a memory file, or where the system has none an unnamed file
// of the folder; -1 and errno when neither can be made.
int unnamed_private_file(const std::filesystem::path& folder) {
    // Close-on-exec, here and for the folder's file, so that no other program started meanwhile
    // inherits the password.
    const int memory = ::memfd_create("pgpass", MFD_CLOEXEC);
    if (memory >= 0) {
        // A memory file begins with mode 0777, which libpq refuses for a password file.
        if (::fchmod(memory, 0600) == 0) {
            return memory;
        }
        // Kept across close(), which may overwrite errno; the caller reports errno as the reason.
        const int error = errno;
        ::close(memory);
        errno = error;
        return -1;
    }
    return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Writes "{host}:{port}:*:{user}:{password}" into a new file that has no name; gives it open.
common::Result<common::UniqueFd> write_password_file(const std::filesystem::path& folder,
                                                     std::string_view program,
                                                     std::string_view host,
                                                     std::uint16_t port,
                                                     std::string_view user,
                                                     std::string_view password) {
    common::UniqueFd file(unnamed_private_file(folder));
    if (!file) {
        return common::fail(
            "writing a password file for {}: {}", program, common::errno_text(errno));
    }
    // '*' matches any database, so the line still serves if the tool connects to more than one.
    // Host, port and user must equal what the tool is told in its arguments, because libpq finds
    // the password by them. An example is "localhost:5432:*:ann:a\:b" for the password "a:b".
    const std::string line = fmt::format("{}:{}:*:{}:{}\n",
                                         passfile_field(host),
                                         port,
                                         passfile_field(user),
                                         passfile_field(password));
    if (const int error = common::write_all(file.get(), line); error != 0) {
        return common::fail(
            "writing a password file for {}: {}", program, common::errno_text(error));
    }
    return file;
}

} // namespace

common::Result<ToolCommand> pg_tool(const Setup& setup,
                                    const std::filesystem::path& programs_folder,
                                    std::string_view program,
                                    std::string_view target,
                                    std::string_view database,
                                    const std::optional<ToolLogin>& login) {
    // Compared with whole names before it is joined to the folder, so a path such as "../x" cannot
    // choose another program.
    if (program != "pg_dump" && program != "pg_restore") {
        return refuse(fmt::format("{} is not a program the door starts", quoted(program)));
    }
    TC_ASSIGN_OR_RETURN(BuiltConfig built, build_config(setup, target, database));
    ToolCommand tool;
    tool.command.program = programs_folder / std::string(program);
    tool.command.environment = setup.environment;
    // Must come before PGPASSFILE is set further down: that name contains "PG" and would be
    // removed again. What it takes out are inherited variables such as PGOPTIONS, which would
    // otherwise steer the tool.
    scrub_command(setup, tool.command);
    std::string host;
    std::filesystem::path password_folder;
    ToolLogin as;
    std::string passfile;
    if (built.target.packed) {
        host = packed_socket_dir(setup).string();
        // Private to this user (mode 0700): where a system without memory files puts the password.
        password_folder = host;
        as = ToolLogin{.user = std::string(packed_user), .password = *built.config.password};
    } else {
        host = built.target.host;
        std::error_code error;
        password_folder = std::filesystem::temp_directory_path(error);
        if (error) {
            password_folder = "/tmp";
        }
        // As the program's own connections to this target sign in: libpq's defaults.
        const pg::DefaultLogin defaults = pg::default_login();
        as = ToolLogin{.user = defaults.user, .password = defaults.password};
        passfile = defaults.passfile;
    }
    // An explicit login replaces both user and password. The default password file is cleared with
    // them, so it is not named to the tool when the login has no password.
    if (login) {
        as = *login;
        passfile.clear();
    }
    tool.command.args = {"-h", host, "-p", std::to_string(built.target.port)};
    // Without a user the option is left out and the tool picks its own default.
    if (!as.user.empty()) {
        tool.command.args.insert(tool.command.args.end(), {"-U", as.user});
    }
    // The password travels in a file because arguments can be read in the process list. A known
    // password comes before a password file named by the defaults.
    if (!as.password.empty()) {
        TC_ASSIGN_OR_RETURN(
            tool.password_file_,
            write_password_file(
                password_folder, program, host, built.target.port, as.user, as.password));
        // libpq opens the path anew (at its start) and accepts it as a regular file of mode 0600.
        tool.command.passed = {tool.password_file_.get()};
        tool.command.environment["PGPASSFILE"] = fmt::format("/dev/fd/{}", password_descriptor);
    } else if (!passfile.empty()) {
        tool.command.environment["PGPASSFILE"] = passfile;
    }
    // LC_ALL overrides LANG and the other LC_ variables, so the tool's messages come untranslated
    // whatever the user's language.
    tool.command.environment.insert_or_assign("LC_ALL", std::string("C"));
    return tool;
}

// Exactly the prefix and six ASCII letters or digits, 14 characters in all: ".pgpass-a1B2c3"
// matches, while ".pgpass-a1B2c34" and a plain ".pgpass" do not.
bool names_an_old_password_file(std::string_view name) {
    constexpr std::string_view prefix = ".pgpass-";
    constexpr std::size_t random_letters = 6;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + random_letters) {
        return false;
    }
    return std::all_of(
        name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
}

namespace {

// Whether a process of this user runs with `path` as its PGPASSFILE: a tool started by an earlier
// version that may not have read its password yet.
bool a_process_runs_with(const std::string& path) {
    // Compared with whole entries, so `path` must be spelled just as the tool was given it, and a
    // longer path with the same beginning does not match.
    const std::string entry = "PGPASSFILE=" + path;
    std::error_code error;
    std::filesystem::directory_iterator processes("/proc", error);
    if (error) {
        return false;
    }
    for (const std::filesystem::directory_entry& process : processes) {
        const std::string name = process.path().filename().string();
        // Only the folders of /proc whose names are all digits are processes.
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        // Only this user's processes can be read; an environment is bounded by the kernel's limit
        // on a program's arguments.
        const common::Result<std::string> environment =
            common::read_file(process.path() / "environ", std::uint64_t{8} << 20U);
        if (!environment) {
            // A process that cannot be read, or has ended meanwhile, counts as not using the file.
            continue;
        }
        std::string_view rest(*environment);
        while (!rest.empty()) {
            // Entries end in a zero byte. In "A=1", zero, "B=2", zero the first end is 3, so 4
            // bytes are dropped and "B=2" comes next. A last entry without its zero byte is
            // compared too, and then the rest is used up.
            const std::size_t end = rest.find('\0');
            if (rest.substr(0, end) == entry) {
                return true;
            }
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    }
    return false;
}

std::size_t remove_old_password_files_in(const std::filesystem::path& folder,
                                         std::chrono::seconds fresh) {
    // The checks and the removal below go through this one descriptor, so both act on the same
    // folder even if its path is changed meanwhile. A folder that does not exist gives 0.
    const common::UniqueFd above(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above) {
        return 0;
    }
    // Names are gathered first, so that files are not removed while the folder is still being
    // listed.
    std::vector<std::string> names;
    {
        std::error_code error;
        std::filesystem::directory_iterator entries(folder, error);
        for (; !error && entries != std::filesystem::directory_iterator();
             entries.increment(error)) {
            std::string name = entries->path().filename().string();
            if (names_an_old_password_file(name)) {
                names.push_back(std::move(name));
            }
        }
    }
    const auto written_before = std::chrono::system_clock::now() - fresh;
    std::size_t removed = 0;
    for (const std::string& name : names) {
        struct stat info {};

        // Only regular files owned by the effective user count. A link is judged as a link and
        // thus skipped, not followed to its target.
        if (::fstatat(above.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            continue;
        }
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) +
                std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        // With `fresh` at an hour, a file written 10 minutes ago stays and one of 2 hours ago
        // goes, unless a running process still names it. The cheap test of age spares most files
        // the walk through /proc.
        if (written > written_before || a_process_runs_with((folder / name).string())) {
            continue;
        }
        // Never follows a link: a name swapped for one meanwhile loses only the link.
        if (::unlinkat(above.get(), name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

} // namespace

std::size_t remove_old_password_files(const Setup& setup, std::chrono::seconds fresh) {
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        temporary = "/tmp";
    }
    // These are the two folders in which pg_tool places password files when there are no memory
    // files, with the same fallback to "/tmp".
    return remove_old_password_files_in(temporary, fresh) +
           remove_old_password_files_in(packed_socket_dir(setup), fresh);
}

// The mark alone is not enough; some text has to follow it.
bool marked_as_made(std::string_view comment) {
    return comment.starts_with(made_mark) && comment.size() > made_mark.size();
}

pg::Result<void> create_private_database(pg::Connection& connection,
                                         std::string_view database,
                                         std::string_view mark,
                                         std::optional<std::string_view> owner) {
    // Checked before anything is created, so every database made here carries a comment that
    // marked_as_made recognises.
    if (!marked_as_made(mark)) {
        return tl::unexpected(
            pg::Error(fmt::format("{} is not a mark of the program's databases", quoted(mark))));
    }
    TC_ASSIGN_OR_RETURN(const std::string name, connection.quote_identifier(database));
    TC_ASSIGN_OR_RETURN(const std::string comment, connection.quote_literal(mark));
    std::string owned_by;
    if (owner) {
        TC_ASSIGN_OR_RETURN(const std::string quoted_owner, connection.quote_identifier(*owner));
        owned_by = " OWNER " + quoted_owner;
    }
    // Connections are refused from the first moment, so nobody can enter between the creation and
    // the steps below. template0 keeps local additions to template1 out. Each statement is sent by
    // itself because CREATE DATABASE cannot run in a transaction, so a later failure leaves the
    // database in place, still closed.
    TC_TRY(connection.exec_script(fmt::format(
        "CREATE DATABASE {}{} TEMPLATE template0 ALLOW_CONNECTIONS false", name, owned_by)));
    TC_TRY(connection.exec_script(fmt::format("COMMENT ON DATABASE {} IS {}", name, comment)));
    // PostgreSQL lets PUBLIC connect to a new database by default; this has to be gone before the
    // next statement opens it.
    TC_TRY(connection.exec_script(fmt::format("REVOKE CONNECT ON DATABASE {} FROM PUBLIC", name)));
    TC_TRY(connection.exec_script(fmt::format("ALTER DATABASE {} ALLOW_CONNECTIONS true", name)));
    return {};
}

pg::Result<void> drop_database(pg::Connection& connection, std::string_view database) {
    TC_ASSIGN_OR_RETURN(const std::string name, connection.quote_identifier(database));
    // A database that does not exist counts as dropped.
    pg::Result<void> dropped =
        connection.exec_script(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
    // A session may sign in between the ending and the plain drop; the next round ends it.
    constexpr int rounds = 2;
    // 42501 is insufficient privilege: the forced drop met a session it may not end. Any other
    // error, or success, skips the loop and is returned as it is.
    for (int round = 0; round < rounds && !dropped && dropped.error().sqlstate == "42501";
         ++round) {
        // Ends the sessions on this database whose role's privileges the current user has, leaving
        // out its own, and waits up to 5000 ms for each to go. The plain drop that follows does
        // not try to end the rest by force.
        TC_TRY(connection.exec(
            "SELECT count(pg_catalog.pg_terminate_backend(a.pid, 5000)) FROM "
            "pg_catalog.pg_stat_activity a JOIN pg_catalog.pg_roles r ON r.oid = a.usesysid "
            "WHERE a.datname = $1 AND a.pid <> pg_catalog.pg_backend_pid() AND "
            "pg_catalog.pg_has_role(r.oid, 'USAGE')",
            {std::string(database)}));
        dropped = connection.exec_script(fmt::format("DROP DATABASE IF EXISTS {}", name));
        // 55006 means object in use. If the forced drop then fails with 42501 again, the loop
        // condition allows the second round.
        if (!dropped && dropped.error().sqlstate == "55006") {
            // Still in use: the forced drop again, which tells why when it cannot end a session.
            dropped = connection.exec_script(
                fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
        }
    }
    return dropped;
}

// Makes any text printable on one line, so a value shown in a message can neither break the line
// nor send control codes to a terminal. The result always has its surrounding quotes.
std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        switch (byte) {
        case '"':
            out += "\\\"";
            // Inside the switch, continue goes on with the next byte of the loop and so skips the
            // tests below.
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xc2 && i + 1 < value.size() &&
                   static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
            // A C1 control character, U+0080 to U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

} // namespace door
