/*
 * Checks the library engine from its naming rules up to the commands that drive it, mostly against
 * real PostgreSQL servers. EngineTest gives each test a temporary folder, engines with their own
 * registries, and helpers to create libraries and query their databases; LibraryCommandsTest hands
 * one engine to the command table and calls it by command name. Two further fixtures add sessions
 * that hold locks, to test how long an opening waits and whom it names. Tests mark a library with
 * a small table of their own and look for it after switches, moves and restarts. Databases live on
 * a server outside the temporary folder, so they have to be recorded and dropped at the end.
 */
#include "app/table.hpp"
#include "commands/app_state.hpp"
#include "commands/history_store.hpp"
#include "door/door.hpp"
#include "file_helpers.hpp"
#include "library/commands.hpp"
#include "library/credential.hpp"
#include "library/engine.hpp"
#include "library/layout.hpp"
#include "library/packed.hpp"
#include "library/registry.hpp"
#include "support/commands.hpp"
#include "support/database.hpp"
#include "support/memory_secret_store.hpp"
#include "support/planted.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using library::engine::LibraryEngine;
using library::engine::Opened;
using nlohmann::json;

// ---- rules that need no server ----

TEST(NewDatabaseName, SlugsAreMadeFromAsciiOnly) {
    support::TempFolder support;
    auto engine = LibraryEngine::with_prefix(support.path(), "trezzolane_", {});

    // A name is lowered, and each character outside ASCII letters and digits becomes one
    // underscore: in "Café Muséum" the é and the space give the two underscores after caf.
    // Underscores at the front go, so "ÉCOLE" gives cole. The slug ends after 24 characters, which
    // turns the long name into the_great_northern_regio. A name with nothing usable leaves an
    // empty slug between the prefix and the last underscore.
    const struct {
        std::string name;
        std::string stem;
    } cases[] = {
        {"Café Muséum 1900", "trezzolane_caf__mus_um_1900_"},
        {"The Great Northern Regional Museum of Art", "trezzolane_the_great_northern_regio_"},
        {"ÉCOLE", "trezzolane_cole_"},
        {"___", "trezzolane__"},
        {"a-b", "trezzolane_a_b_"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string made = engine->new_database_name(c.name);
        // The stem is followed by 8 random hex digits, which keep two libraries of the same name
        // apart.
        ASSERT_EQ(made.size(), c.stem.size() + 8);
        EXPECT_EQ(made.substr(0, c.stem.size()), c.stem);
        EXPECT_EQ(made.find_first_not_of("0123456789abcdef", c.stem.size()), std::string::npos);
        EXPECT_TRUE(door::name_ok(made));
    }
    EXPECT_NE(engine->new_database_name("Same"), engine->new_database_name("Same"));

    // With this prefix the result is the 6 characters of the prefix and 8 hex digits, 14 in all,
    // with no trace of the library's name.
    auto other = LibraryEngine::with_prefix(support.path(), "Other-", {});
    const std::string fallback = other->new_database_name("x");
    EXPECT_EQ(fallback.substr(0, 6), "Other-");
    EXPECT_EQ(fallback.size(), 14u);
    // Engines are numbered in the order they are made, one after the other.
    EXPECT_EQ(other->engine_number(), engine->engine_number() + 1);
}

TEST(CreationChecks, LabelsAndSendingRules) {
    // An absent label counts as 'test', and case matters. The label 'working' has a refusal of its
    // own, apart from the one for unknown labels.
    const struct {
        std::optional<std::string> label;
        std::string expected; // the label kept, or the refusal
        bool ok;
    } labels[] = {
        {std::nullopt, "test", true},
        {"test", "test", true},
        {"sample", "sample", true},
        {"Sample", "a library's label is 'test' or 'sample', not \"Sample\"", false},
        {"working",
         "no code path writes the label 'working'; it is the building session's word alone",
         false},
    };

    for (const auto& c : labels) {
        SCOPED_TRACE(c.label.value_or("(absent)"));
        auto checked = library::engine::check_label(c.label);
        ASSERT_EQ(checked.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *checked : checked.failure_text(), c.expected);
    }
    EXPECT_EQ(*library::engine::check_sends(std::nullopt), std::nullopt);
    EXPECT_EQ(*library::engine::check_sends("never"), std::optional<std::string>("never"));
    EXPECT_EQ(library::engine::check_sends("Never").failure_text(),
              "sends must be \"never\" or absent, not \"Never\"");
}

TEST(LibraryList, KeysComeInDeclaredOrderAndInfoOfMissingFileHasNoTime) {
    const library::engine::LibraryList list{
        .current = std::nullopt,
        .libraries = {library::engine::info_of({.id = "i",
                                                .name = "n",
                                                .label = "test",
                                                .database = "d",
                                                .folder = "/nowhere/at/all",
                                                .sends = std::nullopt})}};
    // The text is compared exactly, so the order of keys is part of the check. An absent sends is
    // left out of the object, while an absent current is written as null. created_at is empty
    // because there is no library file to take it from.
    EXPECT_EQ(
        library::engine::to_json(list).dump(),
        R"({"current":null,"libraries":[{"id":"i","name":"n","label":"test","database":"d","folder":"/nowhere/at/all","created_at":""}]})");
}

// ---- against real servers ----

// The level check, the scripts and the level record on databases in every starting state.
TEST(Layout, LevelsBeforeAndAfterAnUpgrade) {
    // setup puts the database into its starting state, and an empty refusal means the upgrade must
    // succeed. A row of level 1 stays and a row of level 2 joins it, giving "1 old;2 0.1.0". A row
    // of level 3 is above this program's level 2, so the upgrade is refused and the row stays
    // alone.
    const struct {
        std::string setup;
        std::optional<std::string> refusal;
        std::string levels_after;
    } cases[] = {
        {"", std::nullopt, "2 0.1.0"},
        {"CREATE TABLE collection_library_level (level int PRIMARY KEY, written_by text NOT NULL, "
         "written_at timestamptz NOT NULL DEFAULT now())",
         std::nullopt,
         "2 0.1.0"},
        {"CREATE TABLE collection_library_level (level int PRIMARY KEY, written_by text NOT NULL, "
         "written_at timestamptz NOT NULL DEFAULT now()); INSERT INTO collection_library_level "
         "VALUES (1, 'old')",
         std::nullopt,
         "1 old;2 0.1.0"},
        {"CREATE TABLE collection_library_level (level int PRIMARY KEY, written_by text NOT NULL, "
         "written_at timestamptz NOT NULL DEFAULT now()); INSERT INTO collection_library_level "
         "VALUES (3, 'new')",
         library::layout::newer_version_text,
         "3 new"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        auto database = support::FreshDatabase::create_beside();
        ASSERT_TRUE(database) << database.failure_text();
        auto connection = database->connect();
        ASSERT_TRUE(connection) << connection.failure_text();
        if (!c.setup.empty()) {
            ASSERT_TRUE(connection->exec_script(c.setup));
        }
        const door::Pool pool(database->params());
        auto upgraded = library::layout::upgrade(pool, "0.1.0");
        // Success is turned into an empty optional and failure into its text, so one comparison
        // covers both kinds of case.
        EXPECT_EQ(upgraded ? std::nullopt : std::optional(upgraded.failure_text()), c.refusal);
        auto levels = connection->exec("SELECT string_agg(level || ' ' || written_by, ';' ORDER BY "
                                       "level) FROM collection_library_level");
        ASSERT_TRUE(levels) << levels.failure_text();
        EXPECT_EQ(levels->text(0, 0), c.levels_after);
        // to_regclass gives NULL for a table that does not exist. The works table therefore tells
        // whether the scripts ran, which they must not do in the refused case.
        auto scripts_ran = connection->exec("SELECT to_regclass('public.art_works') IS NOT NULL");
        ASSERT_TRUE(scripts_ran);
        EXPECT_EQ(scripts_ran->text(0, 0), c.refusal ? "f" : "t");
    }
}

// A library saved before the audit list and the workspace's staged changes came with the scripts
// (an earlier facts script is recorded) gets them at its next open, and its works stay.
TEST(Layout, AnOlderLibraryGetsTheLaterTablesAtItsNextOpen) {
    auto database = support::FreshDatabase::create_beside();
    ASSERT_TRUE(database) << database.failure_text();
    auto connection = database->connect();
    ASSERT_TRUE(connection) << connection.failure_text();
    const door::Pool pool(database->params());
    ASSERT_TRUE(library::layout::upgrade(pool, "0.1.0"));
    // This turns a current library into an older one: the later tables go, and the recorded facts
    // step gets another name, so that the next upgrade no longer finds it as done. The work is
    // inserted in one transaction with the writer setting and the advisory lock, because both last
    // just until COMMIT (the true in set_config makes the setting local to the transaction).
    ASSERT_TRUE(connection->exec_script(
        "DROP TABLE collection_app_audit, trezzolane_workspace.staged_changes, "
        "trezzolane_workspace.snapshots; "
        "UPDATE layout_steps SET step = 'facts.sql earlier' WHERE step LIKE 'facts.sql %'; "
        "BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
        "pg_advisory_xact_lock(7106060); "
        "INSERT INTO art_works (id, title) VALUES ('11111111-1111-4111-8111-111111111111', "
        "'Kept'); COMMIT;"));

    auto upgraded = library::layout::upgrade(pool, "0.1.0");
    ASSERT_TRUE(upgraded) << upgraded.failure_text();
    auto present =
        connection->exec("SELECT to_regclass('public.collection_app_audit') IS NOT NULL, "
                         "to_regclass('trezzolane_workspace.staged_changes') IS NOT NULL, "
                         "to_regclass('trezzolane_workspace.snapshots') IS NOT NULL, "
                         "to_regclass('public.idx_collection_app_audit_occurred') IS NOT NULL, "
                         "to_regclass('trezzolane_workspace.idx_staged_open') IS NOT NULL, "
                         "(SELECT string_agg(title, ',') FROM art_works)");
    ASSERT_TRUE(present) << present.failure_text();
    // The first five columns say whether a table or an index exists, so the indexes are checked
    // along with the tables they belong to. The sixth holds the titles of the works.
    for (int column = 0; column < 5; ++column) {
        EXPECT_EQ(present->text(0, column), "t") << column;
    }
    EXPECT_EQ(present->text(0, 5), "Kept");
}

// One application-support folder with its engine, for the beside server or a private cluster. Every
// database the engine made on the beside server is dropped at the end.
class EngineTest : public testing::Test {
protected:
    // admin_ describes the login to the test server. Tests copy it and change the database or the
    // role when they need a connection outside the engine.
    void SetUp() override {
        auto admin = support::beside_params();
        ASSERT_TRUE(admin) << admin.failure_text();
        admin_ = *admin;
        // The "local" target names no role and no password, as a museum's own server would arrange
        // for its user; the test server's role comes the same way libpq takes it from the user's
        // setup.
        support::sign_in_through_environment(admin_.user, admin_.password);
        engine_ = make_engine(support_dir());
    }

    // Engines are closed first so that they let go of their pools and servers. WITH (FORCE) then
    // ends whatever sessions are left, since PostgreSQL refuses to drop a database that is in use.
    // The names are read from the registries, so this has to happen while the temporary folder
    // still exists.
    void TearDown() override {
        for (auto& engine : engines_) {
            engine->close();
        }
        auto connection = door::pg::Connection::connect(admin_);
        ASSERT_TRUE(connection) << connection.failure_text();
        for (const std::string& database : made_databases()) {
            auto dropped =
                connection->exec_script("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
            EXPECT_TRUE(dropped) << dropped.failure_text();
        }
    }

    // Each number is a separate support folder with its own settings and registry, so an engine in
    // s1 acts as another installation that knows nothing of the libraries in s0.
    fs::path support_dir(int n = 0) const { return folder_.path() / ("s" + std::to_string(n)); }

    // The engine belongs to engines_, and the caller gets a plain pointer. It stays valid when the
    // vector grows, because the vector moves the owning pointers and not the engines. The support
    // folder is remembered too, so that TearDown finds the databases in its registry.
    LibraryEngine* make_engine(const fs::path& support,
                               std::optional<std::string> stamp = std::nullopt) {
        library::engine::Surroundings surroundings{
            .door = door::Setup{.real_app_support_dir = folder_.path() / "r",
                                .environment = {{"PATH", "/usr/bin:/bin"},
                                                {"HOME", folder_.path().string()}},
                                .app_password =
                                    [this] {
                                        // The password comes from the fixture's own credentials
                                        // over a store in memory, so the tests do not touch the
                                        // user's keyring.
                                        return credentials_.app_password();
                                    }},
            .share_folder = folder_.path() / "share",
            .probe_port = library::settings::local_server_port,
            .error_log_dir = folder_.path() / "logs",
            .build_stamp = std::move(stamp),
            .opening_wait = opening_wait_};
        engines_.push_back(
            LibraryEngine::with_prefix(support, "trezzolane_", std::move(surroundings)));
        supports_.insert(support);
        return engines_.back().get();
    }

    // Saves default settings with just the mode changed. Call it before the engine creates or
    // opens anything in that folder: "beside" uses a server that already runs, "packed" one kept
    // in the library's folder.
    void use_mode(const fs::path& support, const std::string& mode) {
        library::registry::Settings settings;
        settings.database.mode = mode;
        ASSERT_TRUE(library::registry::save_settings(support, settings));
    }

    // Two sources are joined here: the registries, and extra_databases_ for those that fillers
    // were given, since a create that fails leaves no entry in a registry. The set removes names
    // found twice, and a support folder whose registry cannot be read is passed over.
    std::set<std::string> made_databases() const {
        std::set<std::string> names;
        for (const fs::path& support : supports_) {
            if (auto registry = library::registry::load_registry(support)) {
                for (const auto& entry : registry->libraries) {
                    names.insert(entry.database);
                }
            }
        }
        names.insert(extra_databases_.begin(), extra_databases_.end());
        return names;
    }

    // A failure is recorded without ending the test, and the caller then gets an empty Opened
    // whose pool must not be used. A test that creates a library to go on with relies on the
    // creation having worked.
    Opened create(LibraryEngine& engine, const std::string& name, const fs::path& folder) {
        auto made = engine.create_filled(name, folder, std::nullopt, std::nullopt);
        EXPECT_TRUE(made) << made.failure_text();
        return made ? std::move(*made) : Opened{};
    }

    // Gives the first column of the first row as text, so a boolean reads "t" or "f". An empty
    // string stands for a failed query as well as for no rows, but the failure has then been
    // recorded.
    static std::string scalar(door::Pool& pool, const std::string& sql) {
        auto lease = pool.get();
        EXPECT_TRUE(lease) << lease.failure_text();
        if (!lease) {
            return {};
        }
        auto rows = (*lease)->exec(sql);
        EXPECT_TRUE(rows) << sql << ": " << rows.failure_text();
        return rows && rows->row_count() > 0 ? std::string(rows->text(0, 0)) : std::string();
    }

    // The assertions here end this helper and not the test that called it, so a caller goes on
    // after a failed script, with the failure recorded.
    static void run(door::Pool& pool, const std::string& sql) {
        auto lease = pool.get();
        ASSERT_TRUE(lease) << lease.failure_text();
        auto done = (*lease)->exec_script(sql);
        ASSERT_TRUE(done) << sql << ": " << done.failure_text();
    }

    // A filler that runs `sql` in the new database (dropped at the end like the others).
    library::engine::Filler filler_running(std::string sql) {
        return [this, sql](std::string_view target,
                           std::string_view database) -> common::Result<void> {
            // The name is noted before anything can fail, because this database already exists and
            // might never reach a registry.
            extra_databases_.emplace_back(database);
            auto pool = door::open_for(engine_->surroundings().door, target, database);
            TC_TRY(pool);
            run(*pool, sql);
            return common::ok();
        };
    }

    library::registry::Registry registry(int n = 0) const {
        auto read = library::registry::load_registry(support_dir(n));
        EXPECT_TRUE(read) << read.failure_text();
        return read ? *read : library::registry::Registry{};
    }

    // Members are destroyed in reverse order. The folder is declared first, so it outlives the
    // engines that keep files in it, and the credentials outlive the engines whose password
    // callback reads them.
    support::TempFolder folder_;
    door::pg::ConnectParams admin_;
    std::shared_ptr<support::MemorySecretStore> store_ =
        std::make_shared<support::MemorySecretStore>();
    library::credential::Credentials credentials_{store_};
    std::vector<std::unique_ptr<LibraryEngine>> engines_;
    std::set<fs::path> supports_;
    std::vector<std::string> extra_databases_;
    // make_engine copies this value into the engine it builds, so a fixture that wants a shorter
    // wait has to set it before this class's SetUp runs.
    std::chrono::milliseconds opening_wait_ = library::layout::opening_wait_limit;
    LibraryEngine* engine_ = nullptr;
    std::unique_ptr<library::engine::SharedEngine> shared_;
};

TEST_F(EngineTest, BesideCreateSwitchCloseAndReopenKeepEachLibrarysData) {
    use_mode(support_dir(), "beside");
    const fs::path folder_a = folder_.path() / "libs" / "a";
    const Opened a = create(*engine_, "Museum A", folder_a);
    ASSERT_TRUE(a.pool);
    EXPECT_EQ(a.target, "local");
    EXPECT_EQ(a.cluster, std::nullopt);
    // The library folder and what it holds are the curator's alone.
    EXPECT_EQ(fs::status(folder_a).permissions(), fs::perms::owner_all);
    for (const char* sub : {"thumbs", "releases", "exports"}) {
        EXPECT_TRUE(fs::is_directory(folder_a / sub)) << sub;
        EXPECT_EQ(fs::status(folder_a / sub).permissions(), fs::perms::owner_all) << sub;
    }
    // On a server that runs beside the program the library folder holds no server data, so there
    // is no postgres folder, unlike in a packed library.
    EXPECT_FALSE(fs::exists(folder_a / "postgres"));
    auto file = library::registry::load_library_file(folder_a);
    ASSERT_TRUE(file) << file.failure_text();
    EXPECT_EQ(file->label, "test");
    EXPECT_EQ(file->sends, std::nullopt);
    EXPECT_EQ(a.info,
              (library::LibraryInfo{.id = file->id,
                                    .name = "Museum A",
                                    .label = "test",
                                    .database = file->database,
                                    .folder = folder_a.string(),
                                    .created_at = file->created_at}));
    EXPECT_EQ(registry().current, std::optional(a.info.id));
    EXPECT_EQ(
        scalar(*a.pool,
               "SELECT string_agg(level || ' ' || written_by, ';') FROM collection_library_level"),
        "2 0.1.0");
    EXPECT_EQ(scalar(*a.pool, "SELECT to_regclass('public.art_works') IS NOT NULL"), "t");
    // The table note marks this database. After a switch, reading A or B from it proves that the
    // pool leads to the library that was asked for.
    run(*a.pool, "CREATE TABLE note (t text); INSERT INTO note VALUES ('A')");
    // Kept to compare later: a reopening by the same build must leave the level record as it is,
    // down to its time.
    const std::string written_at =
        scalar(*a.pool, "SELECT written_at FROM collection_library_level");

    const Opened b = create(*engine_, "Museum B", folder_.path() / "libs" / "b");
    run(*b.pool, "CREATE TABLE note (t text); INSERT INTO note VALUES ('B')");
    // Creating a library also opens it, so B is now the open one although nothing called open.
    EXPECT_EQ(engine_->open_library()->id, b.info.id);
    EXPECT_EQ(engine_->open_folders().folder_for(b.info.database), folder_.path() / "libs" / "b");

    auto again_a = engine_->open(a.info.id);
    ASSERT_TRUE(again_a) << again_a.failure_text();
    EXPECT_EQ(scalar(*again_a->pool, "SELECT t FROM note"), "A");
    EXPECT_EQ(scalar(*again_a->pool, "SELECT written_at FROM collection_library_level"),
              written_at);
    EXPECT_EQ(registry().current, std::optional(a.info.id));

    // Closing also empties the table that leads from a database name to its folder, so no files
    // are found through a library that is closed.
    engine_->close();
    EXPECT_EQ(engine_->open_library(), std::nullopt);
    EXPECT_EQ(engine_->open_folders().folder_for(a.info.database), std::nullopt);
    auto again_b = engine_->open(b.info.id);
    ASSERT_TRUE(again_b) << again_b.failure_text();
    EXPECT_EQ(scalar(*again_b->pool, "SELECT t FROM note"), "B");

    auto list = engine_->list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->libraries.size(), 2u);
    EXPECT_EQ(list->current, std::optional(b.info.id));
    // An unknown id fails before anything is switched, and the registry still names B as current.
    EXPECT_EQ(engine_->open("nope").failure_text(), "no library with id nope is in the registry");
    EXPECT_EQ(registry().current, std::optional(b.info.id));

    // Another build records itself; the same build changes nothing.
    LibraryEngine* stamped = make_engine(support_dir(), "1a2b3c");
    auto by_other_build = stamped->open(a.info.id);
    ASSERT_TRUE(by_other_build) << by_other_build.failure_text();
    // The build's stamp stands in brackets after the version. The query shows one row because the
    // record of level 2 is rewritten and not joined by a second one.
    EXPECT_EQ(scalar(*by_other_build->pool, "SELECT written_by FROM collection_library_level"),
              "0.1.0 (1a2b3c)");
    EXPECT_NE(scalar(*by_other_build->pool, "SELECT written_at FROM collection_library_level"),
              written_at);
    stamped->close();
}

TEST_F(EngineTest, NewerLevelIsRefusedWithNoScriptRunAndTheSwitchGoesBack) {
    use_mode(support_dir(), "beside");
    const Opened a = create(*engine_, "A", folder_.path() / "a");
    const Opened b = create(*engine_, "B", folder_.path() / "b");
    // A changed function body shows whether the scripts ran again: they would put it back.
    run(*b.pool, R"sql(
INSERT INTO collection_library_level (level, written_by) VALUES (3, '0.2.0');
CREATE OR REPLACE FUNCTION trezzolane_require_writer() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$;
)sql");
    // A is opened first so that there is a library to go back to when the opening of B is refused.
    ASSERT_TRUE(engine_->open(a.info.id));

    auto refused = engine_->open(b.info.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(), library::layout::newer_version_text);
    EXPECT_EQ(registry().current, std::optional(a.info.id));
    ASSERT_TRUE(engine_->open_library());
    EXPECT_EQ(engine_->open_library()->id, a.info.id);
    // The pool that came with B's creation still reaches its database although B is not open,
    // which lets the test look inside it. The altered function body is still there, so no script
    // put the original back.
    EXPECT_EQ(
        scalar(*b.pool, "SELECT prosrc FROM pg_proc WHERE proname = 'trezzolane_require_writer'"),
        "BEGIN RETURN NULL; END");
    EXPECT_EQ(scalar(*b.pool,
                     "SELECT string_agg(level || ' ' || written_by, ';' ORDER BY level) FROM "
                     "collection_library_level"),
              "2 0.1.0;3 0.2.0");

    // A database filled at a newer level is refused before anything about it is recorded.
    const auto before = registry();
    // The filler makes the new database look like one from a later program, with a level of 3. The
    // check comes after the filling and before library.json and the registry are written, so both
    // are untouched.
    auto filled = engine_->create_filled(
        "C",
        folder_.path() / "c",
        std::nullopt,
        std::nullopt,
        filler_running(
            "CREATE TABLE collection_library_level (level int PRIMARY KEY, written_by text "
            "NOT NULL); INSERT INTO collection_library_level VALUES (3, 'x')"));
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.failure_text(), library::layout::newer_version_text);
    EXPECT_EQ(registry(), before);
    EXPECT_FALSE(fs::exists(folder_.path() / "c" / "library.json"));
    // A was open before, but a create that fails does not go back to it, whereas a failed open
    // returns to the earlier library.
    EXPECT_EQ(engine_->open_library(), std::nullopt);
}

TEST_F(EngineTest, AFailedCreateLeavesNoLibraryRegistered) {
    use_mode(support_dir(), "beside");
    const Opened a = create(*engine_, "A", folder_.path() / "a");
    const auto before = registry();

    const fs::path folder = folder_.path() / "half";
    // This filler fails by itself. The folder and its subfolders were made before the filling and
    // stay, while library.json and the registry entry come after it and are missing.
    auto failed = engine_->create_filled(
        "Half",
        folder,
        "sample",
        "never",
        [&](std::string_view, std::string_view database) -> common::Result<void> {
            extra_databases_.emplace_back(database);
            return common::fail("the backup could not be read");
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.failure_text(), "the backup could not be read");
    EXPECT_EQ(registry(), before);
    EXPECT_FALSE(fs::exists(folder / "library.json"));
    EXPECT_TRUE(fs::is_directory(folder / "exports"));
    EXPECT_EQ(engine_->open_library(), std::nullopt);

    // An open that fails after the registry was written puts the registry back.
    auto broken =
        engine_->create_filled("Broken",
                               folder_.path() / "broken",
                               std::nullopt,
                               std::nullopt,
                               // archive.sql cannot make its table over a view of that name.
                               filler_running("CREATE VIEW archive_events AS SELECT 1 AS id"));
    ASSERT_FALSE(broken);
    // rfind with position 0 looks at the start of the text alone, so this asks whether the failure
    // begins with the script's name. The rest is the server's wording and is not pinned down.
    EXPECT_EQ(broken.failure_text().rfind("applying archive.sql: ", 0), 0u)
        << broken.failure_text();
    EXPECT_EQ(registry(), before);
    EXPECT_TRUE(fs::exists(folder_.path() / "broken" / "library.json"));

    // A folder that already holds a library is refused, and the registry stays as it was, so A's
    // entry is not disturbed.
    auto over = engine_->create_filled("Again", folder_.path() / "a", std::nullopt, std::nullopt);
    EXPECT_EQ(over.failure_text(),
              "a library already lives in " + (folder_.path() / "a").string() +
                  " — open it or add it, do not create over it");
    EXPECT_EQ(registry(), before);
    EXPECT_EQ(
        engine_->create_filled("x", folder_.path() / "l", "working", std::nullopt).failure_text(),
        "no code path writes the label 'working'; it is the building session's word alone");
}

TEST_F(EngineTest, AddingAnExistingFolderRegistersItAndGuardsForeignDatabases) {
    use_mode(support_dir(), "beside");
    const fs::path folder = folder_.path() / "a";
    const Opened a = create(*engine_, "A", folder);
    run(*a.pool, "CREATE TABLE note (t text); INSERT INTO note VALUES ('A')");
    engine_->close();

    // The second engine has a support folder of its own and so an empty registry. It learns about
    // the library from the folder's library.json alone, while the data stays in the same database
    // on the shared server.
    LibraryEngine* second = make_engine(support_dir(1));
    use_mode(support_dir(1), "beside");
    auto added = second->add_existing(folder);
    ASSERT_TRUE(added) << added.failure_text();
    EXPECT_EQ(added->info.id, a.info.id);
    EXPECT_EQ(scalar(*added->pool, "SELECT t FROM note"), "A");
    EXPECT_EQ(registry(1).current, std::optional(a.info.id));
    ASSERT_EQ(registry(1).libraries.size(), 1u);
    // Added again from a copy at another folder, the one entry follows the new folder.
    fs::create_directories(folder_.path() / "copy");
    // Copying library.json is enough to make a second folder for the same library. The entry is
    // found by the library's id, so its folder is changed and no second entry appears.
    fs::copy(
        folder / "library.json", folder_.path() / "copy" / "library.json", fs::copy_options::none);
    ASSERT_TRUE(second->add_existing(folder_.path() / "copy"));
    ASSERT_EQ(registry(1).libraries.size(), 1u);
    EXPECT_EQ(registry(1).libraries[0].folder, (folder_.path() / "copy").string());

    // A database the program did not make keeps its data and gets none of the program's schema.
    auto foreign = support::FreshDatabase::create_beside();
    ASSERT_TRUE(foreign) << foreign.failure_text();
    {
        auto connection = foreign->connect();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->exec_script("CREATE TABLE museum_objects (id int)"));
    }
    const auto before = registry(1);
    const fs::path foreign_folder = folder_.path() / "foreign";
    // A library file written by hand points at a database that holds someone else's table. The
    // name in the file is acceptable, so it is the look inside the database that leads to the
    // refusal.
    library_test::write_text(foreign_folder / "library.json",
                             json{{"format", "trezzolane.library/1"},
                                  {"id", "f-1"},
                                  {"name", "F"},
                                  {"label", "test"},
                                  {"database", foreign->name()},
                                  {"created_at", "2026-01-01T00:00:00+00:00"}}
                                 .dump());
    auto refused = second->add_existing(foreign_folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(),
              "the library's database \"" + foreign->name() +
                  "\" holds data that Trezzolane Collection did not make, so the library "
                  "was not opened and nothing in the database was changed");
    EXPECT_EQ(registry(1), before);
    {
        // A new connection checks the database itself: neither the level table nor the works table
        // may have been made before the refusal.
        auto connection = foreign->connect();
        ASSERT_TRUE(connection);
        auto level =
            connection->exec("SELECT to_regclass('public.collection_library_level') IS NULL AND "
                             "to_regclass('public.art_works') IS NULL");
        ASSERT_TRUE(level);
        EXPECT_EQ(level->text(0, 0), "t");
    }

    // An upper-case letter, a hyphen and an empty name are each refused by the rule for names. The
    // one folder is used again for all three, with its library.json written anew.
    const struct {
        std::string database;
        std::string expected;
    } names[] = {{"Upper", "\"Upper\""}, {"with-hyphen", "\"with-hyphen\""}, {"", "\"\""}};

    for (const auto& c : names) {
        SCOPED_TRACE(c.database);
        const fs::path bad = folder_.path() / "bad";
        library_test::write_text(bad / "library.json",
                                 json{{"format", "trezzolane.library/1"},
                                      {"id", "b"},
                                      {"name", "B"},
                                      {"label", "test"},
                                      {"database", c.database},
                                      {"created_at", "2026-01-01T00:00:00+00:00"}}
                                     .dump());
        EXPECT_EQ(second->add_existing(bad).failure_text(),
                  "the library's database name " + c.expected +
                      " is not a database NAME the door accepts");
    }
    EXPECT_EQ(second->add_existing(folder_.path() / "empty").failure_text(),
              "no library.json in " + (folder_.path() / "empty").string());
    EXPECT_EQ(registry(1), before);
}

TEST_F(EngineTest, MovingWithinOneDiskKeepsTheLibraryWorking) {
    use_mode(support_dir(), "beside");
    const fs::path folder = folder_.path() / "a";
    const Opened a = create(*engine_, "A", folder);
    run(*a.pool, "CREATE TABLE note (t text); INSERT INTO note VALUES ('A')");

    const fs::path hidden_only = folder_.path() / "hidden";
    // A hidden file is enough to make the target count as not empty.
    library_test::write_text(hidden_only / ".keep", "");
    EXPECT_EQ(engine_->move_library(a.info.id, hidden_only).failure_text(),
              hidden_only.string() +
                  " is not empty; a library is moved onto an empty folder or none");
    // The target is checked before the library is closed, so a refused move leaves it open.
    EXPECT_TRUE(engine_->open_library());

    // The parent folder "moved" does not exist yet, so the move has to make it first.
    const fs::path target = folder_.path() / "moved" / "here";
    auto moved = engine_->move_library(a.info.id, target);
    ASSERT_TRUE(moved) << moved.failure_text();
    EXPECT_EQ(moved->folder, target.string());
    // A move closes the library and does not open it again. The caller does that with open, which
    // then finds the new folder in the registry.
    EXPECT_EQ(engine_->open_library(), std::nullopt);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(registry().libraries.at(0).folder, target.string());

    auto reopened = engine_->open(a.info.id);
    ASSERT_TRUE(reopened) << reopened.failure_text();
    EXPECT_EQ(scalar(*reopened->pool, "SELECT t FROM note"), "A");
    EXPECT_EQ(engine_->open_folders().folder_for(a.info.database), target);
    // No folder can be made under /proc, so the move itself fails there. find giving 0 means that
    // the text begins with these words, whatever reason the system adds.
    EXPECT_EQ(engine_->move_library(a.info.id, "/proc/tc-nowhere")
                  .failure_text()
                  .find("moving the library from "),
              0u);
    EXPECT_EQ(engine_->move_library("nope", target).failure_text(),
              "no library with id nope is in the registry");
}

// ---- the commands ----

class LibraryCommandsTest : public EngineTest {
protected:
    // The engine made by the base class is replaced by a new one that is moved into shared_. Tests
    // of this fixture reach the engine through shared_ and the commands, not through engine_,
    // whose engine is destroyed here. engines_ is emptied after the move because it would
    // otherwise hold a null pointer, which the base class's TearDown would follow.
    void SetUp() override {
        EngineTest::SetUp();
        use_mode(support_dir(), "beside");
        engines_.clear();
        supports_.clear();
        make_engine(support_dir());
        shared_ = std::make_unique<library::engine::SharedEngine>(std::move(engines_.back()));
        engines_.clear();
        supports_.insert(support_dir());
        auto table = app::table::build();
        ASSERT_TRUE(table) << table.failure_text();
        table_.emplace(std::move(*table));
    }

    // The shared engine is no longer in engines_, so the base class would not close it. It is
    // closed here first, before the databases are dropped.
    void TearDown() override {
        shared_->lock()->close();
        EngineTest::TearDown();
    }

    // Each call builds a new context over the same state, history and engine, as separate requests
    // to one running program would. Tests call it from several threads at once.
    common::Result<json> call(std::string_view name, const json& args) {
        const commands::Context context{
            .state = state_,
            .history = history_,
            .error_log_dir = folder_.path() / "logs",
            .libraries = shared_.get(),
            .adopt_open_library = {},
            .follow_picture_scope =
                [this](const library::registry::PictureSettings* next,
                       const std::function<void()>& change) {
                    // Commands may run in several threads, and the lock keeps the reading before,
                    // the change and the reading after together as one entry. The change is run in
                    // here, so settings.json differs between before and after exactly when the
                    // command wrote something else to it.
                    const std::lock_guard hold(scope_mutex_);
                    const fs::path file = support_dir() / "settings.json";
                    Follow follow{.next = next != nullptr ? std::optional(*next) : std::nullopt,
                                  .before = fs::exists(file) ? library_test::read_text(file) : "",
                                  .after = ""};
                    if (change) {
                        change();
                    }
                    follow.after = fs::exists(file) ? library_test::read_text(file) : "";
                    follows_.push_back(std::move(follow));
                },
            // The program's own capture would take the test server's PGUSER and PGPASSWORD out of
            // the process, where the "local" target reads them.
            .environment = common::Environment(
                {{"PATH", "/usr/bin:/bin"}, {"HOME", folder_.path().string()}})};
        return support::call(*table_, name, args, context);
    }

    // Two libraries made through the command table, A and then B (which is then open); their
    // answers.
    std::pair<json, json> create_a_and_b() {
        // If a creation fails, its place is taken by an empty object and the failure is recorded.
        // Callers check HasFailure() before they read an id from the answers.
        json made[2];
        for (int i = 0; i < 2; ++i) {
            const std::string name = i == 0 ? "A" : "B";
            auto answer = call("library_create",
                               json{{"name", name}, {"folder", (folder_.path() / name).string()}});
            EXPECT_TRUE(answer) << answer.failure_text();
            made[i] = answer ? *answer : json::object();
        }
        return {made[0], made[1]};
    }

    // Opens the library with `id` while the list of libraries is read, once `until_waiting` has
    // seen the opening wait; the list must answer before the opening ends. Gives the opening's
    // result.
    common::Result<json> open_while_listing(
        const std::string& id,
        const std::function<void(std::future<common::Result<json>>&)>& until_waiting) {
        // The opening runs in another thread so that this one can list the libraries in the
        // meantime.
        auto opening = std::async(std::launch::async, [&] {
            return call("library_open", json{{"id", id}});
        });
        until_waiting(opening);
        auto listed = call("library_list", json::object());
        EXPECT_TRUE(listed) << listed.failure_text();
        if (listed) {
            EXPECT_EQ((*listed)["libraries"].size(), 1U);
        }
        // A wait of zero seconds just asks whether the opening is over. It has to be still running
        // here, or the test would not show that the list answers during an opening. The test
        // before this call therefore needs something that holds the opening up.
        EXPECT_NE(opening.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the list waited for the opening";
        return opening.get();
    }

    commands::AppState state_{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history_{folder_.path() / "logs"};
    std::optional<commands::CommandTable> table_;

    // Each time the commands asked the page's pictures to follow the settings: the pictures section
    // about to be written, and settings.json before and after the change run inside.
    struct Follow {
        // Empty when the pictures were followed without a change of settings, as after opening a
        // library.
        std::optional<library::registry::PictureSettings> next;
        std::string before;
        std::string after;
    };

    std::mutex scope_mutex_;
    std::vector<Follow> follows_;
};

TEST_F(LibraryCommandsTest, CreateStatusOpenAndMoveThroughTheCommandTable) {
    EXPECT_EQ(call("library_status", json::object()).failure_text(), "no library is open");
    auto listed = call("library_list", json::object());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->dump(), R"({"current":null,"libraries":[]})");

    const fs::path folder = folder_.path() / "a";
    auto created = call("library_create",
                        json{{"name", "A"}, {"folder", folder.string()}, {"sends", "never"}});
    ASSERT_TRUE(created) << created.failure_text();
    EXPECT_EQ((*created)["folder"], folder.string());
    // The opened library's pictures are followed, with no settings written on the way.
    ASSERT_EQ(follows_.size(), 1U);
    EXPECT_FALSE(follows_[0].next);
    EXPECT_EQ(follows_[0].before, follows_[0].after);
    ASSERT_TRUE(state_.library().library);
    EXPECT_EQ(state_.library().library->id, (*created)["id"]);
    EXPECT_EQ(library::registry::load_library_file(folder)->sends,
              std::optional<std::string>("never"));

    // The status must count files below the library folder. This one brings 1000 bytes, and
    // library.json and whatever else is there bring more, hence a size above 1000.
    library_test::write_text(folder / "thumbs" / "one.jpg", std::string(1000, 'x'));
    std::error_code ignored;
    fs::create_symlink("/etc/passwd", folder / "link", ignored);
    auto status = call("library_status", json::object());
    ASSERT_TRUE(status) << status.failure_text();
    EXPECT_EQ((*status)["works"], 0);
    EXPECT_EQ((*status)["database_mode"], "beside");
    EXPECT_EQ((*status)["info"]["id"], (*created)["id"]);
    const std::int64_t size = (*status)["size_on_disk_bytes"];
    EXPECT_GT(size, 1000);

    // The comparison further down is between pointers, so a failed opening must leave the very
    // same object served, not an equal one made again.
    const auto before = state_.library().library;
    EXPECT_EQ(call("library_open", json{{"id", "nope"}}).failure_text(),
              "no library with id nope is in the registry");
    EXPECT_EQ(state_.library().library, before);

    auto second =
        call("library_create", json{{"name", "B"}, {"folder", (folder_.path() / "b").string()}});
    ASSERT_TRUE(second) << second.failure_text();
    auto opened = call("library_open", json{{"id", (*created)["id"]}});
    ASSERT_TRUE(opened) << opened.failure_text();
    EXPECT_EQ(state_.library().library->id, (*created)["id"]);

    // The library behind B's entry is gone: the switch fails, and A, open before, stays open in the
    // engine, in what the commands serve and as the registry's current library.
    {
        // The database is dropped behind the engine's back, over the test's own connection. B's
        // registry entry and folder remain, so the failure comes when the engine tries to connect.
        auto connection = door::pg::Connection::connect(admin_);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->exec_script("DROP DATABASE " + std::string((*second)["database"]) +
                                            " WITH (FORCE)"));
    }
    auto failed = call("library_open", json{{"id", (*second)["id"]}});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.failure_text().find(std::string((*second)["database"])), std::string::npos)
        << failed.failure_text();
    // The engine, the registry's current id and the status command are asked separately, because a
    // switch that fails half-way could leave them naming different libraries.
    ASSERT_TRUE(shared_->lock()->open_library());
    EXPECT_EQ(shared_->lock()->open_library()->id, (*created)["id"]);
    EXPECT_EQ(shared_->lock()->current_id(), std::optional<std::string>((*created)["id"]));
    auto still = call("library_status", json::object());
    ASSERT_TRUE(still) << still.failure_text();
    EXPECT_EQ((*still)["info"]["id"], (*created)["id"]);

    ASSERT_TRUE(call("library_open", json{{"id", (*created)["id"]}}));
    auto moved = call("library_move",
                      json{{"id", (*created)["id"]}, {"folder", (folder_.path() / "m").string()}});
    ASSERT_TRUE(moved) << moved.failure_text();
    // After a move no library is served, and the pool for reading is gone with it, so no command
    // can still reach the library through the earlier state.
    EXPECT_EQ(state_.library().library, nullptr);
    EXPECT_EQ(state_.read_pool().pool, nullptr);
}

