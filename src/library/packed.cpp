/*
 * Sets up, starts, adopts and stops a private Postgres server that listens on a Unix socket only.
 * `start` ties the rest together: it adopts a running server of the data folder or clears what an
 * ended one left, creates the cluster with `init_cluster` when there is none, hands it to the role
 * tc_app with `provision`, then spawns the server and probes it until it answers. The fixed
 * pg_hba.conf is written as the last step of provisioning, so its exact text marks a cluster as
 * ready. Provisioning runs Postgres in single-user mode, so no server may be running on the folder
 * then. Processes are recognised through /proc and signalled through a pidfd, so a reused process
 * id is not mistaken for the server.
 */
#include "library/packed.hpp"

#include "common/child.hpp"
#include "common/environment.hpp"
#include "common/files.hpp"
#include "common/hex.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "library/packed_holds.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

namespace library::packed {

// Compared byte for byte by `hba_is_ours` and `see_server`, so this text is also the mark of a
// provisioned cluster. Changing even a comment in it makes every existing cluster count as
// unprovisioned: the next `start` stops a running server on the private socket and provisions
// again.
const std::string_view fixed_hba =
    "# Trezzolane Collection (R-027): every connection logs in with a password\n"
    "# (scram-sha-256). The cluster listens on its Unix socket only (R-043).\n"
    "local all all scram-sha-256\n";

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The column must keep the name datname: `provision` finds the names by searching the single-user
// output for `datname = "`. The postgres database is left out here, so it is neither given to
// tc_app nor handed over.
constexpr std::string_view list_databases_sql =
    "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate          AND datname "
    "<> 'postgres' "
    "ORDER BY datname";
// CREATE ROLE has no IF NOT EXISTS form, so the check is made in a block; without it a second
// provisioning would end in an ERROR, which `single_user` treats as a failure.
constexpr std::string_view role_sql =
    "DO $r$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tc_app')  "
    "        THEN CREATE ROLE tc_app; END IF; END $r$";
// Holds for one session only, so it has to travel in the same single-user script as the ALTER ROLE
// that follows it.
constexpr std::string_view hashing_sql = "SET password_encryption = 'scram-sha-256'";

// Makes tc_app the owner of every user object of one database: schemas, relations, routines and
// types outside the system schemas, skipping extension members and objects that belong to another
// (identity sequences, for example). No blank line inside: a single-user server ends a statement
// there.
constexpr std::string_view hand_over_sql = R"sql(DO $h$
DECLARE r record;
BEGIN
  FOR r IN SELECT n.nspname FROM pg_namespace n
    WHERE n.nspname NOT LIKE 'pg\_%' AND n.nspname <> 'information_schema'
      AND n.nspowner <> 'tc_app'::regrole AND n.nspowner <> 'pg_database_owner'::regrole
      AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_namespace'::regclass AND d.objid = n.oid AND d.deptype = 'e')
  LOOP EXECUTE format('ALTER SCHEMA %I OWNER TO tc_app', r.nspname); END LOOP;
  FOR r IN SELECT c.oid::regclass::text AS rel, c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f')
      AND n.nspname NOT LIKE 'pg\_%' AND n.nspname <> 'information_schema' AND c.relowner <> 'tc_app'::regrole
      AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid AND d.deptype IN ('e', 'a', 'i'))
  LOOP EXECUTE format('ALTER %s %s OWNER TO tc_app',
      CASE r.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW' WHEN 'S' THEN 'SEQUENCE'
                     WHEN 'f' THEN 'FOREIGN TABLE' ELSE 'TABLE' END, r.rel); END LOOP;
  FOR r IN SELECT p.oid::regprocedure::text AS routine FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
    WHERE n.nspname NOT LIKE 'pg\_%' AND n.nspname <> 'information_schema' AND p.proowner <> 'tc_app'::regrole
      AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e')
  LOOP EXECUTE format('ALTER ROUTINE %s OWNER TO tc_app', r.routine); END LOOP;
  FOR r IN SELECT t.oid::regtype::text AS type_name FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
    WHERE n.nspname NOT LIKE 'pg\_%' AND n.nspname <> 'information_schema' AND t.typowner <> 'tc_app'::regrole
      AND (t.typtype IN ('e', 'd', 'r')
           OR (t.typtype = 'c' AND (SELECT c.relkind FROM pg_class c WHERE c.oid = t.typrelid) = 'c'))
      AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_type'::regclass AND d.objid = t.oid AND d.deptype = 'e')
  LOOP EXECUTE format('ALTER TYPE %s OWNER TO tc_app', r.type_name); END LOOP;
END $h$)sql";

// One text for two findings of `start`: something still answers on the socket before the server is
// spawned, or the spawned server died and its log says the address is already in use.
std::string socket_in_use_message() {
    return fmt::format(
        "another program is already using this tool's own database socket (port {}); close that "
        "program, or choose \"the database already on this computer\" in Settings",
        door::packed_port);
}

// --- Child processes ----------------------------------------------------------------------

// Set-up programs get a generous bound rather than none, so a hung child cannot hold the
// library engine for ever.
constexpr std::chrono::hours setup_time_limit{1};

// What a finished program left behind. A `Ran` says only that the program started and ended in
// time; callers must still look at `status`.
struct Ran {
    int status = 0;
    std::string out;
    std::string err;
};

