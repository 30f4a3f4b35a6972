// The parts of the desktop shell that need no display: the menu, the asset scope, start at login,
// the context thread and the start-up's choice of folders.

#include "backup/beside_tools.hpp"
#include "backup/daily.hpp"
#include "backup/seal.hpp"
#include "errlog/errlog.hpp"
#include "import/mapping/storage.hpp"
#include "lib/history_store.hpp"
#include "reports/update_check.hpp"
#include "rings/workspace/workspace.hpp"
#include "shell/app_menu.hpp"
#include "shell/asset_scope.hpp"
#include "shell/autostart.hpp"
#include "shell/context_thread.hpp"
#include "shell/startup.hpp"
#include "support/database.hpp"
#include "support/memory_secret_store.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using shell::app_menu::Item;
using shell::app_menu::Menu;
using shell::app_menu::Submenu;

const std::vector<Item> zoom_items = {{"zoom-in", "Zoom In", "CmdOrCtrl+="},
                                      {"zoom-out", "Zoom Out", "CmdOrCtrl+-"},
                                      {"zoom-actual", "Actual Size", "CmdOrCtrl+0"},
                                      {}};
const Item support_item{"contact-support", "Contact support…", ""};

TEST(AppMenu, ZoomItemsLeadTheViewMenuAndSupportEndsHelp) {
    Menu base{.submenus = {{.title = "View", .items = {{"full", "Full Screen", ""}}},
                           {.title = "Help", .items = {{"about", "About", ""}}}}};
    const Menu built = shell::app_menu::build(base);
    std::vector<Item> view = zoom_items;
    view.push_back({"full", "Full Screen", ""});
    EXPECT_EQ(built.submenus.at(0), (Submenu{.title = "View", .items = view}));
    EXPECT_EQ(built.submenus.at(1),
              (Submenu{.title = "Help", .items = {{"about", "About", ""}, support_item}}));
}

TEST(AppMenu, MissingViewAndHelpMenusAreMade) {
    const Menu built = shell::app_menu::build(Menu{.submenus = {{.title = "File", .items = {}}}});
    ASSERT_EQ(built.submenus.size(), 3U);
    EXPECT_EQ(built.submenus[1], (Submenu{.title = "View", .items = zoom_items}));
    EXPECT_EQ(built.submenus[2], (Submenu{.title = "Help", .items = {support_item}}));
}

TEST(AppMenu, ItemsPushTheirEvents) {
    using shell::app_menu::PageEvent;
    const std::vector<std::pair<std::string, std::optional<PageEvent>>> cases = {
        {"zoom-in", PageEvent{"view-zoom", "in"}},
        {"zoom-out", PageEvent{"view-zoom", "out"}},
        {"zoom-actual", PageEvent{"view-zoom", "actual"}},
        {"contact-support", PageEvent{"contact-support", ""}},
        {"Zoom-In", std::nullopt},
        {"quit", std::nullopt},
    };
    for (const auto& [id, event] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(shell::app_menu::on_event(id), event);
    }
    EXPECT_TRUE(shell::app_menu::on_event("contact-support")->payload.is_string());
}

TEST(AssetScope, ServesOnlyFilesInsideAllowedFolders) {
    support::TempFolder scratch;
    const fs::path allowed = scratch.path() / "thumbs";
    const fs::path sibling = scratch.path() / "thumbs-other";
    fs::create_directories(allowed / "sub");
    fs::create_directories(sibling);
    for (const fs::path& file : {allowed / "a b.png",
                                 allowed / "sub" / "c.jpg",
                                 sibling / "d.png",
                                 scratch.path() / "secret.txt"}) {
        std::ofstream(file) << "x";
    }
    fs::create_symlink(scratch.path() / "secret.txt", allowed / "link.png");
    fs::create_symlink(scratch.path(), allowed / "up");

    shell::AssetScope scope;
    EXPECT_FALSE(scope.open("%2F" + (allowed / "a b.png").string().substr(1)));
    ASSERT_TRUE(scope.allow(allowed / "." / ""));
    const auto encode = [](const fs::path& path) {
        std::string out;
        for (const char c : path.string()) {
            out += c == '/'   ? std::string("%2F")
                   : c == ' ' ? std::string("%20")
                              : std::string(1, c);
        }
        return out;
    };
    const std::vector<std::pair<fs::path, bool>> cases = {
        {allowed / "a b.png", true},
        {allowed / "sub" / "c.jpg", true},
        {allowed / "sub" / ".." / "a b.png", true},
        {allowed / ".." / "secret.txt", false},
        {sibling / "d.png", false},
        {allowed / "link.png", false},
        {allowed / "up" / "secret.txt", false},
        {allowed / "sub", false},
        {allowed / "missing.png", false},
    };
    for (const auto& [path, served] : cases) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(scope.open(encode(path)).has_value(), served);
    }
    EXPECT_FALSE(scope.open("relative%2Fa.png"));
    EXPECT_FALSE(scope.open("%2"));
    EXPECT_FALSE(scope.open("%00"));
    EXPECT_EQ(scope.allow(scratch.path() / "secret.txt").error().text(),
              (scratch.path() / "secret.txt").string() + " is not a folder");
    EXPECT_FALSE(scope.allow(scratch.path() / "missing"));
}