// The library's own work makes and removes folders and files in its folder at any moment: the
// status's count of the folder passes over what went away under it and never fails.
TEST_F(LibraryCommandsTest, StatusNeverFailsWhileFoldersComeAndGoInTheLibraryFolder) {
    const fs::path folder = folder_.path() / "a";
    ASSERT_TRUE(call("library_create", json{{"name", "A"}, {"folder", folder.string()}}));
    // This file is never touched by the other thread, so 5000 bytes is the least that a correct
    // count can give, whatever else comes and goes.
    library_test::write_text(folder / "thumbs" / "kept.jpg", std::string(5000, 'x'));

    std::atomic<bool> churning{true};
    std::thread churn([&] {
        std::error_code ignored;
        for (int round = 0; churning.load(); ++round) {
            // Four folder names are used in turn, so the same paths appear and vanish again and
            // again while the count walks through them. The nested folders let one vanish after
            // its parent was already entered.
            const fs::path top = folder / "exports" / ("run" + std::to_string(round % 4));
            fs::create_directories(top / "inner" / "deeper", ignored);
            for (const char* name : {"one.csv", "inner/two.csv", "inner/deeper/three.csv"}) {
                std::ofstream(top / name) << "a,b\n";
            }
            fs::remove_all(top, ignored);
        }
    });
    // Failures are collected, and the test goes on, because leaving the function while the thread
    // is still joinable would end the whole program. They are compared once the thread has been
    // joined.
    std::vector<std::string> failures;
    for (int i = 0; i < 300; ++i) {
        auto status = call("library_status", json::object());
        if (!status) {
            failures.push_back(status.failure_text());
        } else if ((*status)["size_on_disk_bytes"].get<std::int64_t>() < 5000) {
            failures.push_back(status->dump());
        }
    }
    churning.store(false);
    churn.join();
    EXPECT_EQ(failures, std::vector<std::string>());
}