// The C locale keeps the programs' messages untranslated. That matters because `single_user`
// searches the output for "ERROR:" and "FATAL:", and `start` searches the server's log for
// "already in use". The scrub comes last, so it works on the environment with that entry already
// in it.
common::Environment::Variables environment_of(const door::Setup& setup, const fs::path& program) {
    door::Command command{.program = program, .args = {}, .environment = setup.environment};
    command.environment.insert_or_assign("LC_ALL", std::string("C"));
    door::scrub_command(setup, command);
    return command.environment;
}

// Runs a program to its end with LC_ALL=C and a scrubbed environment. Fails with the bare cause
// when it cannot start.
common::Result<Ran> run_child(const door::Setup& setup,
                              const fs::path& program,
                              const std::vector<std::string>& args,
                              std::string_view input) {
    // With no input the child reads from the null device instead of a pipe, so it meets the end of
    // input at once. Both outputs are piped because the callers build their failure texts from
    // them.
    common::SpawnOptions options{.program = program,
                                 .arguments = args,
                                 .environment = environment_of(setup, program),
                                 .working_folder = std::nullopt,
                                 .standard_input =
                                     input.empty() ? common::Stream::null : common::Stream::pipe,
                                 .standard_output = common::Stream::pipe,
                                 .standard_error = common::Stream::pipe};
    auto completed = common::run(options, input, setup_time_limit);
    if (!completed) {
        // The failure may begin with "starting {program}: ". It is cut off here because `run_bin`
        // and `single_user` put their own words in front of the cause, and the program would
        // otherwise be named twice.
        std::string cause = completed.failure_text();
        const std::string prefix = "starting " + program.string() + ": ";
        if (cause.rfind(prefix, 0) == 0) {
            cause.erase(0, prefix.size());
        }
        return common::fail(std::move(cause));
    }
    if (completed->timed_out) {
        return common::fail("it did not finish within an hour and was stopped");
    }
    const common::Exit& exit = completed->exit;
    // A program ended by a signal gets 128 plus the signal's number, as a shell reports it:
    // SIGKILL, signal 9, gives 137. The status is then not zero, so the callers' single test for
    // zero catches crashes as well.
    return Ran{.status = exit.code ? *exit.code : 128 + exit.signal.value_or(0),
               .out = std::move(completed->standard_output),
               .err = std::move(completed->standard_error)};
}

// Replaces every occurrence of `secret` by eight asterisks. The search resumes 8 characters on,
// just behind the mask, so text already masked is not searched again and a secret made of
// asterisks cannot loop for ever.
std::string masked(std::string text, std::string_view secret) {
    // An empty secret would be found at every position, and the loop would fill the text with
    // masks without end.
    if (secret.empty()) {
        return text;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 8)) {
        text.replace(at, secret.size(), "********");
    }
    return text;
}