TEST(Autostart, EntryStartsTheProgramAndCanBeRemoved) {
    support::TempFolder scratch;
    const common::Environment environment({{"HOME", scratch.path().string()}});
    const fs::path entry =
        scratch.path() / ".config" / "autostart" / "org.trezzolane.collection.desktop";
    EXPECT_EQ(*shell::autostart::entry_path(environment), entry);
    EXPECT_FALSE(shell::autostart::is_enabled(environment));
    ASSERT_TRUE(shell::autostart::enable(environment, "/opt/tc x/bin/trezzolane-collection"));
    EXPECT_TRUE(shell::autostart::is_enabled(environment));
    std::ifstream file(entry);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nExec=\"/opt/tc x/bin/trezzolane-collection\"\n"), std::string::npos)
        << text;
    ASSERT_TRUE(shell::autostart::disable(environment));
    EXPECT_FALSE(shell::autostart::is_enabled(environment));
    EXPECT_TRUE(shell::autostart::disable(environment));

    const common::Environment config(
        {{"HOME", "/nowhere"}, {"XDG_CONFIG_HOME", scratch.path().string()}});
    EXPECT_EQ(*shell::autostart::entry_path(config),
              scratch.path() / "autostart" / "org.trezzolane.collection.desktop");
    EXPECT_FALSE(shell::autostart::entry_path(common::Environment({})));
}

TEST(Autostart, EntryQuotesTheProgramPathForExec) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/tc x/bin/p", R"("/opt/tc x/bin/p")"},
        {R"(/opt/a$b"c`d/p)", R"("/opt/a\\$b\\"c\\`d/p")"},
        {R"(/opt/a\b/p)", R"("/opt/a\\\\b/p")"},
        {"/opt/100%/p", R"("/opt/100%%/p")"},
        {"/opt/a\nb\tc/p", R"("/opt/a\nb\tc/p")"},
    };
    for (const auto& [program, exec] : cases) {
        SCOPED_TRACE(program);
        EXPECT_EQ(shell::autostart::entry_text(program),
                  "[Desktop Entry]\nType=Application\nName=Trezzolane Collection\nExec=" + exec +
                      "\nIcon=org.trezzolane.collection\nTerminal=false\nX-GNOME-Autostart-enabled="
                      "true\n");
    }
}

TEST(ContextThread, RunsOnItsOwnLargeStackAndReportsFailures) {
    std::size_t stack = 0;
    const auto measured = shell::run_on_context_thread([&]() -> common::Result<void> {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        return common::ok();
    });
    ASSERT_TRUE(measured);
    EXPECT_GE(stack, shell::context_stack_bytes);

    EXPECT_EQ(shell::run_on_context_thread(
                  []() -> common::Result<void> { return common::fail("no page"); })
                  .error()
                  .text(),
              "no page");
    EXPECT_EQ(shell::run_on_context_thread(
                  []() -> common::Result<void> { throw std::runtime_error("broken"); })
                  .error()
                  .text(),
              "broken");
    EXPECT_TRUE(shell::build_context());
}

TEST(Startup, SupportFolderFromTheEnvironmentUnlessEmptyOrNotText) {
    const common::Environment named({{"HOME", "/home/c"}, {"TREZZOLANE_APP_SUPPORT", "/data/tc"}});
    EXPECT_EQ(shell::choose_support_dir(named), fs::path("/data/tc"));
    const fs::path real = "/home/c/.local/share/org.trezzolane.collection";
    EXPECT_EQ(shell::choose_support_dir(
                  common::Environment({{"HOME", "/home/c"}, {"TREZZOLANE_APP_SUPPORT", ""}})),
              real);
    EXPECT_EQ(shell::choose_support_dir(common::Environment(
                  {{"HOME", "/home/c"}, {"TREZZOLANE_APP_SUPPORT", std::string("/x\xff")}})),
              real);
}

TEST(Startup, WithoutACurrentLibraryNothingReopens) {
    support::TempFolder scratch;
    const common::Environment environment(
        {{"HOME", scratch.path().string()},
         {"TREZZOLANE_APP_SUPPORT", (scratch.path() / "support").string()}});
    std::vector<fs::path> allowed;
    shell::Runtime runtime(std::make_shared<support::MemorySecretStore>());
    auto program =
        shell::Program::start(environment,
                              runtime,
                              {.error_log_dir = scratch.path() / "logs",
                               .share_folder = scratch.path() / "share",
                               .allow_folder = [&](const fs::path& folder) -> common::Result<void> {
                                   allowed.push_back(folder);
                                   return common::ok();
                               }});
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
              reports::update_check::app_stamp());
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
    shell::Runtime runtime(std::make_shared<support::MemorySecretStore>());
    auto program = shell::Program::start(environment,
                                         runtime,
                                         {.error_log_dir = scratch.path() / "logs",
                                          .share_folder = scratch.path() / "share",
                                          .allow_folder = {}});
    program->wait_for_reopen();
    EXPECT_FALSE(program->state().library_opening());
    EXPECT_EQ(program->state().app_config()["connectError"],
              "no library with id gone-id is in the registry");
    EXPECT_EQ(program->state().app_config()["connected"], false);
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
        program_ = shell::Program::start(environment,
                                         runtime_,
                                         {.error_log_dir = logs(),
                                          .share_folder = scratch_.path() / "share",
                                          .allow_folder = {}});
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
    shell::Runtime runtime_{std::make_shared<support::MemorySecretStore>()};
    std::unique_ptr<shell::Program> program_;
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
              lib::history_store::refusal_text);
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