// A move that fails after the engine closed the open library (its new parent cannot be made): the
// shell lets the library go as after a failed open, and the library stays where it was.
TEST_F(LibraryCommandsTest, AFailedMoveOfTheOpenLibraryLeavesNoLibraryServed) {
    const fs::path folder = folder_.path() / "a";
    auto created = call("library_create", json{{"name", "A"}, {"folder", folder.string()}});
    ASSERT_TRUE(created) << created.failure_text();
    library_test::write_text(folder_.path() / "plain-file", "x");
    // The target's parent would lie under a regular file, so it cannot be made. This stops the
    // move after the engine has closed the library and before anything is moved.
    const fs::path onto = folder_.path() / "plain-file" / "inside" / "a";

    auto moved = call("library_move", json{{"id", (*created)["id"]}, {"folder", onto.string()}});
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.failure_text().starts_with(
        "creating " + (folder_.path() / "plain-file" / "inside").string()))
        << moved.failure_text();
    EXPECT_EQ(shared_->lock()->open_library(), std::nullopt);
    EXPECT_EQ(state_.library().library, nullptr);
    EXPECT_EQ(state_.read_pool().pool, nullptr);
    EXPECT_EQ(call("library_status", json::object()).failure_text(), "no library is open");
    EXPECT_TRUE(fs::exists(folder / "library.json"));
    // The folder and the registry entry are both as before the move, so the same id opens again.
    auto reopened = call("library_open", json{{"id", (*created)["id"]}});
    ASSERT_TRUE(reopened) << reopened.failure_text();
    EXPECT_EQ(state_.library().library->id, (*created)["id"]);
}

