// The program's start-up without a window: the support folder, the shared state and the library
// engine it makes, the reopen of the current library, and the adoption of an opened library.

#include "about/update_check.hpp"
#include "app/runtime.hpp"
#include "app/startup.hpp"
#include "backup/beside_tools.hpp"
#include "backup/daily.hpp"
#include "backup/seal.hpp"
#include "commands/history_store.hpp"
#include "errlog/errlog.hpp"
#include "import/mapping/storage.hpp"
#include "rings/workspace/workspace.hpp"
#include "shell/asset_scope.hpp"
#include "support/database.hpp"
#include "support/memory_secret_store.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(Startup, SupportFolderFromTheEnvironmentUnlessEmptyOrNotText) {
    const common::Environment named({{"HOME", "/home/c"}, {"TREZZOLANE_APP_SUPPORT", "/data/tc"}});
    EXPECT_EQ(app::choose_support_dir(named), fs::path("/data/tc"));
    const fs::path real = "/home/c/.local/share/org.trezzolane.collection";
    EXPECT_EQ(app::choose_support_dir(
                  common::Environment({{"HOME", "/home/c"}, {"TREZZOLANE_APP_SUPPORT", ""}})),
              real);
    EXPECT_EQ(app::choose_support_dir(common::Environment(
                  {{"HOME", "/home/c"}, {"TREZZOLANE_APP_SUPPORT", std::string("/x\xff")}})),
              real);
}

TEST(Startup, WithoutACurrentLibraryNothingReopens) {
    support::TempFolder scratch;
    const common::Environment environment(
        {{"HOME", scratch.path().string()},
         {"TREZZOLANE_APP_SUPPORT", (scratch.path() / "support").string()}});
    std::vector<fs::path> allowed;
    app::Runtime runtime(environment, std::make_shared<support::MemorySecretStore>());
    testing::internal::CaptureStderr();
    auto program =
        app::Program::start(environment,
                            runtime,
                            {.error_log_dir = scratch.path() / "logs",
                             .share_folder = scratch.path() / "share",
                             .set_asset_scope = [&](const std::vector<fs::path>& folders) {
                                 allowed.insert(allowed.end(), folders.begin(), folders.end());
                                 return std::vector<std::string>();
                             }});
    // A start with nothing wrong says nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(program->support_dir(), scratch.path() / "support");
    // The built-in mappings of the install tree are seeded at start.
    for (const std::string_view id : import::mapping::patterns::builtin_ids) {
        EXPECT_TRUE(fs::exists(scratch.path() / "support" / "mappings" / id / "mapping.json"))
            << id;
    }
    EXPECT_FALSE(program->state().library_opening());
    EXPECT_EQ(program->state().app_config()["connectError"],
              "No library is open. Open or create one first.");
    EXPECT_EQ(program->state().app_config()["connected"], false);
    // The level record of every library this run opens names this build.
    EXPECT_EQ(program->engine().lock()->surroundings().build_stamp,
              about::update_check::app_stamp());
    program->close_engine();
    EXPECT_TRUE(allowed.empty());
}

TEST(Startup, ACurrentLibraryMissingFromTheRegistryBecomesTheConnectError) {
    support::TempFolder scratch;
    const fs::path support = scratch.path() / "support";
    fs::create_directories(support);
    std::ofstream(support / "libraries.json")
        << R"({"format": "trezzolane.libraries/1", "current": "gone-id", "libraries": []})";
    const common::Environment environment(
        {{"HOME", scratch.path().string()}, {"TREZZOLANE_APP_SUPPORT", support.string()}});
    app::Runtime runtime(environment, std::make_shared<support::MemorySecretStore>());
    auto program = app::Program::start(environment,
                                       runtime,
                                       {.error_log_dir = scratch.path() / "logs",
                                        .share_folder = scratch.path() / "share",
                                        .set_asset_scope = {}});
    program->wait_for_reopen();
    EXPECT_FALSE(program->state().library_opening());
    EXPECT_EQ(program->state().app_config()["connectError"],
              "no library with id gone-id is in the registry");
    EXPECT_EQ(program->state().app_config()["connected"], false);
    program->close_engine();
}

