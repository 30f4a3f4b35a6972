/*
 * Checks how a target name and a database name become a connection configuration, a printable URL
 * or a prepared command-line tool, and pins the exact text of each refusal. The first tests work
 * on a setup built in memory with made-up paths; the tool and clean-up tests add temporary
 * folders, open descriptors and a child process. The drop and pool tests talk to running
 * PostgreSQL servers, where a second session or thread creates the situation under test. Two tests
 * change environment variables of the whole process and put them back at their end, so they cannot
 * share a process with tests running at the same time.
 */
#include "common/child.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "support/database.hpp"
#include "support/planted.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Long and uniform, so the search for it in a tool's arguments cannot match by accident. It holds
// no colon and no backslash, so it stands unescaped in the password file's line.
const std::string app_password(64, 'a');

// The environment mixes names the scrub must remove with names it must keep, and other tests count
// on exactly this mix. The counter's address is captured by value, so the integer has to outlive
// the setup and its copies; with a null pointer the password is given without counting.
door::Setup make_setup(int* password_reads = nullptr) {
    return door::Setup{
        .real_app_support_dir = "/home/u/.local/share/org.trezzolane.collection",
        .environment = {{"PATH", "/usr/bin:/bin"},
                        {"HOME", "/home/u"},
                        {"PGHOST", "10.0.0.5"},
                        {"pghost", "10.0.0.6"},
                        {"ART_DATABASE_URL", "postgres://elsewhere/db"},
                        {"MY_URL_THING", "x"},
                        {"PGPASSWORD", "inherited"},
                        {"GPG_AGENT_INFO", "y"},
                        {"LC_ALL", "de_DE.UTF-8"}},
        .app_password = [password_reads]() -> common::Result<std::string> {
            if (password_reads != nullptr) {
                ++*password_reads;
            }
            return app_password;
        },
    };
}

TEST(Door, RefusesNamesInOrder) {
    const door::Setup setup = make_setup();
    // Refused targets and refused databases share this ending, so the words before it show which
    // of the two names was at fault.
    const std::string name_tail =
        " NAME (lowercase letters, digits, underscores only); no address is accepted "
        "anywhere in this tool";

    struct Case {
        std::string target;
        std::string database;
        std::string text;
    };

    // The rows pin the order of the checks as well as the texts. With both names empty the target
    // is reported; "localhost" is well formed but unknown, and that comes out before the empty
    // database beside it. So the order is the target's form, then whether it is known, then the
    // database's form. "local " with its space shows that names are not trimmed.
    const std::vector<Case> cases{
        {"", "db", "REFUSING TO CONNECT: '' is not a target" + name_tail},
        {"", "", "REFUSING TO CONNECT: '' is not a target" + name_tail},
        {"Local", "db", "REFUSING TO CONNECT: 'Local' is not a target" + name_tail},
        {"local ", "db", "REFUSING TO CONNECT: 'local ' is not a target" + name_tail},
        {"postgres://h/db",
         "db",
         "REFUSING TO CONNECT: 'postgres://h/db' is not a target" + name_tail},
        {"127.0.0.1", "db", "REFUSING TO CONNECT: '127.0.0.1' is not a target" + name_tail},
        {"localhost",
         "",
         "REFUSING TO CONNECT: target 'localhost' is not known; the known targets are: local, "
         "packed"},
        {"local", "", "REFUSING TO CONNECT: '' is not a database" + name_tail},
        {"local", "my-db", "REFUSING TO CONNECT: 'my-db' is not a database" + name_tail},
        {"packed", "MyDb", "REFUSING TO CONNECT: 'MyDb' is not a database" + name_tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + "/" + c.database);
        auto built = door::build_config(setup, c.target, c.database);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.failure_text(), c.text);
        // The shorter way to a connection must refuse the same names; here only the refusal itself
        // is checked, not its text.
        EXPECT_FALSE(door::open_for(setup, c.target, c.database));
    }
    // The counterpart to the refusals: digits and underscores pass, so the rule is not simply
    // refusing everything.
    EXPECT_TRUE(door::build_config(setup, "local", "trezzolane_2024_x"));
}