// Two libraries opened in turn by two callers while a third measures: each status reply measures
// the library it names (A holds three works, B none), and once the openings are over the engine,
// the registry and the shared state name the same library.
TEST_F(LibraryCommandsTest, RacingOpensEndWithOneLibraryEverywhereAndStatusMeasuresWhatItNames) {
    const auto [a, b] = create_a_and_b();
    ASSERT_FALSE(HasFailure());
    const std::string id_a = a["id"];
    const std::string id_b = b["id"];
    {
        // B is the open library at this point, so A's database is reached through a pool of the
        // test's own.
        auto pool_a = door::open_for(
            shared_->lock()->surroundings().door, "local", std::string(a["database"]));
        ASSERT_TRUE(pool_a) << pool_a.failure_text();
        // The works table takes new rows only from a transaction that names its writer. The
        // setting and the lock therefore stand in the same BEGIN and COMMIT as the insert, and
        // both end with it.
        run(*pool_a,
            "BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
            "pg_advisory_xact_lock(7106060); "
            "INSERT INTO art_works (id, title) SELECT gen_random_uuid(), 'w' FROM "
            "generate_series(1, 3); "
            "COMMIT;");
    }

    std::atomic<bool> opening{true};
    std::vector<std::string> mismatches;
    std::thread measuring([&] {
        while (opening.load()) {
            auto status = call("library_status", json::object());
            // A status call may meet the moment when no library is served. That is allowed here;
            // what is checked is that an answer never pairs one library's id with the other's
            // count.
            if (!status) {
                continue;
            }
            const std::int64_t expected = (*status)["info"]["id"] == id_a ? 3 : 0;
            if ((*status)["works"] != expected) {
                mismatches.push_back(status->dump());
            }
        }
    });
    // Either opening may come last, so no round expects a certain library. What must hold is that
    // the engine, the state, the registry and the pool's database agree on one.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::thread first([&] { EXPECT_TRUE(call("library_open", json{{"id", id_a}})); });
        std::thread second([&] { EXPECT_TRUE(call("library_open", json{{"id", id_b}})); });
        first.join();
        second.join();
        const auto engine_open = shared_->lock()->open_library();
        ASSERT_TRUE(engine_open);
        ASSERT_TRUE(state_.library().library);
        EXPECT_EQ(state_.library().library->id, engine_open->id);
        EXPECT_EQ(registry().current, engine_open->id);
        EXPECT_EQ(state_.library().pool->database(), engine_open->database);
    }
    opening.store(false);
    measuring.join();
    // The list is written by the measuring thread alone and read after its join, so it needs no
    // lock.
    EXPECT_EQ(mismatches, std::vector<std::string>());
}