// The folders the page may load pictures from follow settings.json: a thumbnail folder or picture
// folder is readable from the moment the settings naming it are written, and no longer once they
// leave it out; while the write runs, the folders of before and after both are.
TEST(Startup, ThePicturesThePageMayLoadFollowTheSettings) {
    support::TempFolder scratch;
    const fs::path support = scratch.path() / "support";
    const fs::path old_thumbs = scratch.path() / "old thumbs";
    const fs::path new_thumbs = scratch.path() / "new thumbs";
    const fs::path pictures = scratch.path() / "pictures";
    const fs::path support_thumbs = support / "thumbs";
    for (const fs::path& folder : {old_thumbs, new_thumbs, pictures, support_thumbs}) {
        fs::create_directories(folder);
        std::ofstream(folder / "a.jpg") << "a picture";
    }
    library::registry::Settings settings;
    settings.pictures.thumbs = old_thumbs.string();
    ASSERT_TRUE(library::registry::save_settings(support, settings));

    const common::Environment environment(
        {{"HOME", scratch.path().string()}, {"TREZZOLANE_APP_SUPPORT", support.string()}});
    shell::AssetScope scope;
    app::Runtime runtime(environment, std::make_shared<support::MemorySecretStore>());
    auto program =
        app::Program::start(environment,
                            runtime,
                            {.error_log_dir = scratch.path() / "logs",
                             .share_folder = scratch.path() / "share",
                             .set_asset_scope = [&](const std::vector<fs::path>& folders) {
                                 return scope.set(folders);
                             }});
    // Which of the four folders' pictures are served now.
    const auto served = [&] {
        std::vector<bool> answers;
        for (const fs::path& folder : {old_thumbs, new_thumbs, pictures, support_thumbs}) {
            answers.push_back(scope.open((folder / "a.jpg").string()).has_value());
        }
        return answers;
    };
    using Served = std::vector<bool>;
    program->follow_picture_scope();
    EXPECT_EQ(served(), (Served{true, false, false, false}));

    library::registry::Settings next = settings;
    next.pictures = {.roots = {pictures.string()}, .thumbs = new_thumbs.string()};
    program->follow_picture_scope(&next.pictures, [&] {
        EXPECT_EQ(served(), (Served{true, true, true, false}));
        ASSERT_TRUE(library::registry::save_settings(support, next));
        EXPECT_EQ(served(), (Served{true, true, true, false}));
    });
    EXPECT_EQ(served(), (Served{false, true, true, false}));

    // A write that did not happen leaves the folders of the settings as they are.
    const library::registry::PictureSettings refused{.roots = {}, .thumbs = old_thumbs.string()};
    program->follow_picture_scope(&refused, [] {});
    EXPECT_EQ(served(), (Served{false, true, true, false}));

    // Without a thumbnail folder of their own, and no library current, the settings lead to the
    // support folder's.
    next.pictures = {};
    program->follow_picture_scope(
        &next.pictures, [&] { ASSERT_TRUE(library::registry::save_settings(support, next)); });
    EXPECT_EQ(served(), (Served{false, false, false, true}));
    program->close_engine();
}

