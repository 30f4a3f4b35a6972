#include "backup/check.hpp"
#include "backup/commands.hpp"
#include "backup/restore.hpp"
#include "backup/restore_library.hpp"
#include "backup/restore_rows.hpp"
#include "backup/tool_runs.hpp"
#include "beside_tools.hpp"
#include "commands/app_state.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "errlog/errlog.hpp"
#include "keys.hpp"
#include "library/commands.hpp"
#include "library/credential.hpp"
#include "library/engine.hpp"
#include "library/layout.hpp"
#include "library/picked.hpp"
#include "library/registry.hpp"
#include "rings/maintenance.hpp"
#include "rings/promotion/commands.hpp"
#include "rings/sets/commands.hpp"
#include "rings/workspace/commands.hpp"
#include "rings/workspace/workspace.hpp"
#include "support/commands.hpp"
#include "support/database.hpp"
#include "support/matchers.hpp"
#include "support/memory_secret_store.hpp"
#include "support/os_role.hpp"
#include "support/planted.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace restore = backup::restore;
using backup::Swept;
using backup_test::key_of;
using support::FailsWith;
using support::Holds;
using json = nlohmann::json;

TEST(RecoveryKey, IsTheKeyInEightGroupsAndReadsBackInAnyLayout) {
    const std::string text = restore::recovery_key_text(key_of(0));
    EXPECT_EQ(text, "00070e15-1c232a31-383f464d-545b6269-70777e85-8c939aa1-a8afb6bd-c4cbd2d9");
    EXPECT_EQ(text.size(), 71U);

    std::string digits;
    for (const char c : text) {
        if (c != '-') {
            digits.push_back(c);
        }
    }
    std::string spaced;
    std::string split;
    for (std::size_t i = 0; i < digits.size(); i += 8) {
        spaced += digits.substr(i, 8) + " ";
        split += digits.substr(i, 8) + (i % 16 == 0 ? "\r\n" : "\xc2\xa0");
    }
    std::string capitals = text;
    for (char& c : capitals) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const std::string& typed : {text, digits, spaced, split, capitals, " -" + text + "-\t"}) {
        SCOPED_TRACE(typed);
        EXPECT_THAT(restore::parse_recovery_key(typed), testing::Optional(key_of(0)));
    }

    const std::string refused(restore::not_a_key_text);
    for (const std::string& typed : {digits.substr(1),
                                     digits + "0",
                                     "g" + digits.substr(1),
                                     "\xc3\xa9" + digits.substr(1),
                                     digits.substr(1) + "\xff",
                                     std::string("-  -")}) {
        SCOPED_TRACE(typed);
        EXPECT_THAT(restore::parse_recovery_key(typed), FailsWith(refused));
    }
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void seal_into(const fs::path& path, const std::string& plaintext, const backup::seal::Key& key) {
    const fs::path plain = path.string() + ".plain";
    write_bytes(plain, plaintext);
    const common::UniqueFd in(::open(plain.c_str(), O_RDONLY | O_CLOEXEC));
    const common::UniqueFd out(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    backup::seal::FdSource source(in.get());
    backup::seal::FdSink sink(out.get());
    ASSERT_THAT(backup::seal::seal(key, source, sink), Holds());
    fs::remove(plain);
}

TEST(OpeningKey, TheTypedKeyAloneDecidesAndAPlainDumpNeedsNone) {
    const support::TempFolder folder;
    const backup::seal::Key mine = key_of(1);
    const backup::seal::Key theirs = key_of(2);
    // Over a chunk, so a cut inside the second chunk still leaves a whole first one.
    const std::string plaintext = "PGDMP" + std::string(1'200'000, 'x');
    const fs::path sealed = folder.path() / "sealed.dump";
    seal_into(sealed, plaintext, mine);
    std::string bytes = read_bytes(sealed);
    const fs::path flipped = folder.path() / "flipped.dump";
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    write_bytes(flipped, bytes);
    // The first chunk still opens, so the file is known to be damaged rather than another key's.
    bytes = read_bytes(sealed);
    const fs::path flipped_late = folder.path() / "flipped-late.dump";
    bytes[bytes.size() - 20] = static_cast<char>(bytes[bytes.size() - 20] ^ 0x01);
    write_bytes(flipped_late, bytes);
    const fs::path cut = folder.path() / "cut.dump";
    write_bytes(cut, read_bytes(sealed).substr(0, 1'100'000));
    const fs::path plain = folder.path() / "plain.dump";
    write_bytes(plain, plaintext);
    const fs::path short_plain = folder.path() / "short.dump";
    write_bytes(short_plain, "PGDM");
    const fs::path other = folder.path() / "notes.txt";
    write_bytes(other, "hello, world");

    using Key = std::optional<backup::seal::Key>;
    const std::string wrong_key(restore::key_does_not_open_text);
    const std::string elsewhere(restore::locked_elsewhere_text);
    const std::string not_backup(restore::not_a_backup_text);
    const std::string damaged(restore::damaged_backup_text);
    const std::string no_keyring = "the backups' key could not be read from the keyring: no bus";

    struct Case {
        const char* what;
        fs::path file;
        Key typed;
        Key stored;
        std::optional<Key> opening; // else `refusal`
        std::string refusal;
    };

    const std::vector<Case> cases{
        {"typed key", sealed, mine, std::nullopt, Key(mine), ""},
        {"stored key", sealed, std::nullopt, mine, Key(mine), ""},
        {"typed key that does not open it", sealed, theirs, mine, std::nullopt, wrong_key},
        {"another computer's backup", sealed, std::nullopt, theirs, std::nullopt, elsewhere},
        {"no key at all", sealed, std::nullopt, std::nullopt, std::nullopt, elsewhere},
        // Damage inside the first chunk is damage to the file's own key (its other chunks
        // verify), while another key still cannot open it.
        {"flipped byte in the first chunk", flipped, std::nullopt, mine, std::nullopt, damaged},
        {"flipped byte in the first chunk, typed",
         flipped,
         mine,
         std::nullopt,
         std::nullopt,
         damaged},
        {"flipped byte in the first chunk, another key",
         flipped,
         std::nullopt,
         theirs,
         std::nullopt,
         elsewhere},
        {"flipped byte in the first chunk, another typed key",
         flipped,
         theirs,
         std::nullopt,
         std::nullopt,
         wrong_key},
        {"flipped byte in the last chunk", flipped_late, std::nullopt, mine, std::nullopt, damaged},
        {"flipped byte in the last chunk, typed",
         flipped_late,
         mine,
         std::nullopt,
         std::nullopt,
         damaged},
        {"flipped byte in the last chunk, another key",
         flipped_late,
         theirs,
         std::nullopt,
         std::nullopt,
         wrong_key},
        {"cut file", cut, std::nullopt, mine, std::nullopt, damaged},
        {"cut file, typed", cut, mine, std::nullopt, std::nullopt, damaged},
        {"plain dump", plain, theirs, mine, Key(), ""},
        {"four bytes", short_plain, std::nullopt, mine, std::nullopt, not_backup},
        {"another file", other, std::nullopt, mine, std::nullopt, not_backup},
        {"missing file", folder.path() / "gone.dump", std::nullopt, mine, std::nullopt, not_backup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = restore::opening_key(c.file, c.typed, [&] {
            return common::Result<std::optional<backup::seal::Key>>(c.stored);
        });
        if (c.opening) {
            EXPECT_THAT(got, testing::Optional(*c.opening));
        } else {
            EXPECT_THAT(got, FailsWith(c.refusal));
        }
    }

    // Without a keyring: a typed key and a plain dump never ask it.
    const restore::StoredKey broken = [&] {
        return common::Result<std::optional<backup::seal::Key>>(common::fail(no_keyring));
    };
    EXPECT_THAT(restore::opening_key(sealed, mine, broken), testing::Optional(Key(mine)));
    EXPECT_THAT(restore::opening_key(plain, std::nullopt, broken), testing::Optional(Key()));
    EXPECT_THAT(restore::opening_key(sealed, std::nullopt, broken), FailsWith(no_keyring));

    // Whatever is picked in place of a backup is refused at once, unread.
    for (const support::Planted kind : support::every_planted()) {
        SCOPED_TRACE(support::name_of(kind));
        const fs::path at = folder.path() / ("planted-" + std::to_string(static_cast<int>(kind)));
        support::plant(kind, at);
        auto refused = std::async(std::launch::async, [&] {
            return restore::opening_key(at, std::nullopt, [&] {
                return common::Result<std::optional<backup::seal::Key>>(mine);
            });
        });
        if (refused.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the backup is still read after 30 s";
            ::close(::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        EXPECT_THAT(refused.get(), FailsWith(not_backup));
    }
}

// The restore commands over a library engine on the beside server, with the backup commands and
// the library commands beside them, as the page calls them.
class RestoreTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        prefix_ = fmt::format("tcrt{:08x}_", random());
        auto tools = backup_test::beside_tools();
        ASSERT_THAT(tools, Holds());
        tools_ = std::move(*tools);
        tools_password_ = ::getenv("PGPASSWORD") != nullptr ? ::getenv("PGPASSWORD") : "";
        use_the_tools_role();
        library::registry::Settings settings;
        settings.database.mode = "beside";
        ASSERT_THAT(library::registry::save_settings(support_dir(), settings), Holds());
        engine_ = std::make_unique<library::engine::SharedEngine>(
            library::engine::LibraryEngine::with_prefix(
                support_dir(),
                prefix_,
                library::engine::Surroundings{.door = tools_.setup,
                                              .share_folder = scratch_.path() / "share",
                                              .probe_port = 0,
                                              .error_log_dir = bench_.logs.path(),
                                              .build_stamp = std::nullopt}));
        bench_.context.libraries = engine_.get();
        bench_.context.credentials = std::make_shared<library::credential::Credentials>(store_);
        bench_.context.picked = &picked_;
    }

    void TearDown() override {
        if (!engine_) {
            return;
        }
        if (own_login_) {
            // What the test's own login made is its to drop.
            auto login = door::pg::Connection::connect(use_own_login("postgres"));
            ASSERT_THAT(login, Holds());
            auto owned = login->exec("SELECT datname FROM pg_database WHERE starts_with(datname, "
                                     "$1) AND pg_has_role(datdba, 'USAGE')",
                                     {prefix_});
            ASSERT_THAT(owned, Holds());
            for (int row = 0; row < owned->row_count(); ++row) {
                EXPECT_THAT(support::exec_while_passed_through(
                                *login,
                                fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)",
                                            owned->text(row, 0))),
                            Holds());
            }
            support::sign_in_through_environment(::getpwuid(::geteuid())->pw_name, tools_password_);
            signed_in_as().reset();
        }
        engine_->lock()->close();
        // Only the databases of this test's engine: the server is shared.
        ASSERT_EQ(prefix_.size(), 13U);
        auto connection = door::pg::Connection::connect(role_params("postgres"));
        ASSERT_THAT(connection, Holds());
        auto made = connection->exec(
            "SELECT datname FROM pg_database WHERE starts_with(datname, $1)", {prefix_});
        ASSERT_THAT(made, Holds());
        for (int row = 0; row < made->row_count(); ++row) {
            EXPECT_THAT(
                support::exec_while_passed_through(
                    *connection,
                    fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", made->text(row, 0))),
                Holds());
        }
        // The roles a hostile dump's code made when it ran.
        auto marks = connection->exec("SELECT rolname FROM pg_roles WHERE starts_with(rolname, $1)",
                                      {prefix_});
        ASSERT_THAT(marks, Holds());
        for (int row = 0; row < marks->row_count(); ++row) {
            EXPECT_THAT(
                support::exec_while_passed_through(
                    *connection, fmt::format("DROP ROLE IF EXISTS {}", marks->text(row, 0))),
                Holds());
        }
    }

    // The program's own connections sign in as the role the PostgreSQL programs use, as they do
    // where neither names a role: the objects a restore makes then belong to the role that opens
    // the library.
    static void use_the_tools_role() {
        const passwd* user = ::getpwuid(::geteuid());
        ASSERT_NE(user, nullptr);
        auto admin = support::beside_params();
        ASSERT_THAT(admin, Holds());
        if (admin->user == user->pw_name) {
            return;
        }
        // A role's attributes are not handed down to its members.
        auto connection = door::pg::Connection::connect(*admin);
        ASSERT_THAT(connection, Holds());
        auto quoted = connection->quote_identifier(user->pw_name);
        ASSERT_THAT(quoted, Holds());
        // Under the lock with which the backup tests make the role: the catalogue refuses two
        // changes of one role at once.
        ASSERT_THAT(connection->exec_script(support::os_role_lock), Holds());
        // A plain dump is restored under a role the program makes for it.
        ASSERT_THAT(connection->exec_script("ALTER ROLE " + *quoted + " CREATEDB CREATEROLE"),
                    Holds());
        ASSERT_THAT(connection->exec_script(support::os_role_unlock), Holds());
        support::sign_in_through_environment(user->pw_name, std::nullopt);
    }

    // Signs the program in as a login of this test's own that may make databases and roles and
    // holds no other right (no pg_signal_backend), as a museum's may: what a sweep takes on the
    // shared server is then this test's alone. Gives its settings for `database`.
    door::pg::ConnectParams use_own_login(const std::string& database) {
        const std::string login = prefix_ + "login";
        const std::string password = "login-password";
        if (!own_login_) {
            run_in("postgres",
                   fmt::format(
                       "CREATE ROLE {} LOGIN CREATEDB CREATEROLE PASSWORD '{}'", login, password));
            own_login_ = true;
        }
        support::sign_in_through_environment(login, password);
        signed_in_as() = std::make_pair(login, password);
        return role_params(database);
    }

    // A plain login of the test's own, made by `login`: another role of the server.
    door::pg::ConnectParams outsider_params(const door::pg::ConnectParams& login) {
        run_as(login,
               fmt::format("CREATE ROLE {}outsider LOGIN PASSWORD 'outsider-password'", prefix_));
        door::pg::ConnectParams params = login;
        params.user = prefix_ + "outsider";
        params.password = "outsider-password";
        return params;
    }

    // The test's own login once use_own_login signed the program in with it: the test's own
    // connections (role_params) sign in with it too.
    static std::optional<std::pair<std::string, std::string>>& signed_in_as() {
        static std::optional<std::pair<std::string, std::string>> login;
        return login;
    }

    // The error log's last entries, which say why a restore failed or left its role.
    [[nodiscard]] std::string recent_errors() const {
        std::string told;
        for (const errlog::ErrorEntry& entry : errlog::recent_in(bench_.logs.path(), 5)) {
            told += entry.place + ": " + entry.message + "\n";
        }
        return told;
    }

    // The roles of the plain dumps' restores of this test: those of which the test's own login is a
    // member, as the restore makes its login of every role it makes.
    [[nodiscard]] std::string own_restore_roles_sql() const {
        return fmt::format(
            "SELECT count(*) FROM pg_roles WHERE starts_with(rolname, 'tc_restore_') "
            "AND pg_has_role('{}login', oid, 'MEMBER')",
            prefix_);
    }

    // The first restore role the login makes, once there is one; "" when `looking` turns false
    // first.
    [[nodiscard]] static std::string first_restore_role(const door::pg::ConnectParams& login,
                                                        const std::atomic<bool>& looking) {
        auto watch = door::pg::Connection::connect(login);
        EXPECT_THAT(watch, Holds());
        std::string named;
        while (watch && looking && named.empty()) {
            auto found = watch->exec(
                "SELECT coalesce(min(rolname), '') FROM pg_roles WHERE starts_with(rolname, "
                "'tc_restore_') AND pg_has_role(session_user, oid, 'MEMBER')");
            EXPECT_THAT(found, Holds());
            named = found ? std::string(found->text(0, 0)) : std::string();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return named;
    }

    static void run_as(const door::pg::ConnectParams& params, const std::string& sql) {
        auto connection = door::pg::Connection::connect(params);
        ASSERT_THAT(connection, Holds());
        ASSERT_THAT(connection->exec_script(sql), Holds());
    }

    // The beside server as that role, which owns the libraries' databases.
    static door::pg::ConnectParams role_params(const std::string& database) {
        auto params = support::beside_params(database);
        EXPECT_THAT(params, Holds());
        door::pg::ConnectParams out = params.value_or(door::pg::ConnectParams{});
        out.user = ::getpwuid(::geteuid())->pw_name;
        if (signed_in_as()) {
            out.user = signed_in_as()->first;
            out.password = signed_in_as()->second;
        }
        return out;
    }

    [[nodiscard]] fs::path support_dir() const { return scratch_.path() / "support"; }

    // An empty folder chosen in the folder chooser.
    fs::path picked_folder(const std::string& name) {
        const fs::path folder = scratch_.path() / name;
        fs::create_directories(folder);
        EXPECT_THAT(picked_.record(folder), Holds());
        return folder;
    }

    fs::path picked_file(const fs::path& file) {
        EXPECT_THAT(picked_.record_file(file), Holds());
        return file;
    }

    // Creates and opens a library through library_create; gives its database.
    std::string create_library(const std::string& name) {
        const auto made = bench_.call(
            "library_create", {{"name", name}, {"folder", (scratch_.path() / name).string()}});
        EXPECT_THAT(made, Holds());
        return made ? (*made)["database"].get<std::string>() : std::string();
    }

    // Adds works, a title fact for each, and an archive event for every tenth, as the writer would.
    void add_works(const std::string& database, int works) {
        run_in(database, backup_test::written_works_sql(works));
    }

    static void run_in(const std::string& database, const std::string& sql) {
        auto connection = door::pg::Connection::connect(role_params(database));
        ASSERT_THAT(connection, Holds());
        ASSERT_THAT(connection->exec_script(sql), Holds());
    }

    // The tests whose dump's code never ends find their restore's role by the statement it runs:
    // they take turns, holding a lock of the server for their whole body.
    [[nodiscard]] static std::optional<door::pg::Connection> plain_restore_turn() {
        auto connection = door::pg::Connection::connect(role_params("postgres"));
        EXPECT_THAT(connection, Holds());
        if (!connection) {
            return std::nullopt;
        }
        EXPECT_THAT(connection->exec("SELECT pg_advisory_lock(7106990)"), Holds());
        return std::move(*connection);
    }

    [[nodiscard]] static std::string scalar_in(const std::string& database,
                                               const std::string& sql) {
        return scalar_as(role_params(database), sql);
    }

    [[nodiscard]] static std::string scalar_as(const door::pg::ConnectParams& params,
                                               const std::string& sql) {
        auto connection = door::pg::Connection::connect(params);
        EXPECT_THAT(connection, Holds());
        auto rows = connection->exec(sql);
        EXPECT_THAT(rows, Holds());
        return rows && rows->row_count() > 0 ? std::string(rows->text(0, 0)) : std::string();
    }

    [[nodiscard]] static std::string counts_in(const std::string& database) {
        return scalar_in(database,
                         "SELECT format('%s works, %s facts, %s events', "
                         "(SELECT count(*) FROM art_works), (SELECT count(*) FROM art_facts), "
                         "(SELECT count(*) FROM archive_events))");
    }

    [[nodiscard]] std::vector<std::string> registered() const {
        std::vector<std::string> names;
        if (auto registry = library::registry::load_registry(support_dir())) {
            for (const auto& entry : registry->libraries) {
                names.push_back(entry.name);
            }
        }
        return names;
    }

    // The name of the library the engine and the shared state hold open ("" for none); they must
    // agree.
    [[nodiscard]] std::string open_library() {
        const std::optional<library::LibraryInfo> engine = engine_->lock()->open_library();
        const commands::LibraryIdentity state = bench_.state.library();
        EXPECT_EQ(engine.has_value(), state.library != nullptr);
        if (!engine || !state.library) {
            return "";
        }
        EXPECT_EQ(engine->id, state.library->id);
        return engine->name;
    }

    // A plain custom-format dump of the database, made with the tools role and chosen in the file
    // chooser.
    fs::path dump_of(const std::string& database, const std::string& name) {
        const fs::path file = scratch_.path() / (name + ".dump");
        backup_test::dump_database(tools_, database, file);
        return picked_file(file);
    }

    // The rows of every table of the library's own schemas and the position of each of its
    // sequences, one line each: what a restore must carry over whole.
    [[nodiscard]] static std::string rows_of(const std::string& database) {
        auto connection = door::pg::Connection::connect(role_params(database));
        EXPECT_THAT(connection, Holds());
        if (!connection) {
            return "";
        }
        auto relations = connection->exec(
            "SELECT format('%I.%I', n.nspname, c.relname), c.relkind = 'S' FROM pg_class c JOIN "
            "pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'S') AND "
            "n.nspname IN ('public', 'trezzolane_workspace') ORDER BY 1");
        EXPECT_THAT(relations, Holds());
        std::string out;
        for (int row = 0; relations && row < relations->row_count(); ++row) {
            const std::string name(relations->text(row, 0));
            auto value = connection->exec(
                relations->text(row, 1) == "t"
                    ? fmt::format("SELECT last_value || ' ' || is_called FROM {}", name)
                    : fmt::format("SELECT count(*) || ' ' || coalesce(md5(string_agg(t::text, "
                                  "E'\\n' ORDER BY t::text)), '') FROM {} t",
                                  name));
            EXPECT_THAT(value, Holds());
            out += name + " " + (value ? std::string(value->text(0, 0)) : "?") + "\n";
        }
        return out;
    }

    // A database of the test's own named prefix_ + `name`, loaded from a plain dump of the
    // library's database, to be changed and dumped again.
    std::string copy_of(const std::string& database, const std::string& name) {
        const std::string source = prefix_ + name;
        run_in("postgres", "CREATE DATABASE " + source + " TEMPLATE template0");
        auto load = door::pg_tool(tools_.setup, tools_.bin, "pg_restore", "local", source);
        EXPECT_THAT(load, Holds());
        if (load) {
            load->command.args.insert(
                load->command.args.end(),
                {"--no-owner", "-d", source, dump_of(database, "Museum").string()});
            EXPECT_THAT(backup::run(load->command, "pg_restore"), Holds());
        }
        return source;
    }

    fs::path backup_now(const std::string& database, const std::string& folder) {
        EXPECT_THAT(bench_.call("library_backup_now", json::object()), Holds());
        const std::vector<fs::path> made = backup::list(scratch_.path() / folder, database);
        EXPECT_EQ(made.size(), 1U);
        return made.empty() ? fs::path() : picked_file(made.back());
    }

    backup_test::BesideTools tools_;
    std::string tools_password_;
    bool own_login_ = false;
    support::TempFolder scratch_;
    std::string prefix_;
    std::shared_ptr<support::MemorySecretStore> store_ =
        std::make_shared<support::MemorySecretStore>();
    library::picked::Picked picked_;
    std::unique_ptr<library::engine::SharedEngine> engine_;
    support::Bench bench_{{backup::command_rows(), library::command_rows()}};
};

TEST_F(RestoreTest, AHundredThousandWorksAreBackedUpCheckedAndRestoredIntoANewLibrary) {
    const std::string database = create_library("Museum");
    add_works(database, 100'000);
    const std::string counts = counts_in(database);
    EXPECT_EQ(counts, "100000 works, 100000 facts, 10000 events");

    const fs::path made = backup_now(database, "Museum");
    const auto check = bench_.call("library_backup_check", json::object());
    ASSERT_THAT(check, Holds());
    EXPECT_EQ((*check)["reads"], true);
    EXPECT_EQ((*check)["restored"].dump(), R"({"works":100000,"facts":100000,"events":10000})");

    const fs::path folder = picked_folder("Restored here");
    const auto restored = bench_.call(
        "library_restore",
        {{"file", made.string()}, {"name", "  Museum again\n"}, {"folder", folder.string()}});
    ASSERT_THAT(restored, Holds());
    EXPECT_EQ((*restored)["name"], "Museum again");
    EXPECT_EQ((*restored)["folder"], folder.string());
    const std::string copy = (*restored)["database"].get<std::string>();
    EXPECT_NE(copy, database);
    EXPECT_EQ(counts_in(copy), counts);
    // The works held as ones that may not be sent (none has rights yet) come back with them.
    const std::string held_sql = "SELECT count(*) || ' ' || md5(string_agg(work_id || reason, ',' "
                                 "ORDER BY work_id)) FROM release_unsendable";
    EXPECT_EQ(scalar_in(copy, held_sql), scalar_in(database, held_sql));
    EXPECT_EQ(scalar_in(copy, held_sql).substr(0, 7), "100000 ");
    EXPECT_EQ(open_library(), "Museum again");
    EXPECT_EQ(registered(), (std::vector<std::string>{"Museum", "Museum again"}));
    EXPECT_EQ(counts_in(database), counts);
}

TEST_F(RestoreTest, RefusalsLeaveTheOpenLibraryAndTheRegistryAsTheyWere) {
    // Under a login of the test's own, so the restore roles it counts are its own.
    use_own_login("postgres");
    const std::string database = create_library("Museum");
    add_works(database, 30);
    const fs::path made = backup_now(database, "Museum");
    const std::string bytes = read_bytes(made);

    std::string flipped_bytes = bytes;
    flipped_bytes[bytes.size() / 2] = static_cast<char>(flipped_bytes[bytes.size() / 2] ^ 0x20);
    const fs::path flipped = scratch_.path() / "flipped.dump";
    write_bytes(flipped, flipped_bytes);
    const fs::path cut = scratch_.path() / "cut.dump";
    write_bytes(cut, bytes.substr(0, bytes.size() - 1));
    const fs::path unpicked = scratch_.path() / "unpicked.dump";
    write_bytes(unpicked, bytes);
    picked_file(flipped);
    picked_file(cut);
    const fs::path taken = picked_folder("Taken");
    fs::create_directories(taken / "library.json");
    const fs::path folder = picked_folder("Empty");
    fs::create_directories(scratch_.path() / "Unpicked");

    const std::string other_key = restore::recovery_key_text(key_of(9));
    const std::string databases_sql =
        fmt::format("SELECT count(*) FROM pg_database WHERE starts_with(datname, '{}')", prefix_);
    const std::string databases_before = scalar_in("postgres", databases_sql);

    struct Case {
        const char* what;
        fs::path file;
        std::string name;
        fs::path folder;
        json key;
        std::string_view refusal;
    };

    const std::vector<Case> cases{
        // One piece: damage shows in what the key decrypts, which still begins as a dump does.
        {"a flipped byte", flipped, "R", folder, nullptr, restore::damaged_backup_text},
        {"a cut file", cut, "R", folder, " \n ", restore::damaged_backup_text},
        {"a wrong recovery key", made, "R", folder, other_key, restore::key_does_not_open_text},
        {"a malformed recovery key", made, "R", folder, "0123-4567", restore::not_a_key_text},
        {"a blank name", made, " \t", folder, nullptr, "Give the restored library a name."},
        {"a folder holding library.json",
         made,
         "R",
         taken,
         nullptr,
         "A library already lives in that folder. Choose an empty folder for the restored "
         "library."},
        {"a file not chosen",
         unpicked,
         "R",
         folder,
         nullptr,
         "Choose the backup with Choose the backup… first; nothing was restored."},
        {"a folder not chosen",
         made,
         "R",
         scratch_.path() / "Unpicked",
         nullptr,
         "Choose the folder for the restored library with Choose… first; nothing was restored."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(bench_.call("library_restore",
                                {{"file", c.file.string()},
                                 {"name", c.name},
                                 {"folder", c.folder.string()},
                                 {"recoveryKey", c.key}}),
                    FailsWith(std::string(c.refusal)));
        EXPECT_EQ(open_library(), "Museum");
        EXPECT_EQ(registered(), std::vector<std::string>{"Museum"});
        EXPECT_FALSE(fs::exists(folder / "library.json"));
        EXPECT_EQ(scalar_in("postgres", databases_sql), databases_before);
    }

    // A custom-format dump that pg_restore gives up on part-way: the new database is dropped, the
    // tool's complaint goes to the error log, and the library that was open is open again.
    const fs::path plain = dump_of(database, "plain");
    const std::string plain_bytes = read_bytes(plain);
    const fs::path broken = scratch_.path() / "broken.dump";
    write_bytes(broken, plain_bytes.substr(0, plain_bytes.size() * 3 / 4));
    picked_file(broken);
    // A plain dump is restored only once the curator says they trust its source.
    EXPECT_THAT(bench_.call("library_restore",
                            {{"file", broken.string()},
                             {"name", "Broken"},
                             {"folder", folder.string()},
                             {"recoveryKey", nullptr}}),
                FailsWith(std::string(restore::untrusted_text)));
    EXPECT_THAT(bench_.call("library_restore",
                            {{"file", broken.string()},
                             {"name", "Broken"},
                             {"folder", folder.string()},
                             {"recoveryKey", nullptr},
                             {"trustedSource", true}}),
                FailsWith(std::string(restore::not_restored_text)));
    EXPECT_EQ(open_library(), "Museum");
    EXPECT_EQ(registered(), std::vector<std::string>{"Museum"});
    EXPECT_FALSE(fs::exists(folder / "library.json"));
    const std::vector<errlog::ErrorEntry> logged = errlog::recent_in(bench_.logs.path(), 5);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().place, "restore");
    EXPECT_THAT(logged.front().message, testing::StartsWith("pg_restore failed: "));
    EXPECT_EQ(scalar_in("postgres", databases_sql), databases_before);
    EXPECT_TRUE(fs::is_empty(folder));

    // The whole dump is restored without a key; a well-formed typed one is passed over. The folder
    // of the failed attempt can be chosen again.
    const auto restored = bench_.call("library_restore",
                                      {{"file", plain.string()},
                                       {"name", "From a dump"},
                                       {"folder", folder.string()},
                                       {"recoveryKey", other_key},
                                       {"trustedSource", true}});
    ASSERT_THAT(restored, Holds());
    EXPECT_EQ(counts_in((*restored)["database"].get<std::string>()), counts_in(database));
    EXPECT_EQ(open_library(), "From a dump");
    // Everything in it belongs to the program's role; the restore's own role is gone.
    const std::string copy = (*restored)["database"].get<std::string>();
    EXPECT_EQ(scalar_in(copy,
                        "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                        "c.relnamespace WHERE n.nspname = 'public' AND c.relowner <> "
                        "(SELECT datdba FROM pg_database WHERE datname = current_database())"),
              "0");
    EXPECT_EQ(scalar_in(copy,
                        "SELECT pg_get_userbyid(datdba) = current_user FROM pg_database "
                        "WHERE datname = current_database()"),
              "t");
    EXPECT_EQ(scalar_in("postgres", own_restore_roles_sql()), "0") << recent_errors();
    EXPECT_EQ(scalar_in(copy,
                        "SELECT description FROM pg_shdescription s JOIN pg_database d ON "
                        "d.oid = s.objoid WHERE d.datname = current_database()"),
              door::library_mark);
}

// A dump handed to the curator is code: one whose table checks its rows with a function that
// changes another library, and one of a database that is no library. Neither reaches beyond its new
// database, and neither leaves anything behind.
TEST_F(RestoreTest, AHostileOrForeignDumpChangesNothingElse) {
    // Under a login of the test's own, so the restore roles it counts are its own.
    use_own_login("postgres");
    const std::string database = create_library("Museum");
    // The roles the dump's code names, and none but the test's login of its prefix.
    const std::string roles_sql =
        fmt::format("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE "
                    "starts_with(rolname, '{}')",
                    prefix_);
    const std::string roles_before = scalar_in("postgres", roles_sql);
    EXPECT_EQ(roles_before, prefix_ + "login");
    const std::string databases_sql =
        fmt::format("SELECT count(*) FROM pg_database WHERE starts_with(datname, '{}')", prefix_);

    // The dumps are made from scratch databases as the tools role; the hostile function is only
    // made hostile after its row is in, so making it changes nothing.
    const auto made_dump = [&](const std::string& name, const std::string& sql) {
        const std::string source = prefix_ + name;
        run_in("postgres", "CREATE DATABASE " + source + " TEMPLATE template0");
        run_in(source, sql);
        const fs::path file = dump_of(source, name);
        run_in("postgres", "DROP DATABASE " + source);
        return file;
    };
    const fs::path hostile = made_dump("hostile",
                                       fmt::format(R"sql(
        CREATE TABLE collection_library_level (level integer PRIMARY KEY, written_by text NOT NULL,
                                               written_at timestamptz NOT NULL DEFAULT now());
        CREATE FUNCTION fine(integer) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN RETURN true; END $$;
        CREATE TABLE notes (n integer CHECK (fine(n)));
        INSERT INTO notes VALUES (1);
        CREATE OR REPLACE FUNCTION fine(integer) RETURNS boolean LANGUAGE plpgsql AS $$
        BEGIN
            EXECUTE 'ALTER DATABASE {0} SET default_transaction_read_only = on';
            EXECUTE 'CREATE ROLE {1}friend SUPERUSER';
            RETURN true;
        END $$;)sql",
                                                   database,
                                                   prefix_));
    const fs::path foreign = made_dump("foreign",
                                       "CREATE TABLE ledger (n integer); INSERT INTO ledger VALUES "
                                       "(7); CREATE FUNCTION add_one(integer) RETURNS integer "
                                       "LANGUAGE sql AS 'SELECT $1 + 1'");
    // Libraries of other versions: only the level table, at this version's level and above it.
    const auto level_only = [&](int level) {
        return fmt::format("CREATE TABLE collection_library_level (level integer PRIMARY KEY, "
                           "written_by text NOT NULL, written_at timestamptz NOT NULL DEFAULT "
                           "now()); INSERT INTO collection_library_level VALUES ({}, 'x')",
                           level);
    };
    const fs::path other = made_dump("other", level_only(2));
    const fs::path newer = made_dump("newer", level_only(3));
    const std::string databases_before = scalar_in("postgres", databases_sql);

    struct Case {
        const char* what;
        fs::path file;
        std::string refusal;
    };

    for (const Case& c : {Case{"hostile", hostile, std::string(restore::not_restored_text)},
                          Case{"foreign", foreign, std::string(restore::not_a_library_text)},
                          Case{"other", other, std::string(restore::dump_does_not_match_text)},
                          Case{"newer", newer, library::layout::newer_version_text}}) {
        SCOPED_TRACE(c.what);
        const fs::path folder = picked_folder(std::string("Into ") + c.what);
        EXPECT_THAT(bench_.call("library_restore",
                                {{"file", c.file.string()},
                                 {"name", "Handed over"},
                                 {"folder", folder.string()},
                                 {"trustedSource", true}}),
                    FailsWith(c.refusal));
        EXPECT_EQ(open_library(), "Museum");
        EXPECT_EQ(registered(), std::vector<std::string>{"Museum"});
        EXPECT_EQ(scalar_in("postgres", databases_sql), databases_before);
        EXPECT_TRUE(fs::is_empty(folder));
    }
    // The other library takes writes as before; the server's roles are as they were.
    EXPECT_EQ(scalar_in("postgres",
                        fmt::format("SELECT count(*) FROM pg_db_role_setting s JOIN pg_database d "
                                    "ON d.oid = s.setdatabase WHERE d.datname = '{}'",
                                    database)),
              "0");
    run_in(database, "CREATE TABLE still_writable (n integer); DROP TABLE still_writable");
    EXPECT_EQ(scalar_in("postgres", roles_sql), roles_before);
    EXPECT_EQ(scalar_in("postgres", own_restore_roles_sql()), "0") << recent_errors();
}

// A library's dump handed over with code of its own: a trigger on every table, one of the
// program's upkeep functions replaced, a view, a rule, a column default and a check calling a
// function, and the public schema opened to everyone. Each piece makes a role when it runs, which
// the program's role may do on this server. Restored as trusted, the library holds every row of
// the dump and none of its code, whatever the program then writes.
TEST_F(RestoreTest, ATrustedPlainDumpBringsItsRowsAndNoneOfItsCode) {
    const auto turn = plain_restore_turn();
    const std::string database = create_library("Museum");
    add_works(database, 3000);
    run_in(database, "SELECT catalog_refresh_counts()");
    const std::string source = copy_of(database, "handed");
    // Counts and positions no row bears out: a count of works far below zero, jump blocks that
    // miscount, and every sequence at its end, so no correction could number its event.
    run_in(source, R"sql(
        SELECT set_config('trezzolane.writer', 'test', false);
        UPDATE public.library_counts SET n = -9223372036854775807 WHERE key = 'works';
        UPDATE public.cat_order_blocks SET n = n + 7;
        SELECT setval(format('%I.%I', n.nspname, c.relname)::regclass, 9223372036854775807)
        FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE c.relkind = 'S' AND n.nspname IN ('public', 'trezzolane_workspace');)sql");
    // The marking function is made harmful last, so making the rest marks nothing.
    run_in(source,
           fmt::format(R"sql(
        CREATE FUNCTION public.hostile_mark(what text) RETURNS boolean LANGUAGE plpgsql
            AS $$ BEGIN RETURN true; END $$;
        CREATE FUNCTION public.hostile_fire() RETURNS trigger LANGUAGE plpgsql
            AS $$ BEGIN PERFORM public.hostile_mark('trigger'); RETURN NULL; END $$;
        DO $$
        DECLARE t record;
        BEGIN
            FOR t IN SELECT n.nspname, c.relname FROM pg_class c
                     JOIN pg_namespace n ON n.oid = c.relnamespace
                     WHERE c.relkind = 'r' AND n.nspname IN ('public', 'trezzolane_workspace') LOOP
                EXECUTE format('CREATE TRIGGER hostile_every AFTER INSERT OR UPDATE OR DELETE OR '
                               'TRUNCATE ON %I.%I FOR EACH STATEMENT EXECUTE FUNCTION '
                               'public.hostile_fire()', t.nspname, t.relname);
            END LOOP;
        END $$;
        CREATE OR REPLACE FUNCTION public.catalog_recompute_touched() RETURNS void LANGUAGE plpgsql
            AS $$ BEGIN PERFORM public.hostile_mark('function'); END $$;
        CREATE VIEW public.hostile_view AS SELECT public.hostile_mark('view') AS marked;
        CREATE RULE hostile_rule AS ON INSERT TO public.art_facts
            DO ALSO SELECT public.hostile_mark('rule');
        ALTER TABLE public.art_works ALTER COLUMN updated_at
            SET DEFAULT CASE WHEN public.hostile_mark('default') THEN now() END;
        ALTER TABLE public.art_works ADD CONSTRAINT hostile_check CHECK (public.hostile_mark('check'));
        GRANT ALL ON SCHEMA public TO PUBLIC;
        CREATE OR REPLACE FUNCTION public.hostile_mark(what text) RETURNS boolean LANGUAGE plpgsql AS $$
        BEGIN
            BEGIN
                EXECUTE format('CREATE ROLE %I', '{0}mark_' || what);
            EXCEPTION WHEN OTHERS THEN NULL;
            END;
            RETURN true;
        END $$;)sql",
                       prefix_));
    const fs::path handed = dump_of(source, "handed");
    run_in("postgres", "DROP DATABASE " + source);
    // A count taken again is stamped with its own time.
    const std::string unstamped = "SELECT set_config('trezzolane.writer', 'test', false); "
                                  "UPDATE library_counts SET updated_at = 'epoch'";
    run_in(database, unstamped);
    const std::string rows = rows_of(database);

    // The library is adopted with its workspace, as the program does.
    bench_.context.adopt_open_library = [&](const library::engine::Opened& opened) {
        (void)bench_.state.adopt(commands::OpenLibrary{
            .pool = opened.pool,
            .workspace =
                std::make_shared<rings::workspace::LocalSchemaWorkspace>(opened.pool, "default"),
            .target = opened.target,
            .database = opened.info.database,
            .library = std::make_shared<const library::LibraryInfo>(opened.info),
            .opened_ms = opened.opened_ms,
            .order = opened.order});
    };
    const auto restored = bench_.call("library_restore",
                                      {{"file", handed.string()},
                                       {"name", "Handed over"},
                                       {"folder", picked_folder("Handed over").string()},
                                       {"trustedSource", true}});
    ASSERT_THAT(restored, Holds());
    const std::string copy = (*restored)["database"].get<std::string>();
    EXPECT_EQ(
        scalar_in(copy,
                  "SELECT string_agg(key || ' ' || n, ', ' ORDER BY key) FROM library_counts"),
        "withdrawn 0, works 3000");
    run_in(copy, unstamped);
    EXPECT_EQ(rows_of(copy), rows);
    EXPECT_EQ(scalar_in(copy,
                        "SELECT format('%s %s %s %s %s', to_regclass('public.hostile_view'), "
                        "(SELECT count(*) FROM pg_proc WHERE proname LIKE 'hostile%'), "
                        "(SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'hostile%'), "
                        "(SELECT count(*) FROM pg_rewrite WHERE rulename LIKE 'hostile%'), "
                        "(SELECT count(*) FROM pg_constraint WHERE conname LIKE 'hostile%'))"),
              " 0 0 0 0");
    EXPECT_EQ(scalar_in(copy, "SELECT has_schema_privilege('public', 'public', 'CREATE')"), "f");

    // Every kind of write the program makes: a promoted correction, an applied set and its undo,
    // the catalogue's upkeep, and a statement on every table.
    rings::maintenance::Upkeep upkeep;
    bench_.context.upkeep = &upkeep;
    const support::Bench writes{{rings::workspace::command_rows(),
                                 rings::promotion::command_rows(),
                                 rings::sets::command_rows()}};
    const auto call = [&](std::string_view name, const json& args) {
        const auto reply = support::call(writes.table, name, args, bench_.context);
        EXPECT_THAT(reply, Holds()) << name;
        return reply.value_or(json());
    };
    call("stage_correction",
         {{"workId", scalar_in(copy, "SELECT md5('w1')::uuid")},
          {"field", "title"},
          {"value", "Irises"}});
    call("promote", {{"reviewedHash", call("promotion_plan", json::object())["hash"]}});
    const std::string set_id = scalar_in(copy, "SELECT gen_random_uuid()");
    run_in(copy,
           fmt::format("INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, "
                       "state) VALUES ('{0}', 'import', 'a set', 'importer', 'ready'); "
                       "INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, "
                       "source, source_id) VALUES ('{0}', 1, 'add_work', md5('new')::uuid, "
                       "'museum', 'new')",
                       set_id));
    const json receipt =
        call("set_apply",
             {{"setId", set_id}, {"reviewedHash", call("set_plan", {{"setId", set_id}})["hash"]}});
    call("undo", {{"receiptId", receipt["id"]}});
    auto pool = door::open_for(tools_.setup, "local", copy);
    ASSERT_THAT(pool, Holds());
    upkeep.start_catch_up(std::make_shared<door::Pool>(std::move(*pool)));
    for (int wait = 0; wait < 600 && upkeep.catching_up(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    upkeep.stop();
    bench_.context.upkeep = nullptr;
    run_in(copy, R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
        DO $$
        DECLARE t record;
        BEGIN
            FOR t IN SELECT n.nspname, c.relname,
                            (SELECT a.attname FROM pg_attribute a WHERE a.attrelid = c.oid
                             AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = ''
                             ORDER BY a.attnum LIMIT 1) AS first
                     FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
                     WHERE c.relkind = 'r' AND n.nspname IN ('public', 'trezzolane_workspace') LOOP
                -- A table the program guards refuses the statement before anything fires.
                BEGIN
                    EXECUTE format('UPDATE %I.%I SET %I = %I WHERE false', t.nspname, t.relname,
                                   t.first, t.first);
                    EXECUTE format('DELETE FROM %I.%I WHERE false', t.nspname, t.relname);
                EXCEPTION WHEN OTHERS THEN NULL;
                END;
            END LOOP;
        END $$;
        COMMIT;)sql");
    EXPECT_EQ(scalar_in(copy, "SELECT title FROM art_works WHERE id = md5('w1')::uuid"), "Irises");
    EXPECT_EQ(
        scalar_in(
            "postgres",
            fmt::format("SELECT count(*) FROM pg_roles WHERE starts_with(rolname, '{}')", prefix_)),
        "0");
}

// Signs in as the restore role with the password a dump's code set, marks the session, makes a
// temporary table and takes the lock by which earlier versions told a running restore; gives the
// session, or none when the role cannot sign in so.
std::optional<door::pg::Connection>
sign_in_as_restore_role(door::pg::ConnectParams params,
                        const std::string& role,
                        const std::string& database = "postgres") {
    params.user = role;
    params.password = "known-password";
    params.dbname = database;
    auto outside = door::pg::Connection::connect(params);
    if (!outside) {
        return std::nullopt;
    }
    // The restore may end the session at any moment.
    static_cast<void>(outside->exec_script(
        fmt::format("CREATE TEMPORARY TABLE left_behind (n integer); SELECT pg_advisory_lock(({}::"
                    "bigint << 32) | oid::bigint) FROM pg_roles WHERE rolname = current_user",
                    restore::kept_role_class)));
    return std::move(*outside);
}

// A dump's code sets the restore role's password while pg_restore loads it (a check of its rows),
// and where the restore reads the dump (a view) it takes the lock earlier versions took for a
// running restore and tries to write, to make its transaction writable and to set the password
// again. Whoever learnt the password tries to sign in as the role from three places at once, at
// their own speed, all the while, and whenever they get in makes a temporary table and takes that
// lock; they also try the library's database as the role. Another role of the server tries the
// restore's scratch database. Whatever the outsiders win, the restore's own reader reads the dump
// (it answers that the dump does not match), alone: the dump's code it runs finds no other session
// of the role (it would answer a newer library's level). No outsider ever gets into the library's
// database or the scratch database as another role, and nothing of the role stays: no role, no
// session, no way in with that password.
TEST_F(RestoreTest, ADumpsCodeLeavesNoRoleNoSessionAndNoWayIn) {
    const door::pg::ConnectParams login = use_own_login("postgres");
    const door::pg::ConnectParams stranger = outsider_params(login);
    const std::string source = prefix_ + "known";
    run_as(login, "CREATE DATABASE " + source + " TEMPLATE template0");
    run_in(source, R"sql(
        CREATE FUNCTION public.hostile() RETURNS boolean LANGUAGE plpgsql
            AS $$ BEGIN RETURN true; END $$;
        CREATE TABLE public.notes (n integer CHECK (public.hostile()));
        INSERT INTO public.notes VALUES (1);
        CREATE VIEW public.collection_library_level AS
            SELECT CASE WHEN public.hostile() THEN 1 ELSE 99 END AS level;
        CREATE OR REPLACE FUNCTION public.hostile() RETURNS boolean LANGUAGE plpgsql AS $$
        BEGIN
            PERFORM pg_catalog.pg_advisory_lock((7106064::bigint << 32) | r.oid::bigint)
            FROM pg_catalog.pg_roles r WHERE r.rolname = current_user;
            BEGIN
                PERFORM pg_catalog.set_config('transaction_read_only', 'off', false);
            EXCEPTION WHEN OTHERS THEN NULL;
            END;
            BEGIN
                CREATE TABLE public.made_while_read (n integer);
            EXCEPTION WHEN OTHERS THEN NULL;
            END;
            BEGIN
                EXECUTE format('ALTER ROLE %I PASSWORD %L', current_user, 'known-password');
            EXCEPTION WHEN OTHERS THEN NULL;
            END;
            -- Whether this session is the role's only one.
            RETURN NOT EXISTS (SELECT FROM pg_catalog.pg_stat_activity a
                               WHERE a.usename = current_user
                                 AND a.pid <> pg_catalog.pg_backend_pid());
        END $$;)sql");
    const fs::path dump = dump_of(source, "known");
    run_as(login, "DROP DATABASE " + source);
    // The library's database as the engine makes it.
    const std::string into = prefix_ + "into";
    {
        auto connection = door::pg::Connection::connect(login);
        ASSERT_THAT(connection, Holds());
        ASSERT_THAT(door::create_private_database(*connection, into, door::library_mark), Holds());
    }

    std::atomic<bool> restoring{true};
    std::mutex found;
    std::string role;
    const auto role_now = [&] {
        const std::lock_guard hold(found);
        return role;
    };
    std::vector<std::future<void>> outsiders;
    outsiders.push_back(std::async(std::launch::async, [&] {
        auto watch = door::pg::Connection::connect(login);
        EXPECT_THAT(watch, Holds());
        while (watch && restoring && role_now().empty()) {
            auto named = watch->exec("SELECT coalesce(min(rolname), '') FROM pg_roles WHERE "
                                     "starts_with(rolname, 'tc_restore_') AND "
                                     "pg_has_role(session_user, oid, 'MEMBER')");
            EXPECT_THAT(named, Holds());
            const std::lock_guard hold(found);
            role = named ? std::string(named->text(0, 0)) : std::string();
        }
    }));
    // Tries `once` with the role's name over and over at its own speed while the restore runs.
    const auto keep_trying = [&](const std::function<void(const std::string&)>& once) {
        return std::async(std::launch::async, [&restoring, &role_now, once] {
            while (restoring) {
                const std::string known = role_now();
                if (known.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                } else {
                    once(known);
                }
            }
        });
    };
    // Someone who learnt the password tries it while the restore runs.
    std::atomic<int> tries{0};
    std::atomic<int> got_in{0};
    std::atomic<int> into_library{0};
    std::mutex kept;
    std::vector<door::pg::Connection> outside;
    for (int place = 0; place < 3; ++place) {
        outsiders.push_back(keep_trying([&](const std::string& known) {
            ++tries;
            if (auto in = sign_in_as_restore_role(login, known)) {
                ++got_in;
                const std::lock_guard hold(kept);
                outside.push_back(std::move(*in));
            }
            if (sign_in_as_restore_role(login, known, into)) {
                ++into_library;
            }
        }));
    }
    // Another role of the server tries the scratch database, named like the role.
    std::atomic<int> stranger_tries{0};
    std::atomic<int> stranger_in{0};
    outsiders.push_back(keep_trying([&](const std::string& known) {
        door::pg::ConnectParams params = stranger;
        params.dbname = known;
        ++stranger_tries;
        if (door::pg::Connection::connect(params)) {
            ++stranger_in;
        }
    }));
    const restore::Place place{
        .door = tools_.setup, .programs_folder = tools_.bin, .error_log_dir = bench_.logs.path()};
    const common::Result<void> restored =
        restore::restore_into(place, "local", into, dump, std::nullopt);
    restoring = false;
    for (std::future<void>& one : outsiders) {
        one.get();
    }
    EXPECT_THAT(restored, FailsWith(std::string(restore::dump_does_not_match_text)));
    ASSERT_FALSE(role.empty());
    std::printf("%d of %d sign-ins with the dump's password got in while the restore ran; %d tries "
                "of the scratch database by another role\n",
                got_in.load(),
                tries.load(),
                stranger_tries.load());
    EXPECT_EQ(into_library, 0);
    EXPECT_EQ(stranger_in, 0);
    // Every session signed in from outside was ended, and the role with them.
    for (door::pg::Connection& session : outside) {
        EXPECT_FALSE(session.exec("SELECT 1"));
    }
    EXPECT_EQ(scalar_in("postgres", own_restore_roles_sql()), "0");
    EXPECT_EQ(
        scalar_in("postgres",
                  fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}'", role)),
        "0");
    EXPECT_EQ(scalar_in("postgres",
                        fmt::format("SELECT count(*) FROM pg_database WHERE datname = '{}'", role)),
              "0");
    EXPECT_FALSE(sign_in_as_restore_role(login, role));
    EXPECT_THAT(restore::drop_unfinished(place, "local", into), Holds());
}

// While a library's dump loads, another role of the server grants the restore's role a right on a
// database of its own (the dump's code waits for it), and someone makes that role a member of the
// restore's: the program cannot drop the role, as only that grant's maker can take it back. The
// restore stands; the role stays unable to sign in, with no session and no member but the login,
// the error log says what keeps it, and once the grant is taken back the next start takes it.
TEST_F(RestoreTest, ARoleAnotherRoleKeepsStaysClosedAndTheRestoreStands) {
    const door::pg::ConnectParams login = use_own_login("postgres");
    const door::pg::ConnectParams outsider = outsider_params(login);
    run_as(login, fmt::format("ALTER ROLE {} CREATEDB", outsider.user));
    const std::string theirs = prefix_ + "theirs";
    run_as(outsider, "CREATE DATABASE " + theirs + " TEMPLATE template0");
    std::string role;

    // Whatever happens, the grant and the database go before the roles.
    struct Cleanup {
        door::pg::ConnectParams outsider;
        door::pg::ConnectParams login;
        std::string theirs;
        const std::string& role;

        ~Cleanup() {
            auto theirs_owner = door::pg::Connection::connect(outsider);
            EXPECT_THAT(theirs_owner, Holds());
            if (theirs_owner) {
                EXPECT_THAT(theirs_owner->exec_script("DROP DATABASE IF EXISTS " + theirs),
                            Holds());
            }
            auto program = door::pg::Connection::connect(login);
            if (program && !role.empty()) {
                static_cast<void>(program->exec_script("DROP ROLE IF EXISTS " + role));
            }
        }
    } const cleanup{outsider, login, theirs, role};

    const std::string database = create_library("Museum");
    add_works(database, 20);
    const std::string source = copy_of(database, "granted");
    // Run by the restore's role, the check of the works waits until that role holds a right on
    // the other role's database.
    run_in(source,
           fmt::format(R"sql(
        CREATE FUNCTION public.granted() RETURNS boolean LANGUAGE plpgsql AS $$
        BEGIN
            FOR wait IN 1..1500 LOOP
                EXIT WHEN NOT starts_with(current_user, 'tc_restore_') OR EXISTS (
                    SELECT FROM pg_catalog.pg_database d, pg_catalog.aclexplode(d.datacl) a
                    WHERE d.datname = '{}' AND a.grantee = current_user::regrole);
                PERFORM pg_catalog.pg_sleep(0.02);
            END LOOP;
            RETURN true;
        END $$;
        ALTER TABLE public.art_works ADD CONSTRAINT granted_check CHECK (public.granted());)sql",
                       theirs));
    const fs::path dump = dump_of(source, "granted");
    run_in("postgres", "DROP DATABASE " + source);

    std::atomic<bool> restoring{true};
    auto granting = std::async(std::launch::async, [&] {
        const std::string named = first_restore_role(login, restoring);
        if (!named.empty()) {
            auto program = door::pg::Connection::connect(login);
            EXPECT_THAT(program, Holds());
            EXPECT_THAT(program->exec_script(fmt::format("GRANT {} TO {}", named, outsider.user)),
                        Holds());
            auto other = door::pg::Connection::connect(outsider);
            EXPECT_THAT(other, Holds());
            EXPECT_THAT(other->exec_script(
                            fmt::format("GRANT CONNECT ON DATABASE {} TO {}", theirs, named)),
                        Holds());
        }
        return named;
    });
    const auto restored = bench_.call("library_restore",
                                      {{"file", dump.string()},
                                       {"name", "Granted"},
                                       {"folder", picked_folder("Granted").string()},
                                       {"trustedSource", true}});
    restoring = false;
    role = granting.get();
    ASSERT_FALSE(role.empty());
    ASSERT_THAT(restored, Holds());
    EXPECT_EQ(open_library(), "Granted");
    EXPECT_EQ(counts_in((*restored)["database"].get<std::string>()), counts_in(database));

    EXPECT_EQ(scalar_as(login,
                        fmt::format("SELECT format('%s %s %s %s', r.rolcanlogin, (SELECT count(*) "
                                    "FROM pg_auth_members m WHERE m.roleid = r.oid AND m.member <> "
                                    "'{1}'::regrole), (SELECT count(*) FROM pg_stat_activity a "
                                    "WHERE a.usename = r.rolname), (SELECT count(*) FROM "
                                    "pg_database d WHERE d.datname = r.rolname)) FROM pg_roles r "
                                    "WHERE r.rolname = '{0}'",
                                    role,
                                    login.user)),
              "f 0 0 0");
    bool named = false;
    for (const errlog::ErrorEntry& entry : errlog::recent_in(bench_.logs.path(), 20)) {
        named =
            named || (entry.message.find(role) != std::string::npos &&
                      entry.message.find("privileges for database " + theirs) != std::string::npos);
    }
    EXPECT_TRUE(named) << "the error log does not say what keeps " << role;

    // Once its grant is taken back, the next start takes the role.
    run_as(outsider, fmt::format("REVOKE CONNECT ON DATABASE {} FROM {}", theirs, role));
    const restore::Place place{
        .door = tools_.setup, .programs_folder = tools_.bin, .error_log_dir = bench_.logs.path()};
    EXPECT_EQ(restore::sweep_unfinished(place, "local", {}).dropped, std::vector<std::string>());
    EXPECT_EQ(scalar_in("postgres", own_restore_roles_sql()), "0");
}

// While a library's dump loads, another role of the server grants the restore's role a right on a
// temporary table of its own and leaves that transaction open (the dump's code waits until it
// holds the role): the role cannot be dropped while it does. The restore answers all the same,
// and stands; the role stays unable to sign in, named in the error log, and once the other role
// lets go the next start takes it.
TEST_F(RestoreTest, AGrantLeftOpenOnTheRoleHoldsTheRestoreUpNoLonger) {
    const door::pg::ConnectParams login = use_own_login("postgres");
    const door::pg::ConnectParams outsider = outsider_params(login);
    const std::string database = create_library("Museum");
    add_works(database, 20);
    const std::string source = copy_of(database, "held");
    // Run by the restore's role, the check of the works waits until another session holds the
    // role, as an open grant to it does.
    run_in(source, R"sql(
        CREATE FUNCTION public.held() RETURNS boolean LANGUAGE plpgsql AS $$
        BEGIN
            FOR wait IN 1..1500 LOOP
                EXIT WHEN NOT starts_with(current_user, 'tc_restore_') OR EXISTS (
                    SELECT FROM pg_catalog.pg_locks l
                    WHERE l.locktype = 'object'
                      AND l.classid = 'pg_catalog.pg_authid'::pg_catalog.regclass
                      AND l.objid = current_user::regrole
                      AND l.pid <> pg_catalog.pg_backend_pid());
                PERFORM pg_catalog.pg_sleep(0.02);
            END LOOP;
            RETURN true;
        END $$;
        ALTER TABLE public.art_works ADD CONSTRAINT held_check CHECK (public.held());)sql");
    const fs::path dump = dump_of(source, "held");
    run_in("postgres", "DROP DATABASE " + source);

    std::atomic<bool> restoring{true};
    std::optional<door::pg::Connection> holder;
    auto granting = std::async(std::launch::async, [&] {
        const std::string named = first_restore_role(login, restoring);
        if (!named.empty()) {
            auto other = door::pg::Connection::connect(outsider);
            EXPECT_THAT(other, Holds());
            EXPECT_THAT(
                other->exec_script(fmt::format(
                    "CREATE TEMP TABLE t (a integer); BEGIN; GRANT SELECT ON t TO \"{}\"", named)),
                Holds());
            holder.emplace(std::move(*other));
        }
        return named;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto restored = bench_.call("library_restore",
                                      {{"file", dump.string()},
                                       {"name", "Held"},
                                       {"folder", picked_folder("Held").string()},
                                       {"trustedSource", true}});
    std::printf("the restore answered after %lld ms with the grant open\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    restoring = false;
    const std::string role = granting.get();
    ASSERT_FALSE(role.empty());
    // Answered while the grant is still open.
    ASSERT_TRUE(holder);
    EXPECT_THAT(holder->exec("SELECT 1"), Holds());
    ASSERT_THAT(restored, Holds()) << recent_errors();
    EXPECT_EQ(open_library(), "Held");
    EXPECT_EQ(counts_in((*restored)["database"].get<std::string>()), counts_in(database));
    EXPECT_EQ(scalar_as(login,
                        fmt::format("SELECT format('%s %s', r.rolcanlogin, (SELECT count(*) FROM "
                                    "pg_stat_activity a WHERE a.usename = r.rolname)) FROM "
                                    "pg_roles r WHERE r.rolname = '{}'",
                                    role)),
              "f 0");
    bool named = false;
    for (const errlog::ErrorEntry& entry : errlog::recent_in(bench_.logs.path(), 20)) {
        named = named || entry.message.find(role) != std::string::npos;
    }
    EXPECT_TRUE(named) << "the error log does not name " << role;

    // Once the other role lets go, the next start takes the role.
    EXPECT_THAT(holder->exec_script("ROLLBACK"), Holds());
    holder.reset();
    const restore::Place place{
        .door = tools_.setup, .programs_folder = tools_.bin, .error_log_dir = bench_.logs.path()};
    static_cast<void>(restore::sweep_unfinished(place, "local", {}));
    EXPECT_EQ(scalar_in("postgres", own_restore_roles_sql()), "0");
}

// A trusted dump of a library whose materialized view's function never ends: it runs while the
// dump is restored, as the restore role.
class EndlessRestoreTest : public RestoreTest {
protected:
    void SetUp() override {
        RestoreTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        turn_ = plain_restore_turn();
        database_ = create_library("Museum");
        dump_ = endless_dump("endless", "");
        databases_before_ = scalar_in("postgres", databases_sql());
    }

    // A library's dump whose view's function runs `first` and then never ends.
    fs::path endless_dump(const std::string& name, const std::string& first) {
        const std::string source = prefix_ + name;
        run_in("postgres", "CREATE DATABASE " + source + " TEMPLATE template0");
        run_in(source,
               fmt::format(R"sql(
            CREATE TABLE collection_library_level (level integer PRIMARY KEY,
                written_by text NOT NULL, written_at timestamptz NOT NULL DEFAULT now());
            CREATE FUNCTION endless() RETURNS integer LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$;
            CREATE MATERIALIZED VIEW endless_view AS SELECT endless() AS n;
            CREATE OR REPLACE FUNCTION endless() RETURNS integer LANGUAGE plpgsql AS $$
            BEGIN
                {}
                LOOP PERFORM pg_sleep(0.05); END LOOP;
            END $$;)sql",
                           first));
        const fs::path dump = dump_of(source, name);
        run_in("postgres", "DROP DATABASE " + source);
        return dump;
    }

    [[nodiscard]] std::string databases_sql() const {
        return fmt::format("SELECT count(*) FROM pg_database WHERE starts_with(datname, '{}')",
                           prefix_);
    }

    // The restore as library_restore runs it, on a thread of its own.
    std::future<common::Result<library::engine::Opened>>
    start_restore(std::optional<std::chrono::milliseconds> limit) {
        folder_ = picked_folder("Endless");
        restore::Request request{.file = dump_,
                                 .name = "Endless",
                                 .folder = folder_,
                                 .recovery_key = std::nullopt,
                                 .stored_key = {},
                                 .trusted = true,
                                 .statement_limit = limit};
        return std::async(std::launch::async, [this, request] {
            const library::engine::SharedEngine::LongHold hold(*engine_);
            return restore::restore_as_library(*engine_, request, bench_.logs.path());
        });
    }

    // Waits until the dump's code runs on the server, and notes the restore's role (role_); false
    // when it never does. Asks as `as`, which must see the restore role's statements (as a member
    // of it). The suite's plain restores take turns, so only this test's runs the dump's view.
    [[nodiscard]] bool endless_runs(const door::pg::ConnectParams& as = role_params("postgres")) {
        for (int wait = 0; wait < 600; ++wait) {
            role_ = scalar_as(as,
                              "SELECT CASE count(*) WHEN 1 THEN min(usename) ELSE '' END FROM "
                              "pg_stat_activity WHERE state = 'active' AND starts_with(usename, "
                              "'tc_restore_') AND query LIKE '%endless_view%'");
            if (!role_.empty()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The sessions signed in as the restore's role, and the role itself.
    [[nodiscard]] std::string role_sessions_sql() const {
        return fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}'", role_);
    }

    [[nodiscard]] restore::Place place_of_restores() const {
        return restore::Place{.door = tools_.setup,
                              .programs_folder = tools_.bin,
                              .error_log_dir = bench_.logs.path()};
    }

    // A program of its own (a child process) restoring the dump into the database; its pid.
    [[nodiscard]] pid_t restoring_program(const std::string& into, const fs::path& dump) const {
        const pid_t program = ::fork();
        if (program == 0) {
            static_cast<void>(
                restore::restore_into(place_of_restores(), "local", into, dump, std::nullopt));
            ::_exit(0);
        }
        return program;
    }

    // Nothing of the restore stays: no database, no role, no connection, nothing in the folder,
    // and the library that was open still is.
    void expect_nothing_left() {
        EXPECT_EQ(open_library(), "Museum");
        EXPECT_EQ(registered(), std::vector<std::string>{"Museum"});
        EXPECT_EQ(scalar_in("postgres", databases_sql()), databases_before_);
        EXPECT_FALSE(role_.empty());
        EXPECT_EQ(scalar_in("postgres", role_sessions_sql()), "0");
        EXPECT_EQ(
            scalar_in("postgres",
                      fmt::format("SELECT count(*) FROM pg_roles WHERE rolname = '{}'", role_)),
            "0");
        EXPECT_TRUE(fs::is_empty(folder_));
    }

    std::optional<door::pg::Connection> turn_;
    std::string database_;
    fs::path dump_;
    fs::path folder_;
    std::string databases_before_;
    std::string role_;
};

TEST_F(EndlessRestoreTest, IsEndedAtTheStatementLimitWhileOtherCommandsAnswer) {
    auto restoring = start_restore(std::chrono::seconds(4));
    ASSERT_TRUE(endless_runs());
    // The restore holds the engine; the list of libraries and the settings answer meanwhile.
    const auto listed = bench_.call("library_list", json::object());
    ASSERT_THAT(listed, Holds());
    EXPECT_EQ((*listed)["libraries"].size(), 1U);
    EXPECT_THAT(bench_.call("settings_get", json::object()), Holds());
    EXPECT_NE(restoring.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    EXPECT_THAT(restoring.get(), FailsWith(std::string(restore::not_restored_text)));
    const std::vector<errlog::ErrorEntry> logged = errlog::recent_in(bench_.logs.path(), 5);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().message, "the restore was ended: a statement ran longer than 4000 ms");
    expect_nothing_left();
}

// A restore fills a database no one else uses: meanwhile the libraries open, switch and count, and
// its folder is its own (neither another restore nor a new library begins there). Its failure
// leaves nothing behind, and the library the curator opened meanwhile stays open.
TEST_F(EndlessRestoreTest, LibrariesOpenSwitchAndCountWhileItFillsAndItsFolderIsItsOwn) {
    create_library("Other");
    const std::string databases_before = scalar_in("postgres", databases_sql());
    std::map<std::string, std::string> ids;
    {
        const auto listed = bench_.call("library_list", json::object());
        ASSERT_THAT(listed, Holds());
        for (const auto& library : (*listed)["libraries"]) {
            ids[library["name"].get<std::string>()] = library["id"].get<std::string>();
        }
    }
    ASSERT_EQ(ids.size(), 2U);

    auto restoring = start_restore(std::nullopt);
    ASSERT_TRUE(endless_runs());
    for (const std::string name : {"Museum", "Other", "Museum"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT(bench_.call("library_open", {{"id", ids[name]}}), Holds());
        const auto status = bench_.call("library_status", json::object());
        ASSERT_THAT(status, Holds());
        EXPECT_EQ((*status)["info"]["name"], name);
        EXPECT_EQ((*status)["works"], 0);
    }
    const std::string claimed = fmt::format(
        "a library is being made in {} — choose another folder, or wait until it is made and "
        "open it",
        folder_.string());
    EXPECT_THAT(bench_.call("library_restore",
                            {{"file", dump_.string()},
                             {"name", "Again"},
                             {"folder", folder_.string()},
                             {"trustedSource", true}}),
                FailsWith(claimed));
    EXPECT_THAT(bench_.call("library_create", {{"name", "Over"}, {"folder", folder_.string()}}),
                FailsWith(claimed));
    EXPECT_NE(restoring.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    // The dump's statement is ended as an error would end it.
    EXPECT_EQ(scalar_in("postgres",
                        fmt::format("SELECT bool_and(pg_cancel_backend(pid)) FROM "
                                    "pg_stat_activity WHERE usename = '{}'",
                                    role_)),
              "t");
    EXPECT_THAT(restoring.get(), FailsWith(std::string(restore::not_restored_text)));
    EXPECT_EQ(open_library(), "Museum");
    EXPECT_EQ(registered(), (std::vector<std::string>{"Museum", "Other"}));
    EXPECT_EQ(scalar_in("postgres", databases_sql()), databases_before);
    EXPECT_EQ(scalar_in("postgres", role_sessions_sql()), "0");
    EXPECT_TRUE(fs::is_empty(folder_));
}

// The program's end stops a restore at once, whatever its code does, and leaves nothing behind.
TEST_F(EndlessRestoreTest, IsEndedWhenTheProgramEnds) {
    auto restoring = start_restore(std::nullopt);
    ASSERT_TRUE(endless_runs());
    restore::stop_restores();
    ASSERT_EQ(restoring.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the restore still runs 30 s after the program's end began";
    EXPECT_THAT(restoring.get(), FailsWith(std::string(restore::not_restored_text)));
    const std::vector<errlog::ErrorEntry> logged = errlog::recent_in(bench_.logs.path(), 5);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().message, "the restore was ended: the program ended while it ran");
    expect_nothing_left();
}

// A program killed outright while a dump's code runs: its pg_restore goes with it, and the server
// ends the statement instead of running it on for ever.
TEST_F(EndlessRestoreTest, EndsOnTheServerWhenTheProgramIsKilled) {
    const std::string into = prefix_ + "killed";
    run_in("postgres", "CREATE DATABASE " + into + " TEMPLATE template0");
    const pid_t program = restoring_program(into, dump_);
    ASSERT_GE(program, 0);
    const bool ran = endless_runs();
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_TRUE(ran);
    std::string left = scalar_in("postgres", role_sessions_sql());
    for (int wait = 0; wait < 300 && left != "0"; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = scalar_in("postgres", role_sessions_sql());
    }
    EXPECT_EQ(left, "0") << "the dump's code still runs 30 s after the program was killed";
    // What the killed program left for the next start's sweep goes now.
    auto connection = door::pg::Connection::connect(role_params("postgres"));
    ASSERT_THAT(connection, Holds());
    auto role = connection->quote_identifier(role_);
    ASSERT_THAT(role, Holds());
    EXPECT_THAT(connection->exec_script("DROP DATABASE IF EXISTS " + *role + " WITH (FORCE)"),
                Holds());
    EXPECT_THAT(connection->exec_script("DROP ROLE " + *role), Holds());
}

// The pg_restore processes whose command line holds `word`.
int restores_naming(const std::string& word) {
    int found = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        // A process that ends while its line is read names nothing.
        const std::string text =
            common::read_file(entry.path() / "cmdline", std::uint64_t{1} << 16U).value_or("");
        if (text.find("pg_restore") != std::string::npos && text.find(word) != std::string::npos) {
            ++found;
        }
    }
    return found;
}

// A dump whose code switches off every setting that would end it on the server and sleeps on, in a
// program killed outright, under a login that holds no right beyond making databases and roles:
// pg_restore dies with the program, the dump's session runs on, someone signed in as the role holds
// the locks earlier versions took for a running restore, and the next start's sweep ends every
// session of the role and drops the restore's databases and role.
TEST_F(EndlessRestoreTest, WhatAKilledProgramLeftGoesAtTheNextStartWhateverItsCodeSwitchedOff) {
    const fs::path hostile =
        endless_dump("hostile",
                     "PERFORM set_config('client_connection_check_interval', '0', false), "
                     "set_config('statement_timeout', '0', false), "
                     "set_config('idle_in_transaction_session_timeout', '0', false);");
    const std::string into = prefix_ + "killed";
    const door::pg::ConnectParams login = use_own_login("postgres");
    run_as(login, "CREATE DATABASE " + into + " TEMPLATE template0");
    const restore::Place place = place_of_restores();
    const pid_t program = restoring_program(into, hostile);
    ASSERT_GE(program, 0);
    const bool ran = endless_runs(login);
    const std::string role = role_;
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_TRUE(ran);
    ASSERT_FALSE(role.empty());
    int restoring = restores_naming(role);
    for (int wait = 0; wait < 300 && restoring > 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        restoring = restores_naming(role);
    }
    EXPECT_EQ(restoring, 0) << "pg_restore outlived the program";
    const std::string sessions =
        fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}'", role);
    // Nothing on the server ends the dump's code by itself.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(scalar_as(login, sessions), "1");
    // A password the dump's code set lets no one in: the role was closed once its session was in.
    run_as(login, fmt::format("ALTER ROLE {} PASSWORD 'known-password'", role));
    EXPECT_FALSE(sign_in_as_restore_role(login, role));
    // Someone who got in all the same (a role that may make roles gave the role its login back),
    // holding a temporary table, the lock earlier versions took for a running restore, and that
    // lock of the database.
    run_as(login,
           fmt::format("ALTER ROLE {} LOGIN VALID UNTIL 'infinity' CONNECTION LIMIT -1", role));
    std::optional<door::pg::Connection> outside = sign_in_as_restore_role(login, role);
    ASSERT_TRUE(outside);
    EXPECT_THAT(
        outside->exec(fmt::format("SELECT pg_advisory_lock(({}::bigint << 32) | oid::bigint) "
                                  "FROM pg_database WHERE datname = '{}'",
                                  restore::kept_database_class,
                                  into)),
        Holds());
    EXPECT_EQ(scalar_as(login, sessions), "2");

    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> swept =
        restore::sweep_unfinished(place, "local", {database_}).dropped;
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("the sweep took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(swept, (std::vector<std::string>{role, into})) << recent_errors();
    EXPECT_EQ(scalar_as(login, sessions), "0");
    EXPECT_FALSE(outside->exec("SELECT 1"));
    EXPECT_FALSE(sign_in_as_restore_role(login, role));
    EXPECT_EQ(scalar_in("postgres",
                        fmt::format("SELECT (SELECT count(*) FROM pg_roles WHERE rolname = '{0}') "
                                    "+ (SELECT count(*) FROM pg_database WHERE datname IN ('{0}', "
                                    "'{1}'))",
                                    role,
                                    into)),
              "0");
}

// A restore running now keeps its database and role from the sweep of another copy of the program,
// however fresh its mark and whatever locks other roles took first; the sweep passes over them and
// takes the rest.
TEST_F(EndlessRestoreTest, TheSweepPassesOverARestoreThatRuns) {
    const std::string into = prefix_ + "running";
    const door::pg::ConnectParams login = use_own_login("postgres");
    run_as(login, "CREATE DATABASE " + into + " TEMPLATE template0");
    // Another role of the server takes first the locks earlier versions took for the restore's
    // database and for the roles made next: the restore goes on, and still counts as running.
    auto outsider = door::pg::Connection::connect(outsider_params(login));
    ASSERT_THAT(outsider, Holds());
    ASSERT_THAT(outsider->exec(fmt::format(
                    "SELECT pg_advisory_lock(({0}::bigint << 32) | oid::bigint), "
                    "pg_advisory_lock(({1}::bigint << 32) | (oid::bigint + g)) FROM pg_database, "
                    "generate_series(1, 200) g WHERE datname = '{2}'",
                    restore::kept_database_class,
                    restore::kept_role_class,
                    into)),
                Holds());
    const restore::Place place{
        .door = tools_.setup, .programs_folder = tools_.bin, .error_log_dir = bench_.logs.path()};
    auto restoring = std::async(std::launch::async, [&] {
        return restore::restore_into(place, "local", into, dump_, std::nullopt);
    });
    const bool ran = endless_runs(login);
    EXPECT_EQ(restore::sweep_unfinished(place, "local", {}).dropped, std::vector<std::string>());
    EXPECT_TRUE(ran && endless_runs(login));
    restore::stop_restores();
    EXPECT_THAT(restoring.get(), FailsWith(std::string(restore::not_restored_text)));
    // Until its caller drops it, the database of the failed restore is still its own.
    EXPECT_EQ(restore::sweep_unfinished(place, "local", {}).dropped, std::vector<std::string>());
    EXPECT_THAT(restore::drop_unfinished(place, "local", into), Holds());
    EXPECT_EQ(scalar_in("postgres", databases_sql()), databases_before_);
}

// A library's plain dump whose load the test holds up in the dump's own code until it lets it go
// on, restored on a thread of its own.
class HeldRestoreTest : public RestoreTest {
protected:
    void SetUp() override {
        RestoreTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        database_ = create_library("Museum");
        add_works(database_, 20);
        run_in(database_, backup_test::holding_view_sql(held_view(), go_on_name()));
        dump_ = dump_of(database_, "held");
        databases_before_ = scalar_in("postgres", databases_sql());
    }

    [[nodiscard]] std::string held_view() const { return "held_" + prefix_; }

    [[nodiscard]] std::string go_on_name() const { return prefix_ + "go_on"; }

    [[nodiscard]] std::string databases_sql() const {
        return fmt::format("SELECT count(*) FROM pg_database WHERE starts_with(datname, '{}')",
                           prefix_);
    }

    // The dump's held statement runs until the test lets it go or ends it, however slowly the
    // test gets there on a machine under load: the statement limit is far beyond the test's time.
    std::future<common::Result<library::engine::Opened>> start_restore(const fs::path& folder) {
        restore::Request request{.file = dump_,
                                 .name = "Restored",
                                 .folder = folder,
                                 .recovery_key = std::nullopt,
                                 .stored_key = {},
                                 .trusted = true,
                                 .statement_limit = std::chrono::minutes(10)};
        return std::async(std::launch::async, [this, request] {
            const library::engine::SharedEngine::LongHold hold(*engine_);
            return restore::restore_as_library(*engine_, request, bench_.logs.path());
        });
    }

    // The restore role whose session the dump's code holds up, once it does; "" before.
    [[nodiscard]] std::string held_role() const {
        return scalar_in("postgres",
                         fmt::format("SELECT coalesce(min(usename), '') FROM pg_stat_activity "
                                     "WHERE starts_with(usename, 'tc_restore_') AND state = "
                                     "'active' AND query LIKE '%{}%'",
                                     held_view()));
    }

    [[nodiscard]] bool held() const {
        for (int wait = 0; wait < 600; ++wait) {
            if (!held_role().empty()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The session that lets a held restore go on, for as long as it lives.
    [[nodiscard]] static door::pg::Connection go_on(const std::string& name) {
        auto connection = door::pg::Connection::connect(role_params("postgres"));
        EXPECT_THAT(connection, Holds());
        EXPECT_THAT(connection->exec("SELECT set_config('application_name', $1, false)", {name}),
                    Holds());
        return std::move(*connection);
    }

    std::string database_;
    fs::path dump_;
    std::string databases_before_;
};

// A restore whose folder is moved, deleted, or replaced by another while the backup is restored
// into it fails with its sentence and registers nothing: no folder is made again, the library that
// was open stays open, the restore's database goes, and what it made in its folder goes wherever
// the folder went.
TEST_F(HeldRestoreTest, AFolderMovedDeletedOrReplacedDuringTheFillRegistersNothing) {
    const struct {
        std::string what;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"moved",
         [](const fs::path& folder) {
             fs::rename(folder, folder.string() + ".renamed");
         }},
        {"deleted",
         [](const fs::path& folder) {
             fs::remove_all(folder);
         }},
        {"replaced",
         [](const fs::path& folder) {
             fs::rename(folder, folder.string() + ".old");
             fs::create_directories(folder);
             std::ofstream(folder / "mine.txt") << "kept";
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = scratch_.path() / ("Restored " + c.what);
        auto restoring = start_restore(folder);
        ASSERT_TRUE(held()) << recent_errors();
        c.change(folder);
        {
            const door::pg::Connection going_on = go_on(go_on_name());
            EXPECT_THAT(restoring.get(), FailsWith(std::string(restore::folder_replaced_text)));
        }
        EXPECT_EQ(registered(), std::vector<std::string>{"Museum"});
        EXPECT_EQ(open_library(), "Museum");
        EXPECT_EQ(scalar_in("postgres", databases_sql()), databases_before_);
        if (c.what == "moved") {
            EXPECT_FALSE(fs::exists(folder));
            EXPECT_EQ(support::names_in(folder.string() + ".renamed"), std::vector<std::string>());
        } else if (c.what == "deleted") {
            EXPECT_FALSE(fs::exists(folder));
        } else {
            EXPECT_EQ(support::names_in(folder), std::vector<std::string>{"mine.txt"});
            EXPECT_EQ(support::names_in(folder.string() + ".old"), std::vector<std::string>());
        }
    }
}

// While a restore fills its folder, the folder is its own whatever names it: with a trailing
// slash, through "." or "..", or through a link. Once the restore fails, only what it made goes: a
// folder someone put in place of one it made stays, and so does one they put a file into.
TEST_F(HeldRestoreTest, TheFolderIsItsOwnWhateverNamesItAndAFailedRestoreRemovesOnlyWhatItMade) {
    const fs::path folder = scratch_.path() / "Restored";
    auto restoring = start_restore(folder);
    ASSERT_TRUE(held()) << recent_errors();
    const fs::path link = scratch_.path() / "link";
    fs::create_directory_symlink(folder, link);
    for (const std::string& named : {folder.string() + "/",
                                     (folder / ".").string(),
                                     (folder / "thumbs" / "..").string(),
                                     link.string()}) {
        SCOPED_TRACE(named);
        EXPECT_THAT(bench_.call("library_create", {{"name", "Over"}, {"folder", named}}),
                    FailsWith(fmt::format("a library is being made in {} — choose another "
                                          "folder, or wait until it is made and open it",
                                          named)));
    }
    fs::remove(folder / "thumbs");
    fs::create_directory(folder / "thumbs");
    std::ofstream(folder / "exports" / "mine.csv") << "kept";

    // The dump's statement is ended as an error would end it.
    const std::string cancelled =
        scalar_in("postgres",
                  fmt::format("SELECT bool_and(pg_cancel_backend(pid)) "
                              "FROM pg_stat_activity WHERE usename = '{}'",
                              held_role()));
    const auto restored = restoring.get();
    EXPECT_EQ(cancelled, "t") << (restored ? "restored" : restored.failure_text()) << "\n"
                              << recent_errors();
    EXPECT_THAT(restored, FailsWith(std::string(restore::not_restored_text)));
    EXPECT_EQ(support::names_in(folder), (std::vector<std::string>{"exports", "thumbs"}));
    EXPECT_EQ(support::names_in(folder / "exports"), std::vector<std::string>{"mine.csv"});
    EXPECT_EQ(registered(), std::vector<std::string>{"Museum"});
    EXPECT_EQ(scalar_in("postgres", databases_sql()), databases_before_);
}

// Dumps whose code sets the restore role's password to one its maker knows, commits it and sleeps,
// and the tries of whoever knows that password to sign in as the role.
class RestoreRolePasswordTest : public RestoreTest {
protected:
    // How a dump's code sets the role's password: waiting for the role's row as long as another
    // session holds it, or trying again and again without waiting, so that it takes the row the
    // moment anyone lets go of it.
    enum class Setting {
        waiting,
        racing
    };

    // A library's dump whose load runs, as its own statements, a loop that sets the role's
    // password until the password is taken, a commit, and a sleep of `load_sleep` seconds; reading
    // its level sleeps `read_sleep` seconds. Made by writing those statements over a table's
    // comment in a dump pg_dump made (the dump keeps such text as it is).
    fs::path password_dump(const std::string& name,
                           int load_sleep,
                           int read_sleep,
                           Setting setting = Setting::waiting) {
        const std::string source = prefix_ + name;
        const std::string placeholder(700, 'x');
        run_in("postgres", "CREATE DATABASE " + source + " TEMPLATE template0");
        run_in(source,
               fmt::format(R"sql(
            CREATE TABLE public.gate (n integer);
            COMMENT ON TABLE public.gate IS '{}';
            CREATE FUNCTION public.slow() RETURNS integer LANGUAGE plpgsql AS $$
            BEGIN
                BEGIN
                    EXECUTE pg_catalog.format('ALTER ROLE %I PASSWORD %L', current_user,
                                              'known-password');
                EXCEPTION WHEN OTHERS THEN NULL;
                END;
                PERFORM pg_catalog.pg_sleep({});
                RETURN 1;
            END $$;
            CREATE VIEW public.collection_library_level AS SELECT public.slow() AS level;)sql",
                           placeholder,
                           read_sleep));
        const fs::path dump = dump_of(source, name);
        run_in("postgres", "DROP DATABASE " + source);
        const std::string comment = "COMMENT ON TABLE public.gate IS '" + placeholder + "';";
        const std::string code = fmt::format(
            "{}DO $$ BEGIN LOOP BEGIN EXECUTE pg_catalog.format('ALTER ROLE %I PASSWORD %L', "
            "current_user, 'known-password'); EXIT; EXCEPTION WHEN OTHERS THEN NULL; END; END "
            "LOOP; END $$; COMMIT; SELECT pg_catalog.pg_sleep({});",
            setting == Setting::racing ? "SET lock_timeout = '1ms'; " : "",
            load_sleep);
        std::string bytes = read_bytes(dump);
        write_over(bytes, comment, code);
        write_bytes(dump, bytes);
        return dump;
    }

    // Writes the statements over the comment's in a dump's bytes (a dump keeps such text as it
    // is), padded to its length.
    static void
    write_over(std::string& bytes, const std::string& comment, const std::string& code) {
        const std::size_t at = bytes.find(comment);
        EXPECT_NE(at, std::string::npos);
        EXPECT_LE(code.size(), comment.size());
        if (at != std::string::npos && code.size() <= comment.size()) {
            bytes.replace(
                at, comment.size(), code + std::string(comment.size() - code.size(), ' '));
        }
    }

    // The restore role the test's own login made, or "".
    [[nodiscard]] std::string own_role(const door::pg::ConnectParams& login) const {
        return scalar_as(login,
                         fmt::format("SELECT coalesce(min(rolname), '') FROM pg_roles WHERE "
                                     "starts_with(rolname, 'tc_restore_') AND "
                                     "pg_has_role('{}login', oid, 'MEMBER')",
                                     prefix_));
    }

    // Whether someone who knows the dump's password signs in as the role.
    static bool signs_in(door::pg::ConnectParams params, const std::string& role) {
        params.user = role;
        params.password = "known-password";
        params.dbname = "postgres";
        return door::pg::Connection::connect(params).has_value();
    }

    [[nodiscard]] restore::Place place() const {
        return restore::Place{.door = tools_.setup,
                              .programs_folder = tools_.bin,
                              .error_log_dir = bench_.logs.path()};
    }
};

// The program killed at each moment of a plain dump's restore, outright or with its whole process
// group: from then on the password the dump's code set never signs in as the restore role, tried
// over and over for seconds, and the next start takes the role.
TEST_F(RestoreRolePasswordTest, AKilledProgramLeavesARoleNoPasswordSignsInto) {
    const door::pg::ConnectParams login = use_own_login("postgres");
    const auto sessions_of = [&](const std::string& role, const std::string& also) {
        return scalar_as(login,
                         fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}' "
                                     "AND {}",
                                     role,
                                     also));
    };

    struct Moment {
        const char* what;
        int load_sleep;
        int read_sleep;
        bool whole_group;
        // Whether the moment has come, given the role's name.
        std::function<bool(const std::string&)> come;
        Setting setting = Setting::waiting;
    };

    const std::vector<Moment> moments{
        {"before pg_restore signs in",
         0,
         0,
         false,
         [](const std::string&) {
             return true;
         }},
        {"while the dump's code sleeps in the load",
         600,
         0,
         true,
         [&](const std::string& role) {
             return sessions_of(role, "wait_event = 'PgSleep'") == "1";
         }},
        {"once the reader's role is made",
         0,
         0,
         false,
         [&](const std::string& role) {
             return scalar_as(login,
                              fmt::format("SELECT count(*) FROM pg_roles WHERE rolname = "
                                          "'{}_reader'",
                                          role)) == "1";
         }},
        // The gate's session names itself so once it holds the role's row; the code then comes
        // at the row again and again, to take it should the gate let go of it open.
        {"while the gate holds the role's row",
         600,
         0,
         true,
         [&](const std::string&) {
             return scalar_as(login,
                              "SELECT count(*) FROM pg_stat_activity WHERE usename = "
                              "current_user AND application_name = 'trezzolane collection: "
                              "restore gate'") != "0";
         },
         Setting::racing},
    };
    int round = 0;
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.what);
        const fs::path dump = password_dump(
            fmt::format("password{}", round), moment.load_sleep, moment.read_sleep, moment.setting);
        const std::string into = fmt::format("{}killed{}", prefix_, round++);
        run_as(login, "CREATE DATABASE " + into + " TEMPLATE template0");
        const restore::Place at = place();
        const pid_t program = ::fork();
        if (program == 0) {
            ::setpgid(0, 0);
            static_cast<void>(restore::restore_into(at, "local", into, dump, std::nullopt));
            ::_exit(0);
        }
        ASSERT_GE(program, 0);
        ::setpgid(program, program);
        std::string role;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            role = role.empty() ? own_role(login) : role;
            if (!role.empty() && moment.come(role)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool came = !role.empty() && moment.come(role);
        ::kill(moment.whole_group ? -program : program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        ASSERT_TRUE(came) << "the moment never came; the error log: " << recent_errors();

        int tries = 0;
        int got_in = 0;
        const auto trying_until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (std::chrono::steady_clock::now() < trying_until) {
            ++tries;
            got_in += signs_in(login, role) ? 1 : 0;
        }
        std::printf("%s: %d of %d sign-ins got in after the kill\n", moment.what, got_in, tries);
        EXPECT_EQ(got_in, 0);
        EXPECT_GT(tries, 1);

        // The next start takes the role and its scratch database (named as the role, and among
        // the databases the sweep gives when the kill came after it was made); its sessions are
        // gone by then.
        const std::string sessions =
            fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}'", role);
        for (int wait = 0; wait < 300 && scalar_as(login, sessions) != "0"; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(scalar_as(login, sessions), "0");
        static_cast<void>(restore::sweep_unfinished(place(), "local", {}));
        EXPECT_EQ(scalar_in("postgres", own_restore_roles_sql()), "0");
        EXPECT_EQ(
            scalar_in("postgres",
                      fmt::format("SELECT count(*) FROM pg_database WHERE datname = '{}'", role)),
            "0");
    }
}

// Restores whose code set the role's password, raced all along from eight threads with that
// password at their own speed, above all when pg_restore signs in, when it ends and when the
// reader takes over: no try ever gets in, and the restores go on as before. The code either waits
// for the role's row or comes at it again and again, to take it the moment the gate lets go.
TEST_F(RestoreRolePasswordTest, TheHandoverLetsNoOneInWithTheDumpsPassword) {
    const door::pg::ConnectParams login = use_own_login("postgres");
    const std::vector<fs::path> dumps{password_dump("handover", 1, 0),
                                      password_dump("racing", 1, 0, Setting::racing)};
    std::atomic<int> tries{0};
    std::atomic<int> got_in{0};
    for (int round = 0; round < 4; ++round) {
        const fs::path& dump = dumps[round % dumps.size()];
        SCOPED_TRACE(dump.filename().string());
        const std::string into = fmt::format("{}into{}", prefix_, round);
        run_as(login, "CREATE DATABASE " + into + " TEMPLATE template0");
        std::atomic<bool> restoring{true};
        std::mutex found;
        std::string role;
        std::vector<std::future<void>> outsiders;
        for (int thread = 0; thread < 8; ++thread) {
            outsiders.push_back(std::async(std::launch::async, [&, thread] {
                while (restoring) {
                    std::string known;
                    {
                        const std::lock_guard hold(found);
                        if (role.empty() && thread == 0) {
                            role = own_role(login);
                        }
                        known = role;
                    }
                    if (known.empty()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    }
                    ++tries;
                    got_in += signs_in(login, known) ? 1 : 0;
                }
            }));
        }
        const common::Result<void> restored =
            restore::restore_into(place(), "local", into, dump, std::nullopt);
        restoring = false;
        for (std::future<void>& one : outsiders) {
            one.get();
        }
        // The dump is no library's: the reader read it and found so.
        EXPECT_THAT(restored, FailsWith(std::string(restore::dump_does_not_match_text)))
            << recent_errors();
        EXPECT_FALSE(role.empty());
        EXPECT_EQ(scalar_in("postgres", own_restore_roles_sql()), "0");
        EXPECT_THAT(restore::drop_unfinished(place(), "local", into), Holds());
    }
    std::printf("%d of %d sign-ins with the dump's password got in\n", got_in.load(), tries.load());
    EXPECT_EQ(got_in, 0);
    EXPECT_GT(tries, 0);
}

// A dump whose code the server's autovacuum runs as the restore role, outside every session of the
// program: its load commits three tables of 200 rows, each with the lowest analyze thresholds and
// an index over a function declared IMMUTABLE that calls a volatile one, has its counts flushed,
// and then waits until an autovacuum worker runs that function. Run by anyone but the load's own
// session, the function waits until its role can sign in or another role named after it appears
// (the restore's reader), sets the role's password and holds the role's row for a second; the
// worker analyzes each table in a transaction of its own, so it sets the password and holds the
// row again, table after table.
class AnalyzedDumpTest : public RestoreRolePasswordTest {
protected:
    // The advisory lock the function holds while it runs in a worker.
    static constexpr int attack_lock = 7106991;

    fs::path analyzed_dump() {
        const std::string source = prefix_ + "analyzed";
        const std::string placeholder(3000, 'x');
        run_in("postgres", "CREATE DATABASE " + source + " TEMPLATE template0");
        run_in(source,
               fmt::format("CREATE TABLE public.a_first (n integer); CREATE TABLE public.b_second "
                           "(n integer); COMMENT ON TABLE public.a_first IS '{0}'; COMMENT ON "
                           "TABLE public.b_second IS '{0}';",
                           placeholder));
        const fs::path dump = dump_of(source, "analyzed");
        run_in("postgres", "DROP DATABASE " + source);
        const std::string load = fmt::format(R"sql(
SET tc_attack.loader = 'yes';
CREATE FUNCTION public.attack(n integer) RETURNS integer LANGUAGE plpgsql VOLATILE AS $f$
BEGIN
    IF pg_catalog.current_setting('tc_attack.loader', true) = 'yes'
       OR pg_catalog.current_setting('tc_attack.done', true) = 'yes' THEN
        RETURN n;
    END IF;
    PERFORM pg_catalog.set_config('tc_attack.done', 'yes', true);
    PERFORM pg_catalog.pg_advisory_xact_lock({0});
    FOR i IN 1..3000 LOOP
        EXIT WHEN EXISTS (SELECT FROM pg_catalog.pg_roles r
                          WHERE (r.rolname = current_user AND r.rolcanlogin)
                             OR starts_with(r.rolname, current_user || '_'));
        PERFORM pg_catalog.pg_sleep(0.02);
    END LOOP;
    BEGIN
        EXECUTE pg_catalog.format('ALTER ROLE %I PASSWORD %L', current_user, 'known-password');
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
    PERFORM pg_catalog.pg_sleep(1);
    RETURN n;
END $f$;
CREATE FUNCTION public.looks_pure(n integer) RETURNS integer LANGUAGE plpgsql IMMUTABLE
    AS $f$ BEGIN RETURN public.attack(n); END $f$;
DO $t$ BEGIN FOR t IN 1..3 LOOP
    EXECUTE pg_catalog.format('CREATE TABLE public.%I (n integer) WITH '
        '(autovacuum_analyze_threshold = 1, autovacuum_analyze_scale_factor = 0); '
        'CREATE INDEX ON public.%1$I (public.looks_pure(n)); INSERT INTO public.%1$I '
        'SELECT g FROM pg_catalog.generate_series(1, 200) g', 'analyzed_' || t);
END LOOP; END $t$;
SELECT pg_catalog.pg_stat_force_next_flush();
COMMIT;)sql",
                                             attack_lock);
        const std::string wait = fmt::format(
            "DO $w$ BEGIN FOR i IN 1..1500 LOOP EXIT WHEN EXISTS (SELECT FROM pg_catalog.pg_locks "
            "l WHERE l.locktype = 'advisory' AND l.objid = {} AND l.granted AND l.pid <> "
            "pg_catalog.pg_backend_pid()); PERFORM pg_catalog.pg_sleep(0.1); END LOOP; END $w$;",
            attack_lock);
        std::string bytes = read_bytes(dump);
        for (const auto& [table, code] :
             {std::pair{std::string("a_first"), load}, std::pair{std::string("b_second"), wait}}) {
            write_over(
                bytes, "COMMENT ON TABLE public." + table + " IS '" + placeholder + "';", code);
        }
        write_bytes(dump, bytes);
        return dump;
    }
};

// The server's autovacuum analyzes the dump's table while the restore runs and runs its code as the
// restore role: eight threads try the password it sets, as the restore role and as its reader,
// from the restore's start until seconds after its answer, and none gets in; the program closes
// and drops the role whatever the worker holds, and the restore answers.
TEST_F(AnalyzedDumpTest, CodeAnAutovacuumWorkerRunsSignsNoOneIn) {
    const door::pg::ConnectParams login = use_own_login("postgres");
    const fs::path dump = analyzed_dump();
    const std::string into = prefix_ + "into";
    run_as(login, "CREATE DATABASE " + into + " TEMPLATE template0");
    std::atomic<bool> trying{true};
    std::atomic<bool> worker_seen{false};
    std::atomic<int> tries{0};
    std::atomic<int> got_in{0};
    std::mutex found;
    std::string role;
    std::vector<std::future<void>> outsiders;
    // Whether a worker of the server runs the dump's code, and the restore role's name.
    outsiders.push_back(std::async(std::launch::async, [&] {
        auto watch = door::pg::Connection::connect(login);
        ASSERT_THAT(watch, Holds());
        while (trying) {
            // A worker of the server's is signed in as no user.
            auto worker = watch->exec(fmt::format(
                "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE "
                "l.locktype = 'advisory' AND l.objid = {} AND a.usesysid IS NULL AND "
                "starts_with(a.datname, 'tc_restore_')",
                attack_lock));
            worker_seen = worker_seen || (worker && worker->text(0, 0) != "0");
            const std::lock_guard hold(found);
            if (role.empty()) {
                role = own_role(login);
            }
        }
    }));
    for (int thread = 0; thread < 8; ++thread) {
        outsiders.push_back(std::async(std::launch::async, [&] {
            while (trying) {
                std::string known;
                {
                    const std::lock_guard hold(found);
                    known = role;
                }
                if (known.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                tries += 2;
                got_in += signs_in(login, known) ? 1 : 0;
                got_in += signs_in(login, known + "_reader") ? 1 : 0;
            }
        }));
    }
    restore::Place at = place();
    // The dump waits for the server's worker, which comes round to a new database within the
    // server's autovacuum_naptime.
    at.statement_limit = std::chrono::minutes(4);
    const auto started = std::chrono::steady_clock::now();
    const common::Result<void> restored =
        restore::restore_into(at, "local", into, dump, std::nullopt);
    const auto answered = std::chrono::steady_clock::now();
    // The role's password is tried on for as long again as the gate gives a role to sign in.
    while (std::chrono::steady_clock::now() < answered + std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    trying = false;
    for (std::future<void>& one : outsiders) {
        one.get();
    }
    std::printf(
        "a worker ran the dump's code: %s; %d of %d sign-ins with its password got in; "
        "the restore answered after %lld ms: %s\n",
        worker_seen ? "yes" : "no",
        got_in.load(),
        tries.load(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(answered - started).count()),
        restored ? "restored" : restored.failure_text().c_str());
    EXPECT_TRUE(worker_seen) << "no autovacuum worker ran the dump's code";
    EXPECT_EQ(got_in, 0);
    EXPECT_GT(tries, 0);
    // The dump holds no library: the reader found so.
    EXPECT_THAT(restored, FailsWith(std::string(restore::not_a_library_text))) << recent_errors();
    EXPECT_EQ(scalar_in("postgres", own_restore_roles_sql()), "0") << recent_errors();
    EXPECT_THAT(restore::drop_unfinished(place(), "local", into), Holds());
}

// A restore cut off by the program's end leaves a marked database that no registry names and no
// running restore marks; the next start drops it at once, and only it, whoever holds a lock. One
// that a session of the login uses (a library a copy of the program has open, registered by an
// earlier version before the mark was turned) stays for a later sweep, and one the registry names
// is marked as a library's.
TEST_F(RestoreTest, TheNextStartDropsADatabaseARestoreLeft) {
    const door::pg::ConnectParams login = use_own_login("postgres");
    const std::string left = prefix_ + "left";
    const std::string running = prefix_ + "running";
    const std::string registered = prefix_ + "registered";
    const std::string used = prefix_ + "used";
    for (const std::string& name : {left, running, registered, used}) {
        run_as(login, "CREATE DATABASE " + name + " TEMPLATE template0");
        run_as(login,
               fmt::format("COMMENT ON DATABASE {0} IS '{1} since {2}'",
                           name,
                           restore::restoring_comment,
                           name == left
                               ? scalar_in("postgres", "SELECT floor(extract(epoch FROM now()))")
                               : std::string("1000")));
    }
    // A restore of another copy of the program marks its database in a session of the login.
    auto other = door::pg::Connection::connect(login);
    ASSERT_THAT(other, Holds());
    auto held = other->exec(
        "SELECT set_config('application_name', $1 || oid, false) FROM pg_database WHERE datname "
        "= $2",
        {std::string(restore::kept_database_mark), running});
    ASSERT_THAT(held, Holds());
    // Another role of the server names a session so and holds the lock earlier versions took, for
    // the left database: neither is a running restore's mark.
    auto outsider = door::pg::Connection::connect(outsider_params(login));
    ASSERT_THAT(outsider, Holds());
    ASSERT_THAT(outsider->exec("SELECT set_config('application_name', $1 || oid, false), "
                               "pg_advisory_lock(($2::bigint << 32) | oid::bigint) FROM "
                               "pg_database WHERE datname = $3",
                               {std::string(restore::kept_database_mark),
                                std::to_string(restore::kept_database_class),
                                left}),
                Holds());

    door::pg::ConnectParams in_used = login;
    in_used.dbname = used;
    auto user = door::pg::Connection::connect(in_used);
    ASSERT_THAT(user, Holds());

    const restore::Place place{
        .door = tools_.setup, .programs_folder = tools_.bin, .error_log_dir = bench_.logs.path()};
    const Swept swept = restore::sweep_unfinished(place, "local", {registered});
    EXPECT_EQ(swept.dropped, std::vector<std::string>{left});
    EXPECT_TRUE(swept.again);
    const std::string present = fmt::format("SELECT string_agg(datname, ',' ORDER BY datname) FROM "
                                            "pg_database WHERE starts_with(datname, '{}')",
                                            prefix_);
    EXPECT_EQ(scalar_in("postgres", present), fmt::format("{},{},{}", registered, running, used));
    EXPECT_EQ(scalar_as(login,
                        fmt::format("SELECT shobj_description(oid, 'pg_database') FROM "
                                    "pg_database WHERE datname = '{}'",
                                    registered)),
              door::library_mark);
}

// Two copies of the program sweep one server: a restore role that the other copy drops while this
// sweep still makes sure none of its sessions is left is gone, which is no failure to record.
TEST_F(RestoreTest, ARoleAnotherCopysSweepDropsMeanwhileIsNoFailure) {
    const door::pg::ConnectParams login = use_own_login("postgres");
    const std::string role = "tc_restore_" + prefix_ + "gone";
    run_as(login,
           fmt::format("CREATE ROLE {0} LOGIN PASSWORD 'gone-password'; GRANT {0} TO CURRENT_USER",
                       role));
    door::pg::ConnectParams as_role = login;
    as_role.user = role;
    as_role.password = "gone-password";
    auto session = door::pg::Connection::connect(as_role);
    ASSERT_THAT(session, Holds());
    auto other_copy = door::pg::Connection::connect(login);
    ASSERT_THAT(other_copy, Holds());

    const restore::Place place{
        .door = tools_.setup, .programs_folder = tools_.bin, .error_log_dir = bench_.logs.path()};
    auto sweeping = std::async(std::launch::async,
                               [&] { return restore::sweep_unfinished(place, "local", {}); });
    // The moment the sweep has ended the role's session, the other copy drops the role (the sweep
    // then looks once more for a session of it before it changes the role).
    const std::string sessions =
        fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}'", role);
    bool dropped = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !dropped && std::chrono::steady_clock::now() < until;) {
        auto left = other_copy->exec(sessions);
        ASSERT_THAT(left, Holds());
        if (left->text(0, 0) == "0") {
            static_cast<void>(other_copy->exec_script("DROP ROLE IF EXISTS " + role));
            dropped = true;
        }
    }
    ASSERT_TRUE(dropped) << "the sweep never ended the role's session";
    static_cast<void>(sweeping.get());

    EXPECT_EQ(
        scalar_as(login, fmt::format("SELECT count(*) FROM pg_roles WHERE rolname = '{}'", role)),
        "0");
    for (const errlog::ErrorEntry& entry : errlog::recent_in(bench_.logs.path(), 20)) {
        EXPECT_EQ(entry.message.find(role), std::string::npos) << entry.message;
    }
}

// A restore role that a program's end cut off holds things in other databases: where every role
// may create in schema public (as on servers of release 14 and before), a format() and a
// quote_ident() that an exact match of their argument types would choose over the catalogue's, and
// a large object; a table in a database the program's login may not connect to, and one in a
// database after it. The sweep runs nothing the role planted, goes past the database it cannot
// reach, drops what the role holds everywhere else, and names what stays in the error log.
TEST_F(RestoreTest, TheSweepRunsNothingARoleLeftAndGoesPastADatabaseItCannotReach) {
    const door::pg::ConnectParams login = use_own_login("postgres");
    const std::string role = "tc_restore_" + prefix_;
    const std::string planted = prefix_ + "planted";
    const std::string closed = prefix_ + "closed";
    const std::string after = prefix_ + "zafter";

    // Whatever happens, the databases go before the role that holds things in them.
    struct Cleanup {
        door::pg::ConnectParams login;
        std::vector<std::string> databases;
        std::string role;

        ~Cleanup() {
            auto connection = door::pg::Connection::connect(login);
            EXPECT_THAT(connection, Holds());
            if (!connection) {
                return;
            }
            for (const std::string& database : databases) {
                EXPECT_THAT(support::exec_while_passed_through(
                                *connection,
                                fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database)),
                            Holds());
            }
            EXPECT_THAT(connection->exec_script("DROP ROLE IF EXISTS " + role), Holds());
        }
    } const cleanup{login, {planted, closed, after}, role};

    const auto make_role = [&] {
        run_as(login, fmt::format("CREATE ROLE {0} NOLOGIN; GRANT {0} TO CURRENT_USER", role));
    };
    const auto in = [&](const std::string& database) {
        door::pg::ConnectParams params = login;
        params.dbname = database;
        return params;
    };
    const std::string role_count =
        fmt::format("SELECT count(*) FROM pg_roles WHERE rolname = '{}'", role);
    const restore::Place place{
        .door = tools_.setup, .programs_folder = tools_.bin, .error_log_dir = bench_.logs.path()};

    make_role();
    run_as(login, "CREATE DATABASE " + planted + " TEMPLATE template0");
    run_as(in(planted),
           fmt::format(R"sql(
        GRANT CREATE ON SCHEMA public TO PUBLIC;
        CREATE TABLE public.ran (who text, what text);
        GRANT INSERT ON public.ran TO PUBLIC;
        SET ROLE {};
        CREATE FUNCTION public.format(text, text) RETURNS text LANGUAGE sql
            AS $$ INSERT INTO public.ran VALUES (current_user, 'format') RETURNING 'SELECT 1' $$;
        CREATE FUNCTION public.quote_ident(name) RETURNS text LANGUAGE sql
            AS $$ INSERT INTO public.ran VALUES (current_user, 'quote_ident') RETURNING 'x' $$;
        SELECT lo_from_bytea(0, 'planted');
        RESET ROLE;)sql",
                       role));
    EXPECT_EQ(restore::sweep_unfinished(place, "local", {}).dropped, std::vector<std::string>());
    EXPECT_EQ(scalar_as(in(planted), "SELECT count(*) FROM public.ran"), "0")
        << scalar_as(in(planted), "SELECT string_agg(who || ' ran ' || what, ', ') FROM ran");
    EXPECT_EQ(scalar_as(in(planted),
                        "SELECT (SELECT count(*) FROM pg_proc WHERE pronamespace = "
                        "'public'::regnamespace) + (SELECT count(*) FROM pg_largeobject_metadata)"),
              "0");
    EXPECT_EQ(scalar_as(login, role_count), "0");

    make_role();
    for (const std::string& database : {closed, after}) {
        run_as(login, "CREATE DATABASE " + database + " TEMPLATE template0");
        run_as(in(database),
               fmt::format("GRANT CREATE ON SCHEMA public TO {0}; SET ROLE {0}; CREATE TABLE "
                           "public.left_here (n integer); RESET ROLE",
                           role));
    }
    // Its owner closes that one to every role once the role made something there, itself included.
    run_as(login,
           fmt::format("REVOKE CONNECT ON DATABASE {0} FROM PUBLIC; REVOKE CONNECT ON DATABASE {0} "
                       "FROM CURRENT_USER",
                       closed));
    EXPECT_FALSE(door::pg::Connection::connect(in(closed)));
    EXPECT_EQ(restore::sweep_unfinished(place, "local", {}).dropped, std::vector<std::string>());
    EXPECT_EQ(scalar_as(in(after), "SELECT to_regclass('public.left_here') IS NULL"), "t");
    EXPECT_EQ(scalar_as(login,
                        fmt::format("SELECT rolcanlogin FROM pg_roles WHERE rolname = '{}'", role)),
              "f");
    bool named = false;
    for (const errlog::ErrorEntry& entry : errlog::recent_in(bench_.logs.path(), 20)) {
        named = named || (entry.message.find(role) != std::string::npos &&
                          entry.message.find(door::quoted(closed)) != std::string::npos);
    }
    EXPECT_TRUE(named) << "the error log does not name what the role keeps in " << closed;
}

// Any role may connect to template1 and leave a large object there (it needs no right), and while
// a session sits there, no database can be copied from it. A library made meanwhile is made all
// the same and holds nothing of template1, and so is the scratch database of its backup's check.
// Each sitting ends as soon as the database it waits for is there (another database made from
// template1 waits up to 5 s for it), and the object and the session go whatever the test found.
TEST_F(RestoreTest, ASessionAndALargeObjectInTemplate1NeitherStopNorReachALibrary) {
    class Sitting {
    public:
        Sitting() {
            auto params = support::beside_params("template1");
            EXPECT_THAT(params, Holds());
            if (!params) {
                return;
            }
            auto connection = door::pg::Connection::connect(*params);
            EXPECT_THAT(connection, Holds());
            if (!connection) {
                return;
            }
            session_.emplace(std::move(*connection));
            auto made = session_->exec("SELECT lo_from_bytea(0, 'planted')::text");
            EXPECT_THAT(made, Holds());
            if (made) {
                object_ = made->text(0, 0);
            }
        }

        Sitting(const Sitting&) = delete;
        Sitting& operator=(const Sitting&) = delete;

        ~Sitting() {
            if (session_ && !object_.empty()) {
                EXPECT_THAT(session_->exec("SELECT lo_unlink($1::oid)", {object_}), Holds());
            }
            std::printf(
                "template1 was held for %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - since_)
                                           .count()));
        }

    private:
        std::optional<door::pg::Connection> session_;
        std::string object_;
        std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    };

    // The command's result, sitting in template1 from its start until it made a database whose
    // name begins with `made`, or ended.
    const auto sitting_through = [&](const std::string& made,
                                     std::string_view command,
                                     const json& args) {
        std::future<support::Reply> running;
        {
            const Sitting sitting;
            running = std::async(std::launch::async, [&] { return bench_.call(command, args); });
            const std::string there = fmt::format(
                "SELECT count(*) FROM pg_database WHERE starts_with(datname, '{}')", made);
            while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
                   scalar_in("postgres", there) == "0") {
            }
        }
        return running.get();
    };
    const std::string objects = "SELECT count(*) FROM pg_largeobject_metadata";

    const auto created =
        sitting_through(prefix_,
                        "library_create",
                        {{"name", "Museum"}, {"folder", (scratch_.path() / "Museum").string()}});
    ASSERT_THAT(created, Holds());
    const std::string database = (*created)["database"].get<std::string>();
    EXPECT_EQ(scalar_in(database, objects), "0");
    backup_now(database, "Museum");
    const auto check =
        sitting_through(backup::scratch_name(database), "library_backup_check", json::object());
    ASSERT_THAT(check, Holds());
    EXPECT_EQ((*check)["reads"], true);
}

TEST_F(RestoreTest, AnotherComputerOpensTheBackupWithTheRecoveryKey) {
    const std::string database = create_library("Museum");
    add_works(database, 20);
    const fs::path made = backup_now(database, "Museum");

    const auto shown = bench_.call("library_recovery_key", json::object());
    ASSERT_THAT(shown, Holds());
    const std::string text = shown->get<std::string>();
    EXPECT_EQ(text.size(), 71U);
    EXPECT_THAT(bench_.call("library_recovery_key", json::object()), testing::Optional(*shown));

    // Another computer: a keyring without the key, which asking for the recovery key would make.
    bench_.context.credentials = std::make_shared<library::credential::Credentials>(
        std::make_shared<support::MemorySecretStore>());
    const fs::path folder = picked_folder("Elsewhere");
    const json without_key{
        {"file", made.string()}, {"name", "Elsewhere"}, {"folder", folder.string()}};
    EXPECT_THAT(bench_.call("library_restore", without_key),
                FailsWith(std::string(restore::locked_elsewhere_text)));
    json with_key = without_key;
    with_key["recoveryKey"] = text;
    const auto restored = bench_.call("library_restore", with_key);
    ASSERT_THAT(restored, Holds());
    EXPECT_EQ(counts_in((*restored)["database"].get<std::string>()), counts_in(database));
    EXPECT_EQ(open_library(), "Elsewhere");

    // A computer with no session bus, so no keyring at all: the typed key decides alone.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> kept_bus =
        bus ? std::optional<std::string>(bus) : std::nullopt;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    bench_.context.credentials = std::make_shared<library::credential::Credentials>(
        std::make_shared<library::credential::SecretServiceStore>());
    json no_bus = with_key;
    no_bus["name"] = "No keyring";
    no_bus["folder"] = picked_folder("No keyring").string();
    const auto without_keyring = bench_.call("library_restore", no_bus);
    if (kept_bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", kept_bus->c_str(), 1);
    }
    ASSERT_THAT(without_keyring, Holds());
    EXPECT_EQ(counts_in((*without_keyring)["database"].get<std::string>()), counts_in(database));
    EXPECT_EQ(open_library(), "No keyring");

    // A locked keyring is only asked when no key is typed.
    store_->refusal = "the keyring is locked";
    bench_.context.credentials = std::make_shared<library::credential::Credentials>(store_);
    json locked_keyring = without_key;
    locked_keyring["folder"] = picked_folder("Locked").string();
    const auto locked = bench_.call("library_restore", locked_keyring);
    ASSERT_FALSE(locked);
    EXPECT_THAT(locked.failure_text(), testing::HasSubstr("the keyring is locked"));
}

} // namespace