// A file of the cluster's data folder, which lies in the library's folder: never waited at, never
// read through a link, never larger than such a file is.
std::optional<std::string> read_text(const fs::path& path,
                                     std::uint64_t limit = common::record_file_limit) {
    auto text = common::read_file(path, limit);
    // The cause is dropped: a missing file and one that cannot be read both give none. For
    // pg_hba.conf that means not provisioned, for postmaster.pid that no server is recorded.
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// Accepts a text only when the whole of it is a number that fits `Number`. "+15" gives 15;
// "15beta", "" and "+" give none, and so does "70000" for a 16-bit number. An unsigned `Number`
// also refuses a leading minus sign.
template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Gives 0 when the system does not tell, which `settings_for_ram` takes as a reason to leave the
// server's defaults alone. Both factors are widened before the multiplication, so the product is
// formed in 64 bits.
std::uint64_t memory_size() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Each started group of three bytes becomes four characters: the 16-byte salt takes 4 * 6 = 24, a
// 32-byte key 4 * 11 = 44. EVP_EncodeBlock also writes a closing zero, which lands on the string's
// own terminator, and its return value leaves that zero out.
std::string base64(const unsigned char* bytes, std::size_t length) {
    std::string out(4 * ((length + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

} // namespace

// Tells only whether something accepts connections on the socket; it does not log in or learn who
// listens. A socket file left by an ended server refuses the connection and gives false, as does
// any failure on the way.
bool socket_answers(const fs::path& socket_file) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_file.string();
    // Refuses a path that fills the whole field, because the copy below also needs room for the
    // closing zero.
    if (path.size() >= sizeof(address.sun_path)) {
        close(fd);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// --- Programs -----------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> settings_for_ram(std::uint64_t memory_bytes) {
    // Pairs of name and value that `spawn_postmaster` passes as `-c name=value`. An empty list
    // keeps whatever the cluster's own configuration says.
    std::vector<std::pair<std::string, std::string>> settings;
    if (memory_bytes == 0) {
        return settings;
    }
    // Shifting by 24 bits gives a sixteenth of the memory in megabytes, held between 128 and 2048.
    // With 8 GiB, 2^33 >> 24 = 512, so 512MB; 1 GiB would give 64 and is raised to 128MB; 64 GiB
    // would give 4096 and is lowered to 2048MB.
    const std::uint64_t megabytes = std::clamp<std::uint64_t>(memory_bytes >> 24, 128, 2048);
    settings.emplace_back("shared_buffers", fmt::format("{}MB", megabytes));
    // From 8 GiB on, the limit itself included; a machine that reports slightly less, because some
    // memory is reserved, keeps the server's defaults for these two.
    if (memory_bytes >= 8589934592ULL) {
        settings.emplace_back("max_wal_size", "4GB");
        settings.emplace_back("maintenance_work_mem", "512MB");
    }
    return settings;
}

// Gives the bin folder of a Postgres shipped under the share folder, or none. A missing folder is
// no failure: the iterator is made with an error code, so the loop simply finds nothing.
std::optional<fs::path> bundled_bin_dir(const fs::path& share_folder) {
    std::error_code error;
    std::vector<fs::path> found;
    for (const auto& entry :
         fs::directory_iterator(share_folder / "packed" / "postgresql", error)) {
        const fs::path bin = entry.path() / "bin";
        std::error_code ignored;
        if (fs::is_regular_file(bin / "postgres", ignored)) {
            found.push_back(bin);
        }
    }
    if (found.empty()) {
        return std::nullopt;
    }
    // Folder entries come in no set order, so the candidates are sorted and the last one taken,
    // which makes the choice the same at every run. Paths compare as text: the folder 16 comes
    // after 15.
    std::sort(found.begin(), found.end());
    return found.back();
}

// Prefers the newest system installation from version 15 on, then the bundled one. With 14, 15 and
// 17 installed it gives 17; with 14 alone it goes on to the bundled copy.
fs::path default_bin_dir(const fs::path& share_folder) {
    std::error_code error;
    std::optional<fs::path> best;
    int best_major = 0;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const std::optional<int> major = parse_number<int>(entry.path().filename().string());
        std::error_code ignored;
        // Entries whose name is not a whole number parse to none and are passed over. The program
        // file is checked too, since a version's folder can exist without a server in it.
        if (major && *major >= 15 && *major > best_major &&
            fs::is_regular_file(entry.path() / "bin" / "postgres", ignored)) {
            best_major = *major;
            best = entry.path() / "bin";
        }
    }
    if (best) {
        return *best;
    }
    if (auto bundled = bundled_bin_dir(share_folder)) {
        return *bundled;
    }
    // Nothing was found, so this path need not exist; starting a program from it then fails with a
    // text that names the cause.
    return "/usr/lib/postgresql/15/bin";
}

// Runs one of the Postgres tools without input. Gives standard output followed by standard error,
// and puts the same text into the failure when the status is not zero, so the tool's own words
// reach the caller.
common::Result<std::string> run_bin(const door::Setup& setup,
                                    const fs::path& bin_dir,
                                    std::string_view program,
                                    const std::vector<std::string>& args) {
    auto ran = run_child(setup, bin_dir / std::string(program), args, {});
    if (!ran) {
        return common::fail("{}: {}", program, ran.failure_text());
    }
    std::string output = common::repaired_utf8(ran->out) + common::repaired_utf8(ran->err);
    if (ran->status != 0) {
        return common::fail("{} failed: {}", program, output);
    }
    return output;
}

// Sends statements straight to the data files as the cluster's superuser, with no server and no
// login, which is how `provision` works without knowing the superuser's password. A server running
// on `data_dir` has to be stopped first, since Postgres lets only one hold the folder. `password`
// is not sent; it is here only to be masked in the output.
common::Result<std::string> single_user(const door::Setup& setup,
                                        const fs::path& bin_dir,
                                        const fs::path& data_dir,
                                        std::string_view database,
                                        std::string_view sql,
                                        std::string_view password) {
    // Under `-j` a statement ends at a semicolon followed by an empty line rather than at each
    // newline, so multi-line blocks such as `hand_over_sql` arrive whole. The end marker is added
    // here, and callers leave it off their last statement.
    const std::string input = std::string(sql) + ";\n\n";
    auto ran = run_child(setup,
                         bin_dir / "postgres",
                         {"--single", "-j", "-D", data_dir.string(), std::string(database)},
                         input);
    if (!ran) {
        return common::fail("starting Postgres in single-user mode: {}", ran.failure_text());
    }
    const std::string output =
        masked(common::repaired_utf8(ran->out) + common::repaired_utf8(ran->err), password);
    // The exit status alone is not enough: a single-user server reports a failed statement, goes
    // on reading and can still end with 0. The output is therefore searched as well.
    if (ran->status != 0 || output.find("ERROR:") != std::string::npos ||
        output.find("FATAL:") != std::string::npos) {
        return common::fail("setting up the library database's login ({}): {}", database, output);
    }
    return output;
}

// Makes an empty cluster whose superuser has a random password that is written to a short-lived
// file for initdb and kept nowhere after that. Later superuser work goes through `single_user`,
// and ordinary logins use tc_app, so nothing needs that password again.
common::Result<void>
init_cluster(const door::Setup& setup, const fs::path& bin_dir, const fs::path& data_dir) {
    // The password file goes beside the data folder, not into it, because initdb refuses a folder
    // that already holds something.
    const fs::path parent = data_dir.has_parent_path() ? data_dir.parent_path() : data_dir;
    // A name nobody can foresee, made only if nothing is there: a link planted beside the data
    // folder cannot redirect the password into another file.
    std::array<unsigned char, 8> name_bytes{};
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(name_bytes.data(), static_cast<int>(name_bytes.size())) != 1 ||
        RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return common::fail("random bytes for a password: the system's random source failed");
    }
    const fs::path password_file =
        parent / fmt::format(".initdb-pw-{}-{}", getpid(), common::to_hex(name_bytes));
    // O_EXCL makes the call fail if the name exists, even as a link, and mode 0600 keeps other
    // users from reading the file from the moment it is made.
    const int fd =
        open(password_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return common::fail(common::errno_text(errno));
    }
    const std::string password = common::to_hex(bytes);
    // The error number is kept in a variable because the close and the removal below may overwrite
    // errno before the failure text is made.
    const int write_errno = common::write_all(fd, password);
    const bool written = write_errno == 0;
    close(fd);
    if (!written) {
        std::error_code ignored;
        fs::remove(password_file, ignored);
        return common::fail(common::errno_text(write_errno));
    }
    // The result is only stored here and examined after the password file has been removed;
    // returning straight from this call would leave the password on disk whenever initdb fails.
    auto ran = run_bin(setup,
                       bin_dir,
                       "initdb",
                       {"-D",
                        data_dir.string(),
                        "--auth=scram-sha-256",
                        "--pwfile=" + password_file.string(),
                        "--no-locale",
                        "-E",
                        "UTF8"});
    std::error_code ignored;
    fs::remove(password_file, ignored);
    TC_TRY(ran);
    return common::ok();
}

// True only after `provision` ran to its end, as that writes the file last. A cluster fresh from
// initdb, a provisioning cut short and an unreadable file all give false, and `start` then
// provisions again.
bool hba_is_ours(const fs::path& data_dir) {
    const std::optional<std::string> text = read_text(data_dir / "pg_hba.conf");
    return text && *text == fixed_hba;
}

// Builds the text Postgres stores for a SCRAM login,
// `SCRAM-SHA-256$iterations:salt$StoredKey:ServerKey`, so that the password itself appears in no
// statement. The server accepts a password already in this form and stores it as it is. The salt
// is new at each call, so the same password gives a different verifier every time.
common::Result<std::string> scram_verifier(std::string_view password) {
    // The count is written into the verifier and a client learns it at login, so verifiers made
    // with another count keep working.
    constexpr int iterations = 4096;
    std::array<unsigned char, 16> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        return common::fail("random bytes for a password: the system's random source failed");
    }
    std::array<unsigned char, 32> salted{};
    if (PKCS5_PBKDF2_HMAC(password.data(),
                          static_cast<int>(password.size()),
                          salt.data(),
                          static_cast<int>(salt.size()),
                          iterations,
                          EVP_sha256(),
                          static_cast<int>(salted.size()),
                          salted.data()) != 1) {
        return common::fail("hashing the app role's password failed");
    }
    // Both keys are derived from the salted password, each with a label fixed by the SCRAM
    // standard; a changed letter in a label would make every login fail.
    auto hmac = [&](std::string_view message) {
        std::array<unsigned char, 32> out{};
        unsigned int length = 0;
        HMAC(EVP_sha256(),
             salted.data(),
             static_cast<int>(salted.size()),
             reinterpret_cast<const unsigned char*>(message.data()),
             message.size(),
             out.data(),
             &length);
        return out;
    };
    const auto client_key = hmac("Client Key");
    std::array<unsigned char, 32> stored_key{};
    // Only the hash of the client key is stored. The server checks a login against the hash, while
    // a client has to know the key itself.
    SHA256(client_key.data(), client_key.size(), stored_key.data());
    const auto server_key = hmac("Server Key");
    return fmt::format("SCRAM-SHA-256${}:{}${}:{}",
                       iterations,
                       base64(salt.data(), salt.size()),
                       base64(stored_key.data(), stored_key.size()),
                       base64(server_key.data(), server_key.size()));
}

// Brings a stopped cluster under tc_app: lists the databases, sets up the role and the database
// owners, hands over each database's objects, and writes pg_hba.conf last. A failure before that
// last step leaves `hba_is_ours` false, so the next start repeats the whole, and the statements
// are written so that they can run again.
common::Result<void> provision(const door::Setup& setup,
                               const fs::path& bin_dir,
                               const fs::path& data_dir,
                               std::string_view password) {
    // Exactly 64 hexadecimal digits are accepted. SCRAM normalises passwords before hashing them,
    // and plain ASCII digits and letters pass through that unchanged, so `scram_verifier` can hash
    // the bytes as they are.
    if (!common::is_hex(password, 64)) {
        return common::fail("the app role's password is not one this app made");
    }
    TC_ASSIGN_OR_RETURN(
        std::string listing,
        single_user(setup, bin_dir, data_dir, "postgres", list_databases_sql, password));
    std::vector<std::string> databases;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // A value line of the single-user output holds, for example, `1: datname = "pictures"`,
        // from which `pictures` is taken. Lines without the marker, such as the column heading and
        // the server's messages, are skipped.
        const std::string marker = "datname = \"";
        const auto at = line.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        const auto start = at + marker.size();
        const auto end = line.find('"', start);
        if (end == std::string::npos) {
            continue;
        }
        std::string name = line.substr(start, end - start);
        // Names that break the rule are passed over without a failure: such a database keeps its
        // owner, and its objects are not handed over.
        if (door::name_ok(name)) {
            databases.push_back(std::move(name));
        }
    }
    // The server is given the SCRAM verifier, never the password itself.
    TC_ASSIGN_OR_RETURN(std::string verifier, scram_verifier(password));
    // The order counts, since ALTER ROLE needs the role to exist. ALTER ROLE runs at every
    // provisioning, so an older role also gets the present password and loses rights it should not
    // have. The verifier can stand inside the quotes because base64, digits, `$` and `:` contain
    // no quote.
    std::vector<std::string> statements{
        std::string(role_sql),
        std::string(hashing_sql),
        fmt::format("ALTER ROLE tc_app WITH LOGIN NOSUPERUSER CREATEDB NOCREATEROLE NOREPLICATION  "
                    "            "
                    "NOBYPASSRLS PASSWORD '{}'",
                    verifier)};
    for (const std::string& name : databases) {
        // Safe unquoted: the name passed the name rule just above.
        statements.push_back(fmt::format("ALTER DATABASE {} OWNER TO tc_app", name));
    }
    std::string script;
    for (const std::string& statement : statements) {
        // The separator is put between statements only; `single_user` adds the same ending after
        // the last one.
        script += script.empty() ? statement : ";\n\n" + statement;
    }
    TC_TRY(single_user(setup, bin_dir, data_dir, "postgres", script, password));
    // Run once in each database, because schemas, tables, routines and types are visible only from
    // within their own. The role must exist by now, as the block casts its name to a role.
    for (const std::string& name : databases) {
        TC_TRY(single_user(setup, bin_dir, data_dir, name, hand_over_sql, password));
    }

    const fs::path hba = data_dir / "pg_hba.conf";
    const fs::path before = data_dir / "pg_hba.conf.before-r027";
    std::error_code error;
    // The earlier file is kept once. A copy that already exists is left alone, so a repeated
    // provisioning cannot put a later file in its place.
    if (!hba_is_ours(data_dir) && fs::is_regular_file(hba, error) && !fs::exists(before, error)) {
        if (!fs::copy_file(hba, before, error)) {
            return common::fail("keeping {}: {}", before.string(), error.message());
        }
    }
    return common::write_atomically(hba, fixed_hba);
}