// How an opening's failure names a session that holds what it waits for: role, application,
// address (over the network; the server shows it only for a session of the login itself) and
// server process.
std::string
holder_named(door::pg::Connection& holder, const std::string& role, bool address_shown = true) {
    // The holder is asked about itself, so the process number and the address are those of the
    // session that has the lock. The address is empty when the connection came through a local
    // socket.
    auto seen = holder.exec("SELECT pg_backend_pid(), coalesce(host(inet_client_addr()), ''), "
                            "current_setting('application_name')");
    EXPECT_TRUE(seen) << seen.failure_text();
    if (!seen) {
        return {};
    }
    const std::string address(address_shown ? seen->text(0, 1) : "");
    // For a holder named first without an address this gives: role "x", application "first",
    // server process 4711. The address and its comma appear just when there is one.
    return fmt::format("role {}, application {}{}, server process {}",
                       door::quoted(role),
                       door::quoted(seen->text(0, 2)),
                       address.empty() ? "" : ", address " + address,
                       seen->text(0, 0));
}

// Another login role of the same server, which the program never asked for.
class OutsiderTest : public LibraryCommandsTest {
protected:
    // The wait has to be set before the base class builds the engine, which takes a copy of it.
    void SetUp() override {
        // Short, so that a test meets the end of the wait.
        opening_wait_ = std::chrono::seconds(5);
        LibraryCommandsTest::SetUp();
        // An assertion that fails in the base class ends that function and not this one, so it is
        // asked for here before the role is made.
        if (HasFatalFailure()) {
            return;
        }
        // Roles belong to the whole server and not to one database, so the random ending keeps
        // test runs on the same server from meeting each other's role.
        outsider_ = fmt::format("tc_outsider_{:08x}", std::random_device()());
        admin_run(fmt::format("CREATE ROLE {} LOGIN PASSWORD 'outsider-password'", outsider_));
    }

    // The databases go first, since PostgreSQL refuses to drop a role that still has rights on one
    // of them.
    void TearDown() override {
        LibraryCommandsTest::TearDown();
        admin_run("DROP ROLE IF EXISTS " + outsider_);
    }

    void admin_run(const std::string& sql, const std::string& database = "postgres") {
        door::pg::ConnectParams params = admin_;
        params.dbname = database;
        auto connection = door::pg::Connection::connect(params);
        ASSERT_TRUE(connection) << connection.failure_text();
        auto done = connection->exec_script(sql);
        ASSERT_TRUE(done) << sql << ": " << done.failure_text();
    }

    // Connects as the other role with the same server and port as the test's login. The failure is
    // returned and not asserted, because some tests expect to be turned away.
    [[nodiscard]] door::pg::Result<door::pg::Connection>
    outsider_in(const std::string& database) const {
        door::pg::ConnectParams params = admin_;
        params.user = outsider_;
        params.password = "outsider-password";
        params.dbname = database;
        return door::pg::Connection::connect(params);
    }

    std::string outsider_;
};