// Adoption of an opened library, against a real database: the program as the start-up hook makes
// it, given the engine's record of an opened library.
class Adoption : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        const common::Environment environment(
            {{"HOME", scratch_.path().string()},
             {"TREZZOLANE_APP_SUPPORT", (scratch_.path() / "support").string()}});
        program_ = app::Program::start(environment,
                                       runtime_,
                                       {.error_log_dir = logs(),
                                        .share_folder = scratch_.path() / "share",
                                        .set_asset_scope = {}});
    }

    void TearDown() override {
        runtime_.stop();
        program_->close_engine();
    }

    [[nodiscard]] fs::path logs() const { return scratch_.path() / "logs"; }

    library::engine::Opened opened(std::shared_ptr<door::Pool> pool, const std::string& id) {
        return library::engine::Opened{.info = {.id = id,
                                                .name = "Adopted",
                                                .label = "",
                                                .database = pool->database(),
                                                .folder = (scratch_.path() / id).string(),
                                                .created_at = ""},
                                       .target = "local",
                                       .cluster = std::nullopt,
                                       .pool = std::move(pool),
                                       .opened_ms = 12};
    }

    // What the gate wrote to the error log under "library open", oldest first.
    std::vector<std::string> library_open_log() const {
        std::vector<std::string> messages;
        for (const auto& entry : errlog::recent_in(logs(), 50)) {
            if (entry.place == "library open") {
                messages.insert(messages.begin(), entry.message);
            }
        }
        return messages;
    }

    support::TempFolder scratch_;
    app::Runtime runtime_{common::Environment({}), std::make_shared<support::MemorySecretStore>()};
    std::unique_ptr<app::Program> program_;
};

TEST_F(Adoption, FillsTheStateHoldsTheWorkspaceAndStartsTheCatchUp) {
    // A stand-in for the catalogue's batch, so the catch-up's call can be seen.
    run("CREATE TABLE catch_up_calls (batch int);"
        "CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int LANGUAGE sql AS "
        "$$ INSERT INTO catch_up_calls VALUES (p_limit); SELECT 0 $$;");

    const library::LibraryInfo info = program_->adopt_open_library(opened(pool(), "lib-a"));
    EXPECT_EQ(info.id, "lib-a");

    EXPECT_EQ(program_->state().app_config()["connected"], true);
    EXPECT_EQ(program_->state().app_config()["connectError"], nullptr);
    auto rings = program_->state().rings_of();
    ASSERT_TRUE(rings) << rings.failure_text();
    EXPECT_EQ(rings->ring1, pool());
    ASSERT_NE(rings->workspace, nullptr);
    EXPECT_EQ(rings->workspace->id(), "default");
    EXPECT_EQ(program_->state().library().opened_ms, 12U);
    EXPECT_TRUE(program_->history().ensure_writable());
    EXPECT_EQ(library_open_log(), std::vector<std::string>());

    std::string calls;
    for (int i = 0; i < 200 && calls.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        calls = scalar("SELECT coalesce(string_agg(batch::text, ','), '') FROM catch_up_calls");
    }
    EXPECT_EQ(calls, "500");
}

// The start-up reopen finishing after the user's own opening: the older opening is not installed,
// and the state keeps serving the library the engine opened last.
TEST_F(Adoption, AnOpeningOvertakenByALaterOneIsNotInstalled) {
    library::engine::Opened later = opened(pool(), "lib-later");
    later.order = 2;
    library::engine::Opened earlier = opened(pool(), "lib-earlier");
    earlier.order = 1;
    EXPECT_EQ(program_->adopt_open_library(later).id, "lib-later");
    EXPECT_EQ(program_->adopt_open_library(earlier).id, "lib-earlier");
    EXPECT_EQ(program_->state().library().library->id, "lib-later");
}

TEST_F(Adoption, AFailedArchiveCheckClosesTheGateUntilAnOpeningWhoseCheckPasses) {
    auto missing = support::beside_params(pool()->database() + "_missing");
    ASSERT_TRUE(missing) << missing.failure_text();
    program_->adopt_open_library(opened(std::make_shared<door::Pool>(*missing, 1), "lib-gone"));

    // The state is filled all the same: reading commands work, changing ones are refused.
    EXPECT_EQ(program_->state().app_config()["connected"], true);
    EXPECT_TRUE(program_->state().rings_of());
    EXPECT_EQ(program_->history().ensure_writable().error().text(),
              commands::history_store::refusal_text);
    const auto logged = library_open_log();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_TRUE(logged[0].starts_with("failed to open the archive: ")) << logged[0];
    EXPECT_NE(logged[0].find("does not exist"), std::string::npos) << logged[0];
    const auto stored = program_->history().failure();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("failed to open the archive: ")) << *stored;

    program_->adopt_open_library(opened(pool(), "lib-b"));
    EXPECT_TRUE(program_->history().ensure_writable());
    EXPECT_EQ(program_->state().library().library->id, "lib-b");
    EXPECT_EQ(library_open_log().size(), 1U);
}