TEST(Door, BuildsTheConfigurationOfEachTarget) {
    // Counts how often the password is asked for, which shows that building the local target
    // leaves the callback alone.
    int reads = 0;
    const door::Setup setup = make_setup(&reads);
    auto local = door::build_config(setup, "local", "lib");
    ASSERT_TRUE(local) << local.failure_text();
    // User and password must be absent rather than empty, because an absent value leaves the
    // choice to libpq's own defaults and environment.
    EXPECT_EQ(local->config,
              (door::ClientConfig{.hosts = {{door::ClientHost::Kind::host_name, "localhost"}},
                                  .host_addresses = {},
                                  .port = 5432,
                                  .user = std::nullopt,
                                  .password = std::nullopt,
                                  .dbname = "lib"}));
    EXPECT_EQ(reads, 0);
    // The maintenance database and the templates are foreign whatever the caller names.
    for (const char* never_ours : {"postgres", "template0", "template1"}) {
        // The caller claims ownership explicitly, and the result must still be foreign, both in
        // the configuration and in the parameters made from it.
        auto built = door::build_config(setup, "local", never_ours, door::Ownership::own);
        ASSERT_TRUE(built) << built.failure_text();
        EXPECT_EQ(built->config.ownership, door::Ownership::foreign) << never_ours;
        EXPECT_EQ(door::connect_params(built->config).ownership, door::Ownership::foreign);
    }
    // For an ordinary name the caller's word counts: "museum" is foreign only because it was
    // passed as such.
    auto museum = door::build_config(setup, "local", "museum", door::Ownership::foreign);
    ASSERT_TRUE(museum) << museum.failure_text();
    EXPECT_EQ(door::connect_params(museum->config).ownership, door::Ownership::foreign);

    // The packed target is reached through a socket folder, made from the setup's support folder
    // and "pg-run", and it brings its own port, role and password.
    auto packed = door::build_config(setup, "packed", "lib");
    ASSERT_TRUE(packed) << packed.failure_text();
    EXPECT_EQ(
        packed->config.hosts,
        (std::vector<door::ClientHost>{{door::ClientHost::Kind::socket_folder,
                                        "/home/u/.local/share/org.trezzolane.collection/pg-run"}}));
    EXPECT_EQ(packed->config.port, 25432);
    EXPECT_EQ(packed->config.user, "tc_app");
    EXPECT_EQ(packed->config.password, app_password);
    EXPECT_TRUE(packed->target.packed);
    // The local builds above left the counter at 0, so this one read belongs to the single packed
    // build.
    EXPECT_EQ(reads, 1);

    // A credential failure passes through without the refusal prefix; local never asks.
    door::Setup broken = setup;
    // Only the copy gets the failing callback; the setup used above keeps its working one.
    broken.app_password = []() -> common::Result<std::string> {
        return common::fail(
            "the library database's password could not be read from the keyring: locked");
    };
    auto refused = door::open_for(broken, "packed", "lib");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(),
              "the library database's password could not be read from the keyring: locked");
    EXPECT_TRUE(door::open_for(broken, "local", "lib"));
}