// A library's database lets in the program's login alone, from its creation on and again at every
// opening; a role an administrator let in by hand may hold the library's locks, and an opening
// then gives up at its limit, naming who holds them, while the list of libraries answers.
TEST_F(OutsiderTest, ALibraryIsTheLoginsAloneAndAnOpeningWaitsForAnotherRoleOnlySoLong) {
    auto made =
        call("library_create", json{{"name", "A"}, {"folder", (folder_.path() / "a").string()}});
    ASSERT_TRUE(made) << made.failure_text();
    const std::string database = (*made)["database"];
    const std::string id = (*made)["id"];
    // Asks whether any role at all may connect, which PostgreSQL allows by default for a new
    // database.
    const std::string public_may_connect =
        fmt::format("SELECT has_database_privilege('public', '{}', 'CONNECT')", database);

    auto refused = outsider_in(database);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.failure_text().find("permission denied for database"), std::string::npos)
        << refused.failure_text();
    // Opened to every role again (by an older version, or by hand): the next opening closes it.
    admin_run(fmt::format("GRANT CONNECT ON DATABASE {} TO PUBLIC", database));
    ASSERT_TRUE(call("library_open", json{{"id", id}}));
    auto pool = door::open_for(shared_->lock()->surroundings().door, "local", database);
    ASSERT_TRUE(pool) << pool.failure_text();
    EXPECT_EQ(scalar(*pool, public_may_connect), "f");

    // The right is given to the role by name. The openings in the loop take back what PUBLIC has,
    // and this role can still connect in the next round.
    admin_run(fmt::format("GRANT CONNECT ON DATABASE {} TO {}", database, outsider_));
    // Each of the three locks is held alone in its own round, so every one of them has to be
    // waited for within the bound and not just the first that the opening asks for.
    for (const std::int64_t key : {library::layout::works_upkeep_lock,
                                   library::layout::layout_lock,
                                   library::layout::writers_lock}) {
        SCOPED_TRACE(key);
        auto connected = outsider_in(database);
        ASSERT_TRUE(connected) << connected.failure_text();
        // The optional lets the test end the session in the middle of the round. pg_advisory_lock
        // belongs to the session, so the server frees it as soon as the connection is closed.
        std::optional<door::pg::Connection> holder(std::move(*connected));
        ASSERT_TRUE(holder->exec_script("SET application_name = 'held \"by\" hand'"));
        ASSERT_TRUE(holder->exec("SELECT pg_advisory_lock($1::bigint)", {std::to_string(key)}));
        // The program's login is not shown the address of another role's session, so the expected
        // text leaves it out.
        const std::string named = holder_named(*holder, outsider_, false);

        auto opened = open_while_listing(id, [&](auto& opening) {
            // Waits until the engine says that an opening is under way. The second condition ends
            // the loop if the opening is already over, and its 20 ms keep the loop from running
            // without a pause.
            while (!shared_->opening_now() &&
                   opening.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            }
        });
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.failure_text(),
                  fmt::format("waiting for the library's database: another connection holds it "
                              "({}) and did not let go within 5 seconds, so the library was not "
                              "opened",
                              named));
        // The application name contains quotes, and they must appear escaped, so that the name
        // cannot be mistaken for the end of its own quoted text.
        EXPECT_NE(named.find(R"(application "held \"by\" hand")"), std::string::npos) << named;
        EXPECT_FALSE(shared_->lock()->open_library());
        // Once it lets go, the library opens.
        holder.reset();
        ASSERT_TRUE(call("library_open", json{{"id", id}}));
    }
}

// A new library's database lets no other role in, not even while it is made: another role of the
// server that watches for it and tries it at its own speed never gets in.
TEST_F(OutsiderTest, ANewLibrarysDatabaseLetsNoOtherRoleInWhileItIsMade) {
    const std::string mark = fmt::format("{:08x}", std::random_device()());
    // The names below are "Closed", the mark and a digit, which make a slug of 17 characters such
    // as closed_1a2b3c4d_0. That is within the 24 a slug may have, so the mark is kept whole and
    // the watcher can find the new databases by it.
    const std::string made_like = "trezzolane_closed_" + mark + "_";
    std::atomic<bool> making{true};
    std::atomic<int> tries{0};
    std::atomic<int> got_in{0};
    auto trying = std::async(std::launch::async, [&] {
        auto look = outsider_in("postgres");
        EXPECT_TRUE(look) << look.failure_text();
        while (look && making) {
            auto names = look->exec(
                "SELECT datname FROM pg_database WHERE starts_with(datname, $1)", {made_like});
            EXPECT_TRUE(names) << names.failure_text();
            for (int row = 0; names && row < names->row_count(); ++row) {
                // Counted to show that the watcher did find the databases. With no tries at all, a
                // count of 0 for getting in would prove nothing.
                ++tries;
                if (outsider_in(std::string(names->text(row, 0)))) {
                    ++got_in;
                }
            }
        }
    });
    for (int n = 0; n < 3; ++n) {
        const std::string name = fmt::format("Closed {} {}", mark, n);
        auto made = call("library_create",
                         json{{"name", name}, {"folder", (folder_.path() / name).string()}});
        EXPECT_TRUE(made) << made.failure_text();
    }
    // The flag is cleared before the wait for the watcher, whose loop would otherwise not end.
    making = false;
    trying.get();
    EXPECT_GT(tries, 0);
    EXPECT_EQ(got_in, 0);
}

// Sessions of the program's own login (another copy of the program, pg_dump, psql) holding what an
// opening needs, in a transaction they leave open.
class HeldTableTest : public LibraryCommandsTest {
protected:
    // Four seconds must agree with the number written out in held_text, and the value has to be
    // set before the base class builds the engine.
    void SetUp() override {
        // Short, so that a test meets the end of the wait.
        opening_wait_ = std::chrono::seconds(4);
        LibraryCommandsTest::SetUp();
    }

    // A connection of the login to the database, named `application`.
    std::optional<door::pg::Connection> session(const std::string& database,
                                                const std::string& application) const {
        door::pg::ConnectParams params = admin_;
        params.dbname = database;
        auto connected = door::pg::Connection::connect(params);
        EXPECT_TRUE(connected) << connected.failure_text();
        if (!connected) {
            return std::nullopt;
        }
        auto named =
            connected->exec("SELECT set_config('application_name', $1, false)", {application});
        EXPECT_TRUE(named) << named.failure_text();
        return std::move(*connected);
    }

    // Waits until a session of the database waits for a lock, or the opening has ended.
    static void until_waiting(door::pg::Connection& watcher,
                              const std::string& database,
                              std::future<common::Result<json>>& opening) {
        // The server itself is asked, through a session of its own, whether some session of this
        // database waits for a lock. This way the test goes on when the opening is really held up,
        // and not after a guessed pause. An opening that ends early ends the loop too.
        while (opening.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            auto waiting = watcher.exec("SELECT count(*) FROM pg_stat_activity WHERE datname = $1 "
                                        "AND wait_event_type = 'Lock'",
                                        {database});
            ASSERT_TRUE(waiting) << waiting.failure_text();
            if (waiting->text(0, 0) != "0") {
                return;
            }
        }
    }

    std::string held_text(const std::string& named) const {
        return fmt::format("waiting for the library's database: another connection holds it ({}) "
                           "and did not let go within 4 seconds, so the library was not opened",
                           named);
    }
};

// Whatever a session of the login holds in an open transaction (a table the scripts change, the
// level table the check reads, the level row the record rewrites), an opening waits for it at
// most its bound and names who holds it; the list of libraries answers meanwhile.
TEST_F(HeldTableTest, AnOpeningWaitsForAHeldTableOrRowOnlySoLongWhileTheListAnswers) {
    auto made =
        call("library_create", json{{"name", "A"}, {"folder", (folder_.path() / "a").string()}});
    ASSERT_TRUE(made) << made.failure_text();
    const std::string database = (*made)["database"];
    const std::string id = (*made)["id"];
    auto watcher = session(database, "watcher");
    ASSERT_TRUE(watcher);

    // Reading a table takes a weak lock, but it conflicts with the exclusive one that changing the
    // table's definition needs. The second case blocks even reading the level, and the third
    // leaves reading free and blocks the rewriting of the row. Between them the opening is stopped
    // at different steps.
    const struct {
        std::string what;
        std::string held;
    } cases[] = {
        {"the works read, as pg_dump reads them", "LOCK TABLE art_works IN ACCESS SHARE MODE"},
        {"the level table locked", "LOCK TABLE collection_library_level IN ACCESS EXCLUSIVE MODE"},
        {"the level row locked", "SELECT level FROM collection_library_level FOR UPDATE"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto holder = session(database, "held \"by\" hand");
        ASSERT_TRUE(holder);
        // The transaction is left open on purpose: a table or row lock lasts until the transaction
        // ends.
        ASSERT_TRUE(holder->exec_script("BEGIN; " + c.held));
        const std::string named = holder_named(*holder, admin_.user);

        auto opened = open_while_listing(
            id, [&](auto& opening) { until_waiting(*watcher, database, opening); });
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.failure_text(), held_text(named));
        EXPECT_FALSE(shared_->lock()->open_library());
        // Nothing of the bound stays on the connections the opening leaves in its pool, and once
        // the holder lets go the library opens.
        holder.reset();
        auto reopened = call("library_open", json{{"id", id}});
        ASSERT_TRUE(reopened) << reopened.failure_text();
        // The lease comes from the pool that the reopened library serves. A lock_timeout of 0
        // means no limit, so a later query on this connection is not cut short by the bound meant
        // for openings.
        auto lease = state_.library().pool->get();
        ASSERT_TRUE(lease) << lease.failure_text();
        auto timeout = (*lease)->exec("SELECT current_setting('lock_timeout')");
        ASSERT_TRUE(timeout) << timeout.failure_text();
        EXPECT_EQ(timeout->text(0, 0), "0");
    }
}

// A switch that fails, whatever the cause (here another session holds what the opening needs, past
// the bound; a library whose database is gone is another, above), leaves the library open before
// open: in the engine, in what the commands serve and as the library the next start opens. Its
// answer says why.
TEST_F(HeldTableTest, ASwitchThatFailsLeavesTheLibraryOpenBeforeOpen) {
    const auto [a, b] = create_a_and_b();
    ASSERT_FALSE(HasFailure());
    const std::string a_id = a["id"];
    // B was created last and is open, so A is opened first to make the later opening of B a real
    // switch.
    ASSERT_TRUE(call("library_open", json{{"id", a_id}}));
    auto holder = session(b["database"], "held by hand");
    ASSERT_TRUE(holder);
    // PostgreSQL keeps advisory locks apart for each database, so this one holds up B and leaves A
    // free.
    ASSERT_TRUE(holder->exec("SELECT pg_advisory_lock($1::bigint)",
                             {std::to_string(library::layout::works_upkeep_lock)}));
    const std::string named = holder_named(*holder, admin_.user);

    auto opened = call("library_open", json{{"id", b["id"]}});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.failure_text(), held_text(named));
    // The engine, the registry's current id and the status command must all still name A, as if
    // the switch had not been tried.
    const std::optional<library::LibraryInfo> open = shared_->lock()->open_library();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->id, a_id);
    EXPECT_EQ(shared_->lock()->current_id(), std::optional(a_id));
    auto status = call("library_status", json::object());
    ASSERT_TRUE(status) << status.failure_text();
    EXPECT_EQ((*status)["info"]["id"], a_id);
}