// A maker of a thumbnail in a process of its own: makes `path` and holds it locked, as the
// program does while the thumbnail tool writes it, until it is killed.
pid_t maker_holding(const fs::path& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int file =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (file < 0 || ::flock(file, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) {
            ::_exit(1);
        }
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool held = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return held ? child : -1;
}

void end_process(pid_t process) {
    ::kill(process, SIGKILL);
    ::waitpid(process, nullptr, 0);
}

// What sessions killed while making thumbnails left goes when a library is opened, from the
// library's own thumbnail folder and from the one the settings name; the file of a maker still
// alive in another process (another copy of the program) stays.
TEST_F(Adoption, AnOpeningSweepsWhatKilledThumbnailMakersLeft) {
    const fs::path own = scratch_.path() / "lib-a" / "thumbs";
    const fs::path chosen = scratch_.path() / "chosen thumbs";
    fs::create_directories(own);
    fs::create_directories(chosen);
    fs::create_directories(scratch_.path() / "support");
    std::ofstream(scratch_.path() / "support" / "settings.json")
        << nlohmann::json{{"pictures", {{"thumbs", chosen.string()}}}}.dump();
    const auto temporary = [](char digit) {
        const std::string id =
            fmt::format("{0}{0}{0}{0}{0}{0}{0}{0}-{0}{0}{0}{0}-4{0}{0}{0}-8{0}{0}{0}-"
                        "{0}{0}{0}{0}{0}{0}{0}{0}{0}{0}{0}{0}",
                        digit);
        return "." + id + "." + id + ".jpg";
    };
    const pid_t killed = maker_holding(own / temporary('1'));
    const pid_t killed_too = maker_holding(chosen / temporary('2'));
    const pid_t alive = maker_holding(own / temporary('3'));
    ASSERT_GT(killed, 0);
    ASSERT_GT(killed_too, 0);
    ASSERT_GT(alive, 0);
    end_process(killed);
    end_process(killed_too);

    program_->adopt_open_library(opened(pool(), "lib-a"));
    EXPECT_EQ(support::names_in(own), std::vector<std::string>{temporary('3')});
    EXPECT_EQ(support::names_in(chosen), std::vector<std::string>());
    end_process(alive);
}

// Adoption starts the run's automatic backups: without a backup of the current UTC day the library
// gets its open-time backup, and stopping the runtime ends the hourly loop.
TEST_F(Adoption, StartsTheOpenTimeBackupOfTheAdoptedLibrary) {
    // The PostgreSQL programs sign in as the operating-system user with the password file of the
    // program's HOME.
    auto tools = backup_test::beside_tools();
    ASSERT_TRUE(tools) << tools.failure_text();
    auto admin = support::beside_params();
    ASSERT_TRUE(admin) << admin.failure_text();
    const fs::path passfile = scratch_.path() / ".pgpass";
    std::ofstream(passfile) << "*:*:*:" << ::getpwuid(::geteuid())->pw_name << ":"
                            << admin->password << "\n";
    fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);

    const library::LibraryInfo info = program_->adopt_open_library(opened(pool(), "lib-a"));
    runtime_.stop();
    for (const auto& entry : errlog::recent_in(logs(), 50)) {
        EXPECT_NE(entry.place, "backup") << entry.message;
    }
    const std::vector<fs::path> made = backup::list(info.folder, info.database);
    ASSERT_EQ(made.size(), 1U);
    EXPECT_TRUE(backup::seal::is_sealed(made.front()));
    // The key was made in the run's keyring.
    EXPECT_TRUE(runtime_.credentials()->stored_backup_key().value_or(std::nullopt).has_value());
}

} // namespace