// The stored names of the targets are what settings files, the shared state and the page hold.
TEST(Door, TargetNamesRoundTrip) {
    // Each pair is taken through both directions, name from target and target from name, so a name
    // changed on one side only is noticed.
    for (const auto& [target, name] :
         {std::pair{door::Target::local, "local"}, std::pair{door::Target::packed, "packed"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(door::target_name(target), name);
        EXPECT_EQ(door::target_named(name), target);
        ASSERT_TRUE(door::known_target(name));
        EXPECT_EQ(door::known_target(name)->packed, target == door::Target::packed);
    }
    // Unknown names give no target instead of a default, and the match depends on letter case:
    // "local" is known, "Local" is not.
    EXPECT_EQ(door::target_named("beside"), std::nullopt);
    EXPECT_EQ(door::target_named("Local"), std::nullopt);
}

// The check takes a finished configuration, so it also judges hosts that did not come from a
// target name.
TEST(Door, ChecksHostsAgainstTheAllowList) {
    const door::Setup setup = make_setup();
    using Kind = door::ClientHost::Kind;

    struct Case {
        std::vector<door::ClientHost> hosts;
        std::vector<std::string> addresses;
        std::string text; // empty: accepted
    };

    const std::string socket = "/home/u/.local/share/org.trezzolane.collection/pg-run";
    // Host names must match exactly, so "LOCALHOST" is refused, while a socket folder may carry a
    // trailing slash. An address may be written in another form: "0:0:0:0:0:0:0:1" passes as ::1.
    // An allowed host name does not cover a foreign address beside it, because libpq connects to
    // the address when both are given.
    const std::vector<Case> cases{
        {{},
         {},
         "REFUSING TO CONNECT: the configuration names no host, so the driver would use its "
         "default"},
        {{{Kind::host_name, "localhost"}}, {}, ""},
        {{{Kind::host_name, "::1"}}, {}, ""},
        {{{Kind::host_name, "127.0.0.1"}}, {"127.0.0.1"}, ""},
        {{{Kind::socket_folder, socket + "/"}}, {}, ""},
        {{{Kind::host_name, "db.example.org"}},
         {},
         "REFUSING TO CONNECT: host 'db.example.org' is not on the allow-list (localhost, "
         "127.0.0.1, ::1)"},
        {{{Kind::host_name, "LOCALHOST"}},
         {},
         "REFUSING TO CONNECT: host 'LOCALHOST' is not on the allow-list (localhost, 127.0.0.1, "
         "::1)"},
        {{{Kind::socket_folder, "/tmp"}},
         {},
         "REFUSING TO CONNECT: the configuration names a unix-socket path (/tmp), which is not on "
         "the allow-list"},
        {{{Kind::host_name, "localhost"}},
         {"10.0.0.5"},
         "REFUSING TO CONNECT: host address '10.0.0.5' is not on the allow-list (127.0.0.1, ::1)"},
        {{{Kind::host_name, "localhost"}}, {"0:0:0:0:0:0:0:1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        door::ClientConfig config{
            .hosts = c.hosts, .host_addresses = c.addresses, .port = 5432, .dbname = "x"};
        auto checked = door::check_config(setup, config);
        // An empty expected text marks a configuration that has to pass; otherwise the whole
        // refusal is compared.
        if (c.text.empty()) {
            EXPECT_TRUE(checked) << checked.failure_text();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.failure_text(), c.text);
        }
    }
}

TEST(Door, ForbiddenVariablesAndScrub) {
    // The names cover both letter cases and tell-tale parts away from the start: GPG_AGENT_INFO
    // holds PG and MY_URL_THING holds URL, each after other letters.
    for (std::string_view name : {"PGHOST",
                                  "pghost",
                                  "ART_DATABASE_URL",
                                  "MY_URL_THING",
                                  "GPG_AGENT_INFO",
                                  "NEON_KEY",
                                  "my_postgres",
                                  "PGPASSFILE"}) {
        EXPECT_TRUE(door::env_name_forbidden(name)) << name;
    }
    // Ordinary variables a started program needs must stay out of the ban, or the scrub would take
    // its search path and home folder away.
    for (std::string_view name : {"PATH", "HOME", "TMPDIR", "LC_ALL"}) {
        EXPECT_FALSE(door::env_name_forbidden(name)) << name;
    }
    const door::Setup setup = make_setup();
    door::Command command{.program = "/x", .args = {}, .environment = setup.environment};
    // PGHOST is also in the setup's environment and PGSERVICE is not. The first must go even
    // though the command has given it a new value; the second stays, since it was put on the
    // command on purpose and not inherited.
    command.environment["PGHOST"] = "set-on-command";
    command.environment["PGSERVICE"] = "not in the program's environment";
    door::scrub_command(setup, command);
    // Of the setup's nine variables six are removed, which leaves PATH, HOME and LC_ALL, and
    // PGSERVICE makes the fourth. LC_ALL keeps its German value here; it is the tool preparation
    // further down that replaces it.
    EXPECT_EQ(command.environment,
              (common::Environment::Variables{{"PATH", "/usr/bin:/bin"},
                                              {"HOME", "/home/u"},
                                              {"LC_ALL", "de_DE.UTF-8"},
                                              {"PGSERVICE", "not in the program's environment"}}));
}

TEST(Door, UrlTextsNeverHoldThePassword) {
    const door::Setup setup = make_setup();
    auto local = door::url_for(setup, "local", "lib");
    ASSERT_TRUE(local);
    // Without a user in the configuration the URL has no user part at all, so there is nothing to
    // mask.
    EXPECT_EQ(*local, "postgres://localhost:5432/lib");
    auto packed = door::url_for(setup, "packed", "lib");
    ASSERT_TRUE(packed);
    // The socket folder stands in the host's place, and its slashes are written as %2F because a
    // plain slash would end the host part of a URL. The mask has eight stars for a password of 64
    // characters, so not even the length shows.
    EXPECT_EQ(*packed,
              "postgres://"
              "tc_app:********@%2Fhome%2Fu%2F.local%2Fshare%2Forg.trezzolane.collection%2Fpg-run"
              ":25432/lib");
}

// The text of the password file a tool gets: the one descriptor passed to it, named to it as
// PGPASSFILE by its number, a regular file of mode 0600 with no name anywhere; "" when it is not.
std::string private_text(const door::Command& command) {
    // The path speaks of descriptor 3, the first number after the three standard streams, as the
    // started tool will see it. In this process the descriptor may have another number, so the
    // text is read through the passed list and not through the path.
    if (command.passed.size() != 1 || command.environment.count("PGPASSFILE") != 1 ||
        command.environment.at("PGPASSFILE") != "/dev/fd/3") {
        return "";
    }
    const int file = command.passed.front();

    struct stat info {};

    // A link count of 0 means no folder entry leads to the file, so nothing is left on disk once
    // the last descriptor closes. The mode matters to the tool as well: libpq ignores a password
    // file that group or others may access.
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0777) != 0600 ||
        info.st_nlink != 0) {
        return "";
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    // Reading at a given offset leaves the descriptor's own position alone, so looking at the file
    // does not change what the tool would read.
    if (pread(file, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return "";
    }
    return text;
}

// Whether this process still holds the descriptor.
bool is_open(int file) {
    // Asking for the flags changes nothing and fails for a closed number. A later open may get the
    // same number again, so the callers ask right after the tool has gone out of scope.
    return fcntl(file, F_GETFD) != -1;
}

TEST(Door, PreparesOnlyTheTwoToolsAndKeepsThePasswordOffTheCommandLine) {
    support::TempFolder folder;
    door::Setup setup = make_setup();
    // Unlike the made-up path of the setup, this folder exists, so the test can look into it at
    // the end.
    setup.real_app_support_dir = folder.path();
    std::filesystem::create_directory(folder.path() / "pg-run");

    // A full path and a name with a trailing space are refused too, so only the bare tool name
    // counts. The target "BAD TARGET" is wrong as well, yet the text speaks of the program, which
    // shows that the program is checked first.
    for (std::string_view program : {"psql", "pg_dumpall", "/usr/bin/pg_dump", "pg_dump "}) {
        auto refused =
            door::pg_tool(setup, "/usr/lib/postgresql/15/bin", program, "BAD TARGET", "x");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.failure_text(),
                  "REFUSING TO CONNECT: " + door::quoted(program) +
                      " is not a program the door starts");
    }
    // Quote, backslash and newline come out as two characters each, so a strange program name
    // stays on one line of the message.
    EXPECT_EQ(door::quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");

    // The beside server is reached as the program's own connections reach it: the role and
    // password libpq takes from this process's environment now, the password in a private file.
    const char* kept_user = std::getenv("PGUSER");
    const char* kept_password = std::getenv("PGPASSWORD");
    // The text is copied before the variable is changed, because the pointer from getenv may no
    // longer be valid after a setenv.
    const std::optional<std::string> user_before =
        kept_user ? std::optional<std::string>(kept_user) : std::nullopt;
    const std::optional<std::string> password_before =
        kept_password ? std::optional<std::string>(kept_password) : std::nullopt;
    ::setenv("PGUSER", "museum_role", 1);
    ::setenv("PGPASSWORD", "se:cret", 1);
    // Keeps only the number beyond the scope below. The tool made inside owns the descriptor, and
    // the check after the scope asks whether it was closed.
    int local_password_file = -1;
    {
        auto local = door::pg_tool(setup, "/pg/bin", "pg_restore", "local", "lib");
        ASSERT_TRUE(local) << local.failure_text();
        EXPECT_EQ(local->command.program, "/pg/bin/pg_restore");
        // The role may be seen on the command line, where other users of the machine can read it;
        // the password may not.
        EXPECT_EQ(local->command.args,
                  (std::vector<std::string>{"-h", "localhost", "-p", "5432", "-U", "museum_role"}));
        // The setup's own environment holds a PGPASSWORD, so this also shows that an inherited
        // password does not reach the tool.
        EXPECT_EQ(local->command.environment.count("PGPASSWORD"), 0u);
        EXPECT_EQ(local->command.environment.count("PGUSER"), 0u);
        // The setup says de_DE.UTF-8; the tool gets C, which keeps its messages untranslated.
        EXPECT_EQ(local->command.environment.at("LC_ALL"), "C");
        // A line of libpq's password file is host, port, database, user and password with colons
        // between them. The colon inside "se:cret" therefore needs a backslash, or the password
        // would be cut short; the star matches whatever database the tool opens.
        EXPECT_EQ(private_text(local->command), "localhost:5432:*:museum_role:se\\:cret\n");
        local_password_file = local->command.passed.front();

        // A login given for one run replaces the defaults.
        auto as = door::pg_tool(setup,
                                "/pg/bin",
                                "pg_restore",
                                "local",
                                "lib",
                                door::ToolLogin{.user = "restorer", .password = "once"});
        ASSERT_TRUE(as) << as.failure_text();
        EXPECT_EQ(as->command.args,
                  (std::vector<std::string>{"-h", "localhost", "-p", "5432", "-U", "restorer"}));
    }
    // Both tools are gone here, and with them the descriptor and the unnamed file behind it.
    EXPECT_FALSE(is_open(local_password_file));
    for (const auto& [name, value] :
         {std::pair{"PGUSER", user_before}, std::pair{"PGPASSWORD", password_before}}) {
        // A variable that was not set before is removed again. Setting it to empty text would
        // leave it present for later tests.
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    int password_file = -1;
    {
        auto packed = door::pg_tool(setup, "/pg/bin", "pg_dump", "packed", "lib");
        ASSERT_TRUE(packed) << packed.failure_text();
        const std::string socket = (folder.path() / "pg-run").string();
        // libpq takes a host that begins with a slash as a socket folder, so the same option
        // serves both targets.
        EXPECT_EQ(packed->command.args,
                  (std::vector<std::string>{"-h", socket, "-p", "25432", "-U", "tc_app"}));
        EXPECT_EQ(packed->command.environment.count("PGPASSWORD"), 0u);
        EXPECT_EQ(packed->command.environment.count("PGHOST"), 0u);
        EXPECT_EQ(packed->command.environment.count("pghost"), 0u);
        EXPECT_EQ(packed->command.environment.count("ART_DATABASE_URL"), 0u);
        EXPECT_EQ(packed->command.environment.at("PATH"), "/usr/bin:/bin");
        // The first field repeats the text given with -h, because libpq looks for a line matching
        // the host it was told to use.
        EXPECT_EQ(private_text(packed->command), socket + ":25432:*:tc_app:" + app_password + "\n");
        password_file = packed->command.passed.front();
        // Each argument is searched for the password as a part, so a form such as an option with
        // the value attached would be found too.
        for (const std::string& arg : packed->command.args) {
            EXPECT_EQ(arg.find(app_password), std::string::npos);
        }
    }
    EXPECT_FALSE(is_open(password_file));
    // Nothing was written into either folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "pg-run"));
}

// A killed earlier version left its tools' password files in the temporary folder and the private
// server's socket folder. Only those go: a regular file of this user with exactly that name, not
// written just now and named by no running process's PGPASSFILE; whatever else is planted under
// such a name stays, and a link is never followed.
TEST(Door, RemovesOnlyThePasswordFilesEarlierVersionsLeft) {
    support::TempFolder folder;
    const std::filesystem::path temporary = folder.path() / "tmp";
    // This is the "pg-run" folder under the support folder that the setup is given below, so the
    // clean-up finds it without being told.
    const std::filesystem::path sockets = folder.path() / "support" / "pg-run";
    std::filesystem::create_directories(temporary);
    std::filesystem::create_directories(sockets);
    door::Setup setup = make_setup();
    setup.real_app_support_dir = folder.path() / "support";
    // TMPDIR is pointed at the test's own folder, which keeps the clean-up away from the user's
    // real temporary files; the old value is kept for the end.
    const char* kept = std::getenv("TMPDIR");
    const std::optional<std::string> tmpdir_before =
        kept ? std::optional<std::string>(kept) : std::nullopt;
    ::setenv("TMPDIR", temporary.c_str(), 1);

    const auto write = [](const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path) << text;
    };
    // The target of the planted link. If the clean-up followed links, this file would be removed
    // or changed.
    const std::filesystem::path victim = folder.path() / "victim";
    write(victim, "kept");
    // The first three names have the right form, six letters or digits after the dash. Each of the
    // others misses it in one way: five characters, seven, an underscore, no leading dot, and a
    // newline as the sixth character, which a careless pattern would let through.
    for (const char* name : {".pgpass-a1B2c3",
                             ".pgpass-runnin",
                             ".pgpass-fresh1",
                             ".pgpass-12345",
                             ".pgpass-1234567",
                             ".pgpass-ab_123",
                             "pgpass-abcdef",
                             ".pgpass-abcde\n"}) {
        write(temporary / name, "localhost:5432:*:u:secret\n");
    }
    write(sockets / ".pgpass-Zz9yY8", "socket:25432:*:tc_app:secret\n");
    // The link, the folder, the pipe and the socket have names of the right form, so only their
    // type can keep them.
    std::filesystem::create_symlink(victim, temporary / ".pgpass-linked");
    std::filesystem::create_directory(temporary / ".pgpass-folder");
    support::plant(support::Planted::named_pipe, temporary / ".pgpass-fifo12");
    support::plant(support::Planted::socket, temporary / ".pgpass-sock12");
    // Everything but the fresh file was written an hour ago.
    const timespec hour_ago{.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0};
    // The call takes two times, last access first and last change second.
    const std::array<timespec, 2> times{hour_ago, hour_ago};
    for (const std::filesystem::path& place : {temporary, sockets}) {
        for (const std::string& name : support::names_in(place)) {
            // All other entries are made old, so their age cannot be the reason why they stay.
            if (name != ".pgpass-fresh1") {
                // The flag ages the link itself; without it the victim behind it would be changed.
                ASSERT_EQ(::utimensat(
                              AT_FDCWD, (place / name).c_str(), times.data(), AT_SYMLINK_NOFOLLOW),
                          0)
                    << name;
            }
        }
    }
    // A tool an earlier version started that may not have read its password yet.
    auto tool = common::Child::spawn(common::SpawnOptions{
        .program = "/bin/sleep",
        .arguments = {"60"},
        .environment = {{"PGPASSFILE", (temporary / ".pgpass-runnin").string()}},
        .standard_input = common::Stream::null,
        .standard_output = common::Stream::null,
        .standard_error = common::Stream::null});
    // The sleeping program never opens the file. That its environment names the file must be
    // enough to keep it.
    ASSERT_TRUE(tool) << tool.failure_text();

    // The two are .pgpass-a1B2c3 in the temporary folder and .pgpass-Zz9yY8 in the socket folder.
    EXPECT_EQ(door::remove_old_password_files(setup), 2U);
    EXPECT_EQ(support::names_in(sockets), std::vector<std::string>());
    std::vector<std::string> stayed = support::names_in(temporary);
    EXPECT_EQ(std::count(stayed.begin(), stayed.end(), ".pgpass-a1B2c3"), 0);
    for (const char* name : {".pgpass-runnin",
                             ".pgpass-fresh1",
                             ".pgpass-12345",
                             ".pgpass-1234567",
                             ".pgpass-ab_123",
                             "pgpass-abcdef",
                             ".pgpass-linked",
                             ".pgpass-folder"}) {
        EXPECT_EQ(std::count(stayed.begin(), stayed.end(), name), 1) << name;
    }
    // Eight files were written here and one went, which leaves seven; the link, the folder, the
    // pipe and the socket make eleven. The total also covers the names not listed above, among
    // them the one with the newline.
    EXPECT_EQ(stayed.size(), 11U);
    std::ifstream victim_text(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim_text), {}), "kept");

    // Once its tool has ended, that file goes too.
    static_cast<void>(tool->kill());
    // The signal alone does not mean that the process is gone, so the test waits for its end
    // before it looks again.
    static_cast<void>(tool->wait());
    // Only .pgpass-runnin goes now; .pgpass-fresh1 is still too new.
    EXPECT_EQ(door::remove_old_password_files(setup), 1U);
    if (tmpdir_before) {
        ::setenv("TMPDIR", tmpdir_before->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// A database its owner drops goes although the server's autovacuum works in it, which a forced
// drop alone refuses to a role outside pg_signal_backend; the owner's own session in it goes too.
// A session of a role the owner may not end keeps the database, and the drop says so.
TEST(DoorDrop, ADatabaseGoesWhileAutovacuumWorksInItButNotUnderAnotherRolesSession) {
    auto cluster = support::PrivateCluster::start();
    ASSERT_TRUE(cluster) << cluster.failure_text();
    auto super = door::pg::Connection::connect(cluster->superuser_params());
    ASSERT_TRUE(super) << super.failure_text();
    // Autovacuum looks at each database every second.
    for (const char* sql : {"ALTER SYSTEM SET autovacuum_naptime = 1",
                            "SELECT pg_reload_conf()",
                            "CREATE ROLE tc_owner LOGIN CREATEDB PASSWORD 'owner-password'"}) {
        // The statements are sent one at a time because ALTER SYSTEM cannot run inside a
        // transaction, and several statements in one script form one.
        const auto done = super->exec_script(sql);
        ASSERT_TRUE(done) << sql << ": " << done.failure_text();
    }
    const auto as_owner = [&](const std::string& database) {
        door::pg::ConnectParams params = cluster->superuser_params(database);
        params.user = "tc_owner";
        params.password = "owner-password";
        return door::pg::Connection::connect(params);
    };
    auto owner = as_owner("postgres");
    ASSERT_TRUE(owner) << owner.failure_text();
    // The role creates both databases itself and so owns them, which is what entitles it to drop
    // them.
    for (const char* sql :
         {"CREATE DATABASE swept TEMPLATE template0", "CREATE DATABASE kept TEMPLATE template0"}) {
        const auto done = owner->exec_script(sql);
        ASSERT_TRUE(done) << sql << ": " << done.failure_text();
    }
    // This session stays open on purpose: the drop has to end it, and a later check finds it dead.
    auto staying = as_owner("swept");
    ASSERT_TRUE(staying) << staying.failure_text();
    // Dead rows enough for a vacuum that works slowly for many seconds.
    ASSERT_TRUE(staying->exec_script(
        "CREATE TABLE t (n integer, s text) WITH (autovacuum_vacuum_threshold = 0, "
        "autovacuum_vacuum_scale_factor = 0, autovacuum_analyze_threshold = 0, "
        "autovacuum_analyze_scale_factor = 0, autovacuum_vacuum_cost_limit = 1, "
        "autovacuum_vacuum_cost_delay = 100); INSERT INTO t SELECT g, repeat('x', 200) FROM "
        "generate_series(1, 20000) g; DELETE FROM t WHERE n % 2 = 0"));
    // Counts through the superuser, because the server hides the details of other roles' sessions
    // from an ordinary role.
    const auto count = [&](const std::string& sql) {
        auto rows = super->exec(sql);
        return rows ? std::string(rows->text(0, 0)) : rows.failure_text();
    };
    bool working = false;
    // At most 1200 looks with 50 ms between them, so about a minute for autovacuum to come.
    for (int look = 0; look < 1200 && !working; ++look) {
        working = count("SELECT count(*) FROM pg_stat_progress_vacuum v JOIN pg_stat_activity a "
                        "USING (pid) WHERE v.datname = 'swept' AND a.backend_type = "
                        "'autovacuum worker'") != "0";
        if (!working) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(working) << "autovacuum never came to the database";

    // Shows that the situation is real: the plain forced drop must fail with 42501, insufficient
    // privilege, or the success below would prove nothing about the extra work drop_database does.
    const auto forced = owner->exec_script("DROP DATABASE swept WITH (FORCE)");
    ASSERT_FALSE(forced) << "the forced drop went through while autovacuum worked";
    EXPECT_EQ(forced.error().sqlstate, "42501") << forced.failure_text();
    const auto dropped = door::drop_database(*owner, "swept");
    EXPECT_TRUE(dropped) << dropped.failure_text();
    EXPECT_EQ(count("SELECT count(*) FROM pg_database WHERE datname = 'swept'"), "0");
    // The owner's own session was ended by the drop, so its next statement fails.
    EXPECT_FALSE(staying->exec("SELECT 1"));
    // Gone already: nothing to do.
    EXPECT_TRUE(door::drop_database(*owner, "swept"));

    // The visitor is a superuser, whose sessions an ordinary role may not end even in a database
    // it owns.
    auto visitor = door::pg::Connection::connect(cluster->superuser_params("kept"));
    ASSERT_TRUE(visitor) << visitor.failure_text();
    const auto refused = door::drop_database(*owner, "kept");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sqlstate, "42501") << refused.failure_text();
    // A refused drop must leave things as they were: the database is still listed and the
    // visitor's session still answers.
    EXPECT_EQ(count("SELECT count(*) FROM pg_database WHERE datname = 'kept'"), "1");
    EXPECT_TRUE(visitor->exec("SELECT 1"));
}

TEST(DoorPool, ReusesTestedConnectionsAndBoundsTheWait) {
    auto database = support::FreshDatabase::create_beside();
    ASSERT_TRUE(database) << database.failure_text();
    // With room for one connection, a second lease has to wait until the first is given back, here
    // at most 300 ms.
    door::Pool pool(database->params(), 1, std::chrono::milliseconds(300));
    int first_pid = 0;
    {
        auto lease = pool.get();
        ASSERT_TRUE(lease) << lease.failure_text();
        first_pid = (*lease)->backend_pid();
        auto second = pool.get();
        ASSERT_FALSE(second);
        // The limit is told in whole seconds, so 300 ms reads as 0.
        EXPECT_EQ(second.failure_text(), "no database connection became free within 0 seconds");
    }
    {
        auto lease = pool.get();
        ASSERT_TRUE(lease) << lease.failure_text();
        // The same backend process means the same connection: the end of the scope above gave it
        // back and the pool kept it.
        EXPECT_EQ((*lease)->backend_pid(), first_pid);
    }
    // A connection the server ended meanwhile is replaced, not handed out.
    auto admin = database->connect();
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->exec("SELECT pg_terminate_backend($1)", {first_pid}));
    // pg_terminate_backend only sends the signal, so the server gets a moment to close the session
    // before the pool is asked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto lease = pool.get();
    ASSERT_TRUE(lease) << lease.failure_text();
    EXPECT_NE((*lease)->backend_pid(), first_pid);
    auto rows = (*lease)->exec("SELECT 1");
    EXPECT_TRUE(rows) << rows.failure_text();
}

// A cancel asked for the statement of a connection that another thread leased: once the connection
// has gone back and been leased again, the cancel is not for the new lease's statement, which goes
// on; the statement of the lease the cancel names is cancelled. The statement waits for an advisory
// lock another session holds, so it runs until the cancel or the holder's letting go ends it.
TEST(DoorPool, CancelsOnlyTheStatementOfTheLeaseItNames) {
    auto database = support::FreshDatabase::create_beside();
    ASSERT_TRUE(database) << database.failure_text();
    // One connection only, so both leases below run on the same backend. Its process number cannot
    // tell the leases apart; the thread that took the lease has to.
    door::Pool pool(database->params(), 1, std::chrono::seconds(5));
    auto holder = database->connect();
    ASSERT_TRUE(holder) << holder.failure_text();
    auto watcher = database->connect();
    ASSERT_TRUE(watcher) << watcher.failure_text();

    // The connection leased on a thread that has given it back since.
    std::thread::id earlier;
    // Joined at once, so the lease is back in the pool and the thread's id is stored before the
    // loop reads it.
    std::thread([&] {
        auto lease = pool.get();
        ASSERT_TRUE(lease) << lease.failure_text();
        earlier = std::this_thread::get_id();
    }).join();

    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "its own lease" : "an earlier lease on another thread");
        // The lock belongs to the transaction, so the holder's COMMIT is what lets it go.
        ASSERT_TRUE(holder->exec_script("BEGIN; SELECT pg_advisory_xact_lock(7106099)"));
        auto lease = pool.get();
        ASSERT_TRUE(lease) << lease.failure_text();
        const int backend = (*lease)->backend_pid();
        const std::thread::id named = own ? std::this_thread::get_id() : earlier;
        // The cancel needs a thread of its own, because this one is blocked in the statement until
        // the cancel or the COMMIT ends it.
        std::thread canceller([&] {
            bool waiting = false;
            // Up to 600 looks with 20 ms between them, about 12 seconds. A cancel sent before the
            // statement waits for the lock would meet nothing to cancel, and the test would prove
            // nothing.
            for (int tries = 0; tries < 600 && !waiting; ++tries) {
                auto seen = watcher->exec(
                    "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND wait_event_type = "
                    "'Lock'",
                    {std::to_string(backend)});
                waiting = seen && seen->text(0, 0) == "1";
                if (!waiting) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            EXPECT_TRUE(waiting) << "the statement never waited for the lock";
            pool.cancel_statement_of(backend, named);
            // The holder lets go: a statement the cancel missed takes the lock and ends.
            EXPECT_TRUE(holder->exec_script("COMMIT"));
        });
        auto waited = (*lease)->exec("SELECT pg_advisory_xact_lock(7106099)");
        // The thread uses variables of this round by reference, so it must have ended before they
        // go.
        canceller.join();
        if (own) {
            ASSERT_FALSE(waited);
            // 57014 is the server's code for a cancelled query, so the statement did not fail for
            // some other reason.
            EXPECT_EQ(waited.error().sqlstate, "57014") << waited.failure_text();
        } else {
            // The statement got the lock after the COMMIT. As it ran outside a transaction block,
            // the lock went again with its end, and the holder can take it in the next round.
            EXPECT_TRUE(waited) << waited.failure_text();
        }
    }
}

} // namespace