// The bound counts for the whole opening, not for each wait: a session that lets go of the level
// table just before the bound, while another holds the works, does not buy the opening a second
// bound.
TEST_F(HeldTableTest, TheBoundCountsFromTheOpeningsStartNotFromEachWait) {
    auto made =
        call("library_create", json{{"name", "A"}, {"folder", (folder_.path() / "a").string()}});
    ASSERT_TRUE(made) << made.failure_text();
    const std::string database = (*made)["database"];
    auto watcher = session(database, "watcher");
    auto first = session(database, "first");
    auto second = session(database, "second");
    ASSERT_TRUE(watcher && first && second);
    // Two sessions stand in the way one after the other: the level table is needed first, and the
    // works table after it.
    ASSERT_TRUE(
        first->exec_script("BEGIN; LOCK TABLE collection_library_level IN ACCESS EXCLUSIVE MODE"));
    ASSERT_TRUE(second->exec_script("BEGIN; LOCK TABLE art_works IN ACCESS SHARE MODE"));
    const std::string named = holder_named(*second, admin_.user);

    const auto start = std::chrono::steady_clock::now();
    auto opening = std::async(std::launch::async, [&] {
        return call("library_open", json{{"id", std::string((*made)["id"])}});
    });
    until_waiting(*watcher, database, opening);
    // Reckoned from the start, the level table is let go at 3 seconds. The opening then meets the
    // works table with about 1 of its 4 seconds left and should give up near second 4. The limit
    // of 6.5 lies between that and the 7 seconds that a new bound for the second wait would take.
    std::this_thread::sleep_until(start + std::chrono::seconds(3));
    first.reset();
    auto opened = opening.get();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened);
    // The failure names the second session, the one that holds the opening up when the time is
    // over, and not the first, which had let go.
    EXPECT_EQ(opened.failure_text(), held_text(named));
    // A bound for each wait would end it no sooner than 3 + 4 seconds.
    EXPECT_LT(took, std::chrono::milliseconds(6500));
}

// A database another role owns stays open to every role: the login cannot close it, says so, and
// the library opens all the same.
TEST_F(OutsiderTest, ALibraryWhoseDatabaseAnotherRoleOwnsStillOpens) {
    const std::string database = fmt::format("trezzolane_owned_{:08x}", std::random_device()());
    // A login that is no superuser can give a new database to another role only while it is a
    // member of that role. The membership is taken back below, so that the login cannot act as the
    // owner during the test.
    admin_run(fmt::format("GRANT {} TO {}", outsider_, admin_.user));
    admin_run(fmt::format("CREATE DATABASE {} OWNER {} TEMPLATE template0", database, outsider_));
    // The owner lets the login lay the library out.
    admin_run(fmt::format("GRANT CREATE ON DATABASE {} TO {}", database, admin_.user));
    // Rights on a schema are given inside the database that contains it, so this statement runs
    // there and not in postgres.
    admin_run(fmt::format("GRANT CREATE ON SCHEMA public TO {}", admin_.user), database);
    admin_run(fmt::format("REVOKE {} FROM {}", outsider_, admin_.user));
    door::pg::ConnectParams params = admin_;
    params.dbname = database;
    {
        auto connection = door::pg::Connection::connect(params);
        ASSERT_TRUE(connection) << connection.failure_text();
        // Closing the database fails with a sentence an administrator can act on, but the upgrade
        // below still succeeds, so the failure is a notice and does not stop an opening.
        auto closed = library::layout::close_to_others(*connection);
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.failure_text(),
                  fmt::format("every role of the database server may connect to the library's "
                              "database \"{0}\", and only its owner \"{1}\" can change that "
                              "(REVOKE CONNECT ON DATABASE {0} FROM PUBLIC)",
                              database,
                              outsider_));
        door::Pool pool(params, 2);
        auto opened = library::layout::upgrade(pool, "0.1.0");
        EXPECT_TRUE(opened) << opened.failure_text();
    }
    // The login needs the membership again to drop a database it does not own. The engine did not
    // make this database, so TearDown would not drop it, and the role could not be dropped while
    // it owns one.
    admin_run(fmt::format("GRANT {} TO {}", outsider_, admin_.user));
    admin_run(fmt::format("DROP DATABASE {} WITH (FORCE)", database));
    admin_run(fmt::format("REVOKE {} FROM {}", outsider_, admin_.user));
}

// A library's name and the curator's are held to 200 characters where they come in; names an
// earlier version stored longer still list and open, shown cut, and stay whole where they are kept.
TEST_F(LibraryCommandsTest, NamesPastTheBoundAreRefusedAndStoredOnesAreShownCut) {
    // The letter takes two bytes in UTF-8, so this name is 400 bytes long and still within the
    // limit, which counts characters.
    std::string at_bound;
    for (int i = 0; i < 200; ++i) {
        at_bound += "é";
    }
    const std::string past_bound = at_bound + "x";
    const std::string huge(3'000'000, 'n');
    const fs::path settings_file = support_dir() / "settings.json";
    for (const std::string& name : {past_bound, huge}) {
        const std::string characters = std::to_string(name == huge ? 3'000'000 : 201);
        auto refused = call("library_create",
                            json{{"name", name}, {"folder", (folder_.path() / "x").string()}});
        EXPECT_EQ(refused.failure_text(),
                  "a library's name is at most 200 characters long, and this one has " +
                      characters);
        // The file already exists because SetUp wrote the mode into it. Comparing its text shows
        // that a refused patch leaves it as it was.
        const std::string settings_before = library_test::read_text(settings_file);
        auto patched = call("settings_set", json{{"patch", {{"curator", {{"name", name}}}}}});
        EXPECT_EQ(patched.failure_text(),
                  "the curator's name is at most 200 characters long, and this one has " +
                      characters);
        EXPECT_EQ(library_test::read_text(settings_file), settings_before);
    }
    // The name is checked before any work is done: there is no folder and no registry entry for
    // either of the refused libraries.
    EXPECT_FALSE(fs::exists(folder_.path() / "x"));
    EXPECT_EQ(registry().libraries.size(), 0U);
    auto made = call("library_create",
                     json{{"name", at_bound}, {"folder", (folder_.path() / "a").string()}});
    ASSERT_TRUE(made) << made.failure_text();
    EXPECT_EQ((*made)["name"], at_bound);
    ASSERT_TRUE(call("settings_set", json{{"patch", {{"curator", {{"name", at_bound}}}}}}));

    // As an earlier version stored them.
    library::registry::Registry stored = registry();
    // The long names are saved straight into the files, past the commands that would refuse them.
    stored.libraries.at(0).name = huge;
    ASSERT_TRUE(library::registry::save_registry(support_dir(), stored));
    library::registry::Settings settings = *library::registry::load_settings(support_dir());
    settings.curator.name = huge;
    ASSERT_TRUE(library::registry::save_settings(support_dir(), settings));
    // A name that is cut shows its first 200 characters and then an ellipsis.
    const std::string cut = std::string(200, 'n') + "…";

    auto listed = call("library_list", json::object());
    ASSERT_TRUE(listed) << listed.failure_text();
    EXPECT_EQ((*listed)["libraries"][0]["name"], cut);
    auto opened = call("library_open", json{{"id", (*made)["id"]}});
    ASSERT_TRUE(opened) << opened.failure_text();
    EXPECT_EQ((*opened)["name"], cut);
    EXPECT_EQ((*call("settings_get", json::object()))["curator"]["name"], cut);
    // The patch changes another section, so the stored settings are read, changed and written
    // again with the long name inside. The answer shows the name cut, but the file must get it
    // whole, as the check after this one confirms.
    auto other = call("settings_set", json{{"patch", {{"database", {{"mode", "beside"}}}}}});
    ASSERT_TRUE(other) << other.failure_text();
    EXPECT_EQ((*other)["curator"]["name"], cut);
    EXPECT_EQ(library::registry::load_settings(support_dir())->curator.name, huge);
    EXPECT_EQ(registry().libraries.at(0).name, huge);
}