// --- Processes ----------------------------------------------------------------------------

bool pid_alive(std::uint32_t pid) {
    // Zero is refused before waitpid, where it would mean any child of this process group and
    // could reap an unrelated one.
    if (pid == 0) {
        return false;
    }
    // Our own ended child is reaped here; for any other process this does nothing.
    int status = 0;
    waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    const std::optional<std::string> stat = read_text(fmt::format("/proc/{}/stat", pid));
    if (!stat) {
        return false;
    }
    // The state follows the command name, which is in parentheses and may hold anything.
    const auto close_paren = stat->rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat->size()) {
        return false;
    }
    // In `12 (postgres) S 1` the state is two places behind the parenthesis. Z is a process that
    // has ended but was not reaped by its parent, X a dead one; both count as ended although /proc
    // still lists them.
    const char state = (*stat)[close_paren + 2];
    return state != 'Z' && state != 'X';
}

namespace {

// Lines 1 and 4 of a postmaster.pid's text: (process id, port).
std::optional<std::pair<std::uint32_t, std::uint16_t>> pid_and_port(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // A file with fewer than four lines, such as one still being written, counts as telling
    // nothing.
    if (lines.size() < 4) {
        return std::nullopt;
    }
    // The number is unsigned, so a negative process id, which a single-user Postgres records for
    // itself, gives none and is not taken for a server.
    const auto pid = parse_number<std::uint32_t>(common::trimmed(lines[0]));
    const auto port = parse_number<std::uint16_t>(common::trimmed(lines[3]));
    if (!pid || !port) {
        return std::nullopt;
    }
    return std::make_pair(*pid, *port);
}

// Whether the arguments hold `option` followed by `value`, as the program passes them.
bool has_option(const std::vector<std::string>& arguments,
                std::string_view option,
                std::string_view value) {
    // Option and value must be two separate arguments, the form `spawn_postmaster` uses. Were it
    // to join them into one argument, `see_server` would no longer see the program's own servers
    // as being on the private socket. The bound is written as `at + 1` so that an empty list does
    // not wrap below zero.
    for (std::size_t at = 0; at + 1 < arguments.size(); ++at) {
        if (arguments[at] == option && arguments[at + 1] == value) {
            return true;
        }
    }
    return false;
}

// Gives 0, or -1 with errno set. The pidfd stays tied to one process, so the signal cannot reach
// another that took over the id. Signal 0 sends nothing and only tests whether the process is
// still there.
int send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Waits until the process ends, at most `limit`; reaps it when it is this process's own child.
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A pidfd becomes readable when its process ends, whether or not it is a child of this
        // one.
        pollfd watched{.fd = pidfd, .events = POLLIN, .revents = 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Waits in slices of at most a second, which also keeps the value within an int. It is
        // held at 0 from below because a negative timeout would make poll wait without end. Even
        // with a limit of zero the process is looked at once.
        const int ready = ::poll(&watched,
                                 1,
                                 static_cast<int>(std::max<std::int64_t>(
                                     0, std::min<std::int64_t>(left.count(), 1000))));
        if (ready > 0) {
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
            return true;
        }
        // An interrupted poll is not a failure: the loop goes on to the deadline check and waits
        // again for what is left.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

} // namespace

// Compares device and inode rather than paths, so the same folder reached through a link or under
// another name still matches. A folder that does not exist matches nothing.
bool Server::works_in(const fs::path& folder) const {
    struct stat info {};

    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == device &&
           info.st_ino == inode;
}

// Gives the server only when the process is alive, belongs to this user, runs a postgres program
// and is the one named in the postmaster.pid of its own working folder; otherwise none. It does
// not say whose folder that is: callers ask `works_in`, and `private_socket` before stopping a
// server they did not expect.
std::optional<Server> see_server(const fs::path& socket_dir, std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) ||
        static_cast<pid_t>(pid) == ::getpid()) {
        return std::nullopt;
    }
    // Opened first: whatever is read below belongs to this process as long as it still exists at
    // the end, when its id cannot have passed to another.
    common::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd || !pid_alive(pid)) {
        return std::nullopt;
    }
    const fs::path proc = fmt::format("/proc/{}", pid);

    struct stat owner {};

    if (::stat(proc.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    std::error_code error;
    const std::string program = fs::read_symlink(proc / "exe", error).filename().string();
    // The kernel adds " (deleted)" to the link when the program file was replaced while running,
    // as a package upgrade does; such a server is still recognised.
    if (error || (program != "postgres" && program != "postgres (deleted)")) {
        return std::nullopt;
    }
    // The folder is opened once and both files are read through this descriptor, so they come from
    // the folder the server works in even if its path is renamed meanwhile.
    const common::UniqueFd folder(
        ::open((proc / "cwd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    struct stat where {};

    if (!folder || ::fstat(folder.get(), &where) != 0) {
        return std::nullopt;
    }
    // A server's helper processes work in the same folder; the postmaster.pid there names the
    // server itself.
    const auto named = common::read_file_at(
        folder.get(), "postmaster.pid", proc / "cwd" / "postmaster.pid", common::record_file_limit);
    const auto pid_port = named ? pid_and_port(*named) : std::nullopt;
    if (!pid_port || pid_port->first != pid) {
        return std::nullopt;
    }
    const auto command_line = common::read_file(proc / "cmdline", std::uint64_t{1} << 20U);
    std::vector<std::string> arguments;
    // When the command line cannot be read the list stays empty, so `private_socket` becomes false
    // and `start` will not stop that server.
    if (command_line) {
        std::string_view rest = *command_line;
        while (!rest.empty()) {
            // The arguments are separated by zero bytes: `postgres`, `-D` and `/x`, each with its
            // zero, become three entries. Without a closing zero, find gives npos and the minimum
            // takes the rest of the text.
            const std::size_t end = std::min(rest.find('\0'), rest.size());
            arguments.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }
    const std::string port = std::to_string(door::packed_port);
    const auto hba = common::read_file_at(
        folder.get(), "pg_hba.conf", proc / "cwd" / "pg_hba.conf", common::record_file_limit);
    // `private_socket` asks for the port in postmaster.pid as well as the `-k` and `-p` arguments,
    // so a server of the same port on another socket folder does not pass. An empty `socket_dir`
    // always gives false, which suits callers that only want to know the folder.
    Server server{.pid = pid,
                  .pidfd = {},
                  .data_dir = fs::read_symlink(proc / "cwd", error),
                  .device = where.st_dev,
                  .inode = where.st_ino,
                  .private_socket = !socket_dir.empty() && pid_port->second == door::packed_port &&
                                    has_option(arguments, "-k", socket_dir.string()) &&
                                    has_option(arguments, "-p", port),
                  .provisioned = hba && *hba == fixed_hba};
    // The process is still there, so its id was not reused while /proc was read and all that was
    // gathered above belongs to it.
    if (send_signal(pidfd.get(), 0) != 0) {
        return std::nullopt;
    }
    server.pidfd = std::move(pidfd);
    return server;
}

// SIGINT asks Postgres for a fast shutdown: open sessions are ended and their transactions rolled
// back, rather than waited for. A server already gone (ESRCH) is no failure, as the wait below
// then returns at once. At the limit it fails and the server may still be shutting down; nothing
// harsher is sent.
common::Result<void> stop_server(const Server& server, std::chrono::milliseconds limit) {
    if (send_signal(server.pidfd.get(), SIGINT) != 0 && errno != ESRCH) {
        return common::fail(
            "stopping the packed Postgres (process {}): {}", server.pid, common::errno_text(errno));
    }
    if (!ended_within(server.pidfd.get(), limit)) {
        return common::fail("the packed Postgres (process {}) did not stop within {} seconds",
                            server.pid,
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    return common::ok();
}

// Needs no socket folder, because only the identity of the process and its folder matter here, not
// `private_socket`.
bool postmaster_is_ours(const fs::path& data_dir, std::uint32_t pid) {
    const std::optional<Server> server = see_server({}, pid);
    return server && server->works_in(data_dir);
}

std::optional<std::pair<std::uint32_t, std::uint16_t>>
postmaster_pid_port(const fs::path& data_dir) {
    // Only reads what the file claims. The server may be long gone or the id may name another
    // process, so `start` confirms it with `see_server`.
    const std::optional<std::string> text = read_text(data_dir / "postmaster.pid");
    if (!text) {
        return std::nullopt;
    }
    return pid_and_port(*text);
}

// One attempt to log in as the program does. The three answers steer the loop in `start`: ready
// ends it, a refused login leads to one new provisioning, and anything else means try again until
// the deadline.
Probe door_packed_probe(const door::Setup& setup) {
    auto built = door::build_config(setup, door::Target::packed, "postgres");
    if (!built) {
        return Probe::no_answer;
    }
    door::pg::ConnectParams params = door::connect_params(built->config);
    // libpq's own limit takes the place of a watcher thread: one attempt ends within 2 seconds.
    params.connect_timeout = std::chrono::seconds(2);
    auto connection = door::pg::Connection::connect(params);
    if (!connection) {
        // libpq reports a refused login only as text: SQLSTATE 28P01 or 28000 on the server side.
        const std::string& text = connection.failure_text();
        // The three cases a new provisioning can cure: a wrong password, an access file that does
        // not admit the login, and a missing role. The last needs both parts of its text, so that
        // a missing database is not taken for a missing role.
        if (text.find("password authentication failed") != std::string::npos ||
            text.find("no pg_hba.conf entry") != std::string::npos ||
            (text.find("role \"") != std::string::npos &&
             text.find("does not exist") != std::string::npos)) {
            return Probe::login_refused;
        }
        return Probe::no_answer;
    }
    auto rows = connection->exec("SELECT 1");
    return rows && rows->row_count() == 1 ? Probe::ready : Probe::no_answer;
}

// The server outlives this call (and this program): its child is let go once started, and its
// output goes to a file.
common::Result<std::uint32_t> spawn_postmaster(const door::Setup& setup,
                                               const fs::path& bin_dir,
                                               const fs::path& data_dir,
                                               std::uint16_t port,
                                               const fs::path& socket_dir) {
    // Emptied at each start, so when the server dies `start` finds only this start's messages and
    // not an old "already in use".
    const fs::path log = data_dir / "server.log";
    const common::UniqueFd log_fd(
        open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!log_fd) {
        return common::fail(common::errno_text(errno));
    }
    // The empty `listen_addresses` turns TCP off and leaves the socket as the only way in. Both
    // outputs share the log's descriptor. In a session of its own the server does not receive the
    // interrupt or hang-up of the terminal the program was started from.
    common::SpawnOptions options{.program = bin_dir / "postgres",
                                 .arguments = {"-D",
                                               data_dir.string(),
                                               "-p",
                                               std::to_string(port),
                                               "-c",
                                               "listen_addresses=",
                                               "-c",
                                               "password_encryption=scram-sha-256"},
                                 .environment = environment_of(setup, bin_dir / "postgres"),
                                 .standard_input = common::Stream::null,
                                 .standard_output = common::Stream::given,
                                 .standard_error = common::Stream::given,
                                 .given = {-1, log_fd.get(), log_fd.get()},
                                 .new_session = true};
    // Settings given on the command line take precedence over postgresql.conf, so they follow the
    // machine's memory at every start without the file being changed.
    for (const auto& [name, value] : settings_for_ram(memory_size())) {
        options.arguments.emplace_back("-c");
        options.arguments.push_back(fmt::format("{}={}", name, value));
    }
    options.arguments.emplace_back("-k");
    options.arguments.push_back(socket_dir.string());
    auto spawned = common::Child::spawn(options);
    if (!spawned) {
        return common::fail("starting the packed Postgres: {}", spawned.failure_text());
    }
    // The process is still a child of this program after it is let go, so `pid_alive` reaps it if
    // it ends while the program runs.
    return static_cast<std::uint32_t>(spawned->let_go());
}

// --- Start and stop -----------------------------------------------------------------------

common::Result<void> stop(const door::Setup& setup, const Cluster& cluster) {
    // The process is looked up afresh, as the cluster holds only a number that may have passed to
    // another process since. Nothing is signalled unless that process is a server working in the
    // cluster's folder.
    const std::optional<Server> server = see_server(door::packed_socket_dir(setup), cluster.pid());
    if (!server || !server->works_in(cluster.data_dir())) {
        return common::fail("no packed Postgres runs in {} as process {}",
                            cluster.data_dir().string(),
                            cluster.pid());
    }
    return stop_server(*server, 75s);
}

common::Result<Cluster>
start(const door::Setup& setup, const fs::path& bin_dir, const fs::path& data_dir) {
    // The turn lives until this call returns, so it covers the whole start. A caller that already
    // has one uses the other overload instead of taking a second.
    TC_ASSIGN_OR_RETURN(const Turn turn, Turn::take(setup));
    return start(setup, bin_dir, data_dir, turn);
}

common::Result<Cluster> start(const door::Setup& setup,
                              const fs::path& bin_dir,
                              const fs::path& data_dir,
                              const Turn& turn) {
    // Postgres refuses to run as root. Asking first gives a plain answer before any folder is made
    // or changed.
    if (geteuid() == 0) {
        return common::fail(
            "The library's own database cannot run as the root user; start the program as an "
            "ordinary user.");
    }
    if (!setup.app_password) {
        return common::fail(
            "the library database's password could not be read from the keyring: no keyring is "
            "available");
    }
    TC_ASSIGN_OR_RETURN(const std::string password, setup.app_password());

    if (auto running = postmaster_pid_port(data_dir)) {
        const auto [pid, port] = *running;
        if (const std::optional<Server> server = see_server(door::packed_socket_dir(setup), pid);
            server && server->works_in(data_dir)) {
            Cluster adopted(
                ClusterPlace{.data_dir = data_dir, .bin_dir = bin_dir, .pid = pid, .port = port});
            // A provisioned server is taken over as it runs, with the port from its
            // postmaster.pid. An unprovisioned one has to stop first, because `provision` needs
            // the data folder to itself.
            if (hba_is_ours(data_dir)) {
                return adopted;
            }
            // Only a server on the program's own socket is the program's to stop (the data folder
            // may be a link to another program's cluster).
            if (!server->private_socket) {
                return common::fail(
                    "the library's database folder {} is in use by a database server this program "
                    "did not start (process {}); stop that server, then open the library again",
                    data_dir.string(),
                    pid);
            }
            TC_TRY(stop_server(*server, 75s));
        } else {
            // Not a live server of this folder (gone, or the id now names another process).
            std::error_code ignored;
            // A stale file could name an id now used by another process, and Postgres might then
            // take the folder for one in use.
            fs::remove(data_dir / "postmaster.pid", ignored);
        }
    }

    const fs::path socket_dir = door::packed_socket_dir(setup);
    const fs::path socket_file = socket_dir / fmt::format(".s.PGSQL.{}", door::packed_port);
    // A Unix socket address holds 108 bytes on Linux, the closing zero included, which leaves 107
    // for the path.
    if (socket_file.string().size() > 107) {
        return common::fail(
            "the database socket's path is too long for this system ({} bytes, at most 107): {}",
            socket_file.string().size(),
            socket_file.string());
    }
    std::error_code error;
    fs::create_directories(socket_dir, error);
    if (error) {
        return common::fail("creating {}: {}", socket_dir.string(), error.message());
    }
    // Replaces whatever mode the folder had, so only the owner can enter it and reach the socket;
    // a folder that existed before may have been open wider.
    fs::permissions(socket_dir, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) {
        return common::fail(error.message());
    }

    const fs::path lock_file = socket_dir / fmt::format(".s.PGSQL.{}.lock", door::packed_port);
    if (const std::optional<std::string> lock = read_text(lock_file)) {
        // The first line of the lock file is the holder's process id, written as a negative number
        // by some servers: "-4711" is read as 4711. A line with no digits becomes empty and gives
        // no holder.
        std::string first(common::trimmed(lock->substr(0, lock->find('\n'))));
        first.erase(0, first.find_first_not_of('-'));
        const auto holder = parse_number<std::uint32_t>(first);
        // Both signs are needed before anything is removed: the recorded process is gone or
        // unreadable, and nobody answers. A live process that merely reuses the old id keeps the
        // files in place.
        if (!(holder && pid_alive(*holder)) && !socket_answers(socket_file)) {
            std::error_code ignored;
            fs::remove(lock_file, ignored);
            fs::remove(socket_file, ignored);
        }
    }
    // What an ended copy of the program left on the socket goes, and the opening goes on.
    if (socket_answers(socket_file) &&
        !(end_left_server(setup, turn) && !socket_answers(socket_file))) {
        return common::fail(socket_in_use_message());
    }

    // initdb writes PG_VERSION, so its absence means there is no cluster here yet. An existing one
    // is not initialised again.
    if (!fs::is_regular_file(data_dir / "PG_VERSION", error)) {
        fs::create_directories(data_dir, error);
        if (error) {
            return common::fail(error.message());
        }
        TC_TRY(init_cluster(setup, bin_dir, data_dir));
    }
    // Also true right after `init_cluster`, whose pg_hba.conf is the one initdb wrote, so a new
    // cluster passes through here before its first start.
    if (!hba_is_ours(data_dir)) {
        TC_TRY(provision(setup, bin_dir, data_dir, password));
    }
    TC_ASSIGN_OR_RETURN(std::uint32_t pid,
                        spawn_postmaster(setup, bin_dir, data_dir, door::packed_port, socket_dir));

    // One deadline covers the whole wait; provisioning again after a refused login does not extend
    // it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool repaired = false;
    for (;;) {
        if (!pid_alive(pid)) {
            // The server's log is the only account of why it ended. Another program may have taken
            // the socket since the check above, and that case gets the clearer message.
            const std::string log =
                read_text(data_dir / "server.log", common::default_read_limit).value_or("");
            if (log.find("already in use") != std::string::npos) {
                return common::fail(socket_in_use_message());
            }
            return common::fail("the packed Postgres died at start; its log ({}): {}",
                                (data_dir / "server.log").string(),
                                log);
        }
        const Probe probe = door_packed_probe(setup);
        if (probe == Probe::ready) {
            // An answer on the socket does not prove who gave it. The server counts as started
            // only when postmaster.pid names the spawned process and the port, and that process
            // works in this folder; otherwise the loop goes on until the deadline.
            const auto named = postmaster_pid_port(data_dir);
            if (named && named->first == pid && named->second == door::packed_port &&
                postmaster_is_ours(data_dir, named->first)) {
                return Cluster(ClusterPlace{.data_dir = data_dir,
                                            .bin_dir = bin_dir,
                                            .pid = pid,
                                            .port = door::packed_port});
            }
        } else if (probe == Probe::login_refused && !repaired) {
            // The role's password changed in the keyring since the last provisioning: set it again.
            repaired = true;
            // The server is stopped first because provisioning opens the same data files in
            // single-user mode. `repaired` allows this once, so a login that stays refused ends at
            // the deadline instead of repeating the cycle.
            TC_TRY(stop(setup,
                        Cluster(ClusterPlace{.data_dir = data_dir,
                                             .bin_dir = bin_dir,
                                             .pid = pid,
                                             .port = door::packed_port})));
            TC_TRY(provision(setup, bin_dir, data_dir, password));
            TC_ASSIGN_OR_RETURN(
                pid, spawn_postmaster(setup, bin_dir, data_dir, door::packed_port, socket_dir));
            // Goes straight back to look at the new process; `pid` now names that one.
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The server is this process's own child, not reaped since it was last seen alive, so
            // a pidfd opened now names it alone; a postmaster.pid, which anyone may have rewritten,
            // is not asked.
            const common::UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            // SIGTERM lets Postgres wait for its sessions to end, which may take longer than the 5
            // seconds given. SIGQUIT then makes it stop at once without a clean shutdown, and the
            // next start recovers from the write-ahead log.
            if (child &&
                (send_signal(child.get(), SIGTERM) != 0 || !ended_within(child.get(), 5s))) {
                static_cast<void>(send_signal(child.get(), SIGQUIT));
                static_cast<void>(ended_within(child.get(), 5s));
            }
            return common::fail("the packed Postgres did not answer in 60s");
        }
        std::this_thread::sleep_for(200ms);
    }
}

} // namespace library::packed