TEST_F(LibraryCommandsTest, SettingsAreReadAndPatchedThroughTheCommandTable) {
    auto before = call("settings_get", json::object());
    ASSERT_TRUE(before) << before.failure_text();
    // With no name set, the settings answer with the default "curator".
    EXPECT_EQ((*before)["curator"]["name"], "curator");

    auto patched = call("settings_set", json{{"patch", {{"curator", {{"name", "Ada"}}}}}});
    ASSERT_TRUE(patched) << patched.failure_text();
    EXPECT_EQ((*patched)["curator"]["name"], "Ada");
    EXPECT_EQ((*call("settings_get", json::object()))["curator"]["name"], "Ada");
    // The settings are written inside the change that the page's pictures follow, with the
    // pictures section being written handed over first.
    ASSERT_EQ(follows_.size(), 1U);
    ASSERT_TRUE(follows_[0].next);
    // The patch names just the curator, so the pictures section handed over is still the default
    // one.
    EXPECT_EQ(*follows_[0].next, library::registry::PictureSettings{});
    EXPECT_EQ(follows_[0].before.find("Ada"), std::string::npos);
    EXPECT_NE(follows_[0].after.find("Ada"), std::string::npos);

    const fs::path file = support_dir() / "settings.json";
    const std::string written = library_test::read_text(file);
    auto refused = call("settings_set", json{{"patch", {{"format", "other"}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(library_test::read_text(file), written);
    // A refused patch does not reach the step that follows the pictures, so the count stays at 1.
    EXPECT_EQ(follows_.size(), 1U);
    EXPECT_EQ(call("settings_set", json::object()).failure_text(),
              commands::missing_key_text("settings_set", "patch"));
}

// Whatever stands at settings.json in place of the file, the settings are not answered as the
// defaults: settings_get says at once why they cannot be read, as settings_set does.
TEST_F(LibraryCommandsTest, APlantedSettingsFileIsSaidNotReplacedByTheDefaults) {
    const fs::path file = support_dir() / "settings.json";
    for (const support::Planted kind : support::every_planted()) {
        SCOPED_TRACE(support::name_of(kind));
        // remove_all also clears a folder or a pipe left by the round before, so that the next
        // kind can be planted in the same place.
        fs::remove_all(file);
        support::plant(kind, file);
        // The command runs in its own thread because a file that blocks its reader, such as a pipe
        // without a writer, would otherwise stop the whole test run and not just fail this test.
        auto reading =
            std::async(std::launch::async, [&] { return call("settings_get", json::object()); });
        if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // The pipe is opened for writing and closed at once, which lets a reader stuck in its
            // open go on, so that get() below returns. O_NONBLOCK keeps this side from waiting
            // when nobody reads.
            ADD_FAILURE() << "settings_get still reads the planted file after 30 s";
            ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        EXPECT_EQ(reading.get().failure_text(), support::refusal_of(kind, file, "4 MiB"));
    }
    fs::remove_all(file);
    EXPECT_TRUE(call("settings_get", json::object()));
}

// A folder anyone could have made: whatever stands at its library.json, adding it is answered at
// once with a sentence that names the file, and the library and settings commands answer after it;
// a registered library whose library.json is replaced is still listed, without its creation time.
TEST_F(LibraryCommandsTest, APlantedLibraryFileIsRefusedAtOnceAndHoldsNoOtherCommand) {
    const fs::path kept = folder_.path() / "kept";
    auto created = call("library_create", json{{"name", "Kept"}, {"folder", kept.string()}});
    ASSERT_TRUE(created) << created.failure_text();
    for (const support::Planted kind : support::every_planted()) {
        SCOPED_TRACE(support::name_of(kind));
        // Each kind gets a folder of its own, so nothing left from one round can affect the next.
        const fs::path folder = folder_.path() / fmt::format("planted-{}", static_cast<int>(kind));
        fs::create_directories(folder);
        const fs::path file = folder / "library.json";
        support::plant(kind, file);
        auto adding = std::async(std::launch::async, [&] {
            return call("library_add_existing", json{{"folder", folder.string()}});
        });
        if (adding.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "library_add_existing still reads the planted file after 30 s";
            // A reader waiting at the pipe's open is let through by a writer that comes and goes.
            ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        EXPECT_EQ(adding.get().failure_text(), support::refusal_of(kind, file, "4 MiB"));
        // The library that was open before is still served after the refused addition.
        EXPECT_EQ(state_.library().library->id, (*created)["id"]);
        auto listed = call("library_list", json::object());
        ASSERT_TRUE(listed) << listed.failure_text();
        EXPECT_EQ((*listed)["libraries"].size(), 1U);
        ASSERT_TRUE(call("settings_get", json::object()));
    }

    fs::remove(kept / "library.json");
    // With a pipe in place of the library file the entry still appears, since its id comes from
    // the registry. The creation time is kept in the library file alone and is therefore empty.
    support::plant(support::Planted::named_pipe, kept / "library.json");
    auto listed = call("library_list", json::object());
    ASSERT_TRUE(listed) << listed.failure_text();
    EXPECT_EQ((*listed)["libraries"][0]["id"], (*created)["id"]);
    EXPECT_EQ((*listed)["libraries"][0]["created_at"], "");
}

// ---- packed ----

TEST_F(EngineTest, PackedLibraryIsCreatedClosedReopenedAndMoved) {
    // PostgreSQL refuses to run its server as root, so this test is skipped there.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "PostgreSQL's programs do not run as root";
    }
    use_mode(support_dir(), "packed");
    const fs::path folder = folder_.path() / "p";
    const Opened made = create(*engine_, "Packed", folder);
    ASSERT_TRUE(made.pool);
    EXPECT_EQ(made.target, "packed");
    ASSERT_TRUE(made.cluster);
    EXPECT_EQ(made.cluster->data_dir, folder / "postgres");
    EXPECT_TRUE(engine_->started_cluster());
    for (const char* sub : {"thumbs", "releases", "exports", "postgres"}) {
        EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;
    }
    EXPECT_TRUE(fs::exists(folder / "library.json"));
    EXPECT_EQ(registry().current, std::optional(made.info.id));
    EXPECT_EQ(scalar(*made.pool, "SELECT max(level) FROM collection_library_level"), "2");
    run(*made.pool, "CREATE TABLE note (t text); INSERT INTO note VALUES ('P')");

    // The process number is kept so that the test can ask the system, and not the engine, whether
    // the server has really stopped after the closing.
    const std::uint32_t pid = made.cluster->pid;
    engine_->close();
    EXPECT_FALSE(library::packed::pid_alive(pid));
    EXPECT_EQ(engine_->cluster(), std::nullopt);

    auto reopened = engine_->open(made.info.id);
    ASSERT_TRUE(reopened) << reopened.failure_text();
    EXPECT_EQ(scalar(*reopened->pool, "SELECT t FROM note"), "P");

    const fs::path target = folder_.path() / "q";
    // The library was open, so its server has to stop before its data folder can be moved. The
    // engine has no cluster afterwards, and the next opening starts one from the new place.
    auto moved = engine_->move_library(made.info.id, target);
    ASSERT_TRUE(moved) << moved.failure_text();
    EXPECT_EQ(engine_->cluster(), std::nullopt);
    auto after_move = engine_->open(made.info.id);
    ASSERT_TRUE(after_move) << after_move.failure_text();
    EXPECT_EQ(after_move->cluster->data_dir, target / "postgres");
    EXPECT_EQ(scalar(*after_move->pool, "SELECT t FROM note"), "P");

    // A second packed library: its cluster replaces the first one's, and each keeps its own data.
    const std::uint32_t first_pid = after_move->cluster->pid;
    // Creating the second library switches to it, which stops the first one's server. Going back
    // to the first stops the second's in the same way.
    const Opened second = create(*engine_, "Second", folder_.path() / "r");
    ASSERT_TRUE(second.cluster);
    EXPECT_FALSE(library::packed::pid_alive(first_pid));
    run(*second.pool, "CREATE TABLE note (t text); INSERT INTO note VALUES ('R')");
    auto back = engine_->open(made.info.id);
    ASSERT_TRUE(back) << back.failure_text();
    EXPECT_EQ(scalar(*back->pool, "SELECT t FROM note"), "P");
    EXPECT_FALSE(library::packed::pid_alive(second.cluster->pid));
    engine_->close();
}

// Two copies of the program share the server of the packed library they both open: the second
// adopts the first's running server, and the first to close leaves it to the other. A copy killed
// outright leaves it to the next opening, which starts it afresh.
TEST_F(EngineTest, CopiesOfTheProgramShareAPackedLibrarysServer) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "PostgreSQL's programs do not run as root";
    }
    use_mode(support_dir(), "packed");
    const fs::path folder = folder_.path() / "shared";
    const std::string id = create(*engine_, "Shared", folder).info.id;
    // The server is stopped before the fork, so the copy has to start it and the test then finds
    // one that belongs to the other process.
    engine_->close();

    // The other copy opens the library in a process of its own, says its server, and waits.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t copy = ::fork();
    if (copy == 0) {
        ::close(ready[0]);
        // The child builds its own engine over the same support folder. A process number of 0
        // reports that the opening failed, so the parent is not left waiting for an answer.
        auto opened = make_engine(support_dir())->open(id);
        const std::uint32_t pid = opened && opened->cluster ? opened->cluster->pid : 0;
        static_cast<void>(::write(ready[1], &pid, sizeof pid));
        // The child stays here until it is killed. If it left this branch it would go on with the
        // test and clean up files and databases that the parent still uses.
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);

    // Kills and collects the child whenever the test leaves early, since a failed assertion
    // returns at once. The check for a positive number matters: kill with -1 would signal every
    // process the user may signal, and -1 is both what a failed fork gives and the mark for a
    // child already collected.
    struct Killed {
        pid_t pid;

        ~Killed() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } killed{copy};

    std::uint32_t shared_pid = 0;
    // The read waits until the child has written its server's number. The parent closed its own
    // writing end beforehand, so a child that dies without writing ends the read with 0 bytes
    // instead of leaving it waiting.
    ASSERT_EQ(::read(ready[0], &shared_pid, sizeof shared_pid),
              static_cast<ssize_t>(sizeof shared_pid));
    ::close(ready[0]);
    ASSERT_NE(shared_pid, 0U);

    auto adopted = engine_->open(id);
    ASSERT_TRUE(adopted) << adopted.failure_text();
    ASSERT_TRUE(adopted->cluster);
    EXPECT_EQ(adopted->cluster->pid, shared_pid);
    // The engine answers true for a server it adopted as well as for one it started itself.
    EXPECT_TRUE(engine_->started_cluster());
    run(*adopted->pool, "CREATE TABLE note (t text)");
    engine_->close();
    // Closing here must not stop the server, because the child still has the library open.
    EXPECT_TRUE(library::packed::pid_alive(shared_pid));

    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
    // The child has been collected, and its number may soon belong to another process, so the
    // guard must not use it again.
    killed.pid = -1;
    // SIGKILL gave the copy no chance to stop its server, so the server runs on with no program
    // using it.
    EXPECT_TRUE(library::packed::pid_alive(shared_pid));
    auto reopened = engine_->open(id);
    ASSERT_TRUE(reopened) << reopened.failure_text();
    // A new process number shows that the abandoned server was stopped and another started, not
    // adopted as the child's was. The table made earlier is still there, and counting its rows
    // gives 0.
    EXPECT_NE(reopened->cluster->pid, shared_pid);
    EXPECT_FALSE(library::packed::pid_alive(shared_pid));
    EXPECT_EQ(scalar(*reopened->pool, "SELECT count(*) FROM note"), "0");
    const std::uint32_t restarted = reopened->cluster->pid;
    engine_->close();
    // No other copy uses the library now, so this closing does stop the server.
    EXPECT_FALSE(library::packed::pid_alive(restarted));
}

} // namespace
