// The program's start-up without a window: the support folder, the shared state and the library
// engine it makes, the reopen of the current library, and the adoption of an opened library.

#include "about/update_check.hpp"
#include "app/runtime.hpp"
#include "app/startup.hpp"
#include "backup/beside_tools.hpp"
#include "backup/daily.hpp"
#include "backup/keys.hpp"
#include "backup/restore_library.hpp"
#include "backup/seal.hpp"
#include "commands/history_store.hpp"
#include "common/app_support.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "errlog/errlog.hpp"
#include "import/mapping/storage.hpp"
#include "library/credential.hpp"
#include "library/packed.hpp"
#include "library/registry.hpp"
#include "rings/workspace/workspace.hpp"
#include "shell/asset_scope.hpp"
#include "support/database.hpp"
#include "support/memory_secret_store.hpp"
#include "support/processes.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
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

// ---- a private cluster that a killed copy of the program left running ----

using namespace std::chrono_literals;

using support::children_named;
using support::eventually;
using support::text_of;

// The PostgreSQL servers (postmasters, not their helpers) working in a folder under `root`, by
// process id, with their data folders.
std::map<pid_t, fs::path> servers_under(const fs::path& root) {
    std::map<pid_t, fs::path> found;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        const fs::path cwd = fs::read_symlink(entry->path() / "cwd", unreadable);
        const std::string stat = text_of(entry->path() / "stat");
        const std::size_t state = stat.rfind(") ");
        if (unreadable || !cwd.string().starts_with(root.string() + "/") ||
            state == std::string::npos || stat.substr(state + 2, 1) == "Z" ||
            !text_of(entry->path() / "cmdline").starts_with("/") ||
            text_of(cwd / "postmaster.pid").rfind(name + "\n", 0) != 0) {
            continue;
        }
        found.emplace(std::stoi(name), cwd);
    }
    return found;
}

// A copy of the program in a process (and process group) of its own, as a user starts one beside
// another, talking with the test in lines and one-letter requests; killed with its group when it
// goes.
class ProgramCopy {
public:
    explicit ProgramCopy(const std::function<bool(ProgramCopy&)>& body) {
        int up[2];
        int down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::close(up[0]);
            ::close(down[1]);
            said_.reset(up[1]);
            asked_.reset(down[0]);
            ::_exit(body(*this) ? 0 : 1);
        }
        // Both sides, so the group exists whichever runs first.
        ::setpgid(pid_, pid_);
        ::close(up[1]);
        ::close(down[0]);
        said_.reset(up[0]);
        asked_.reset(down[1]);
    }

    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    ~ProgramCopy() { kill(); }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // In the copy: a line to the test.
    void say(const std::string& line) const {
        static_cast<void>(common::write_all(said_.get(), line + "\n"));
    }

    // In the copy: the test's next request; 's' once the test is gone.
    [[nodiscard]] char asked() const {
        char request = 's';
        return ::read(asked_.get(), &request, 1) == 1 ? request : 's';
    }

    // In the test: asks the copy.
    void ask(char request) const { static_cast<void>(::write(asked_.get(), &request, 1)); }

    // In the test: the copy's next line; "" when it ended without one or after `limit`.
    [[nodiscard]] std::string next_line(std::chrono::milliseconds limit = 180s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const std::size_t at = heard_.find('\n'); at != std::string::npos) {
                std::string line = heard_.substr(0, at);
                heard_.erase(0, at + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd watched{.fd = said_.get(), .events = POLLIN, .revents = 0};
            const int ready = ::poll(
                &watched, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000)));
            if (ready < 0 && errno != EINTR) {
                return "";
            }
            if (ready > 0) {
                char piece[256];
                const ssize_t got = ::read(said_.get(), piece, sizeof piece);
                if (got <= 0) {
                    return "";
                }
                heard_.append(piece, static_cast<std::size_t>(got));
            } else if (left.count() <= 0) {
                return "";
            }
        }
    }

    // SIGKILL of the copy and of its process group, as a user's kill or the system's end.
    void kill() {
        if (pid_ > 0 && !ended_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ended_ = true;
        }
    }

    // Whether the copy ended by itself within `limit`, with status 0.
    [[nodiscard]] bool ended_well(std::chrono::milliseconds limit) {
        int status = 0;
        const bool ended =
            eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        ended_ = ended_ || ended;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    common::UniqueFd said_;
    common::UniqueFd asked_;
    std::string heard_;
};

// The megabytes of the regular files under a folder; what goes away meanwhile is passed over.
double megabytes_under(const fs::path& folder) {
    std::uintmax_t bytes = 0;
    std::error_code walk;
    for (fs::recursive_directory_iterator entry(folder, walk);
         !walk && entry != fs::recursive_directory_iterator();
         entry.increment(walk)) {
        std::error_code unreadable;
        const std::uintmax_t size =
            entry->is_regular_file(unreadable) ? entry->file_size(unreadable) : 0;
        bytes += unreadable ? 0 : size;
    }
    return static_cast<double>(bytes) / 1e6;
}

// A whole number from the environment, or `otherwise`.
int road_number(const char* name, int otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::stoi(text) : otherwise;
}

// A packed library of a museum's kind with a sealed backup, and copies of the program on the same
// login: one that restores the backup into a new library and is killed on the way, then the next
// start and a second copy beside it.
class LeftClusterTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() == 0) {
            GTEST_SKIP() << "PostgreSQL's programs do not run as root";
        }
        environment_ = common::Environment({{"HOME", (scratch_.path() / "h").string()},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"TREZZOLANE_APP_SUPPORT", support().string()}});
        library::registry::Settings settings;
        settings.database.mode = "packed";
        ASSERT_TRUE(library::registry::save_settings(support(), settings));
        // The copies share the keyring, as copies on one login do.
        library::credential::Credentials credentials(store_);
        ASSERT_TRUE(credentials.app_password());

        auto engine = library::engine::LibraryEngine::with_prefix(
            support(), std::string(app::database_prefix), surroundings());
        auto made = engine->create_filled("Museum", scratch_.path() / "museum", {}, {});
        ASSERT_TRUE(made) << made.failure_text();
        {
            auto lease = made->pool->get();
            ASSERT_TRUE(lease) << lease.failure_text();
            // A title and a description of a catalogue's length for each work, as the writer
            // would write them.
            ASSERT_TRUE((*lease)->exec_script(fmt::format(R"sql(
                BEGIN;
                SELECT set_config('trezzolane.writer', 'test', true),
                       pg_advisory_xact_lock(7106060);
                INSERT INTO art_works (id, title, source, source_id)
                    SELECT md5('w' || g)::uuid, 'Study of a harbour at dusk, number ' || g,
                           'museum', g::text
                    FROM generate_series(1, {0}) g;
                INSERT INTO art_facts (work_id, field, value, source_type, layer)
                    SELECT md5('w' || g)::uuid, 'title',
                           to_jsonb('Study of a harbour at dusk, number ' || g), 'museum', 'museum'
                    FROM generate_series(1, {0}) g;
                INSERT INTO art_facts (work_id, field, value, source_type, layer)
                    SELECT md5('w' || g)::uuid, 'description',
                           to_jsonb((SELECT string_agg(md5(g || '/' || n), ' ')
                                     FROM generate_series(1, 20) n)),
                           'museum', 'museum'
                    FROM generate_series(1, {0}) g;
                COMMIT;)sql",
                                                          works_)));
        }
        auto backup = backup::run_backup(
            backup::Surroundings{
                .door = door(),
                .backup_key =
                    [] { return common::Result<backup::seal::Key>(backup_test::key_of(5)); },
                .error_log_dir = logs()},
            backup::Subject{.programs_folder = library::packed::default_bin_dir(share()),
                            .target = "packed",
                            .database = made->info.database,
                            .library_folder = made->info.folder});
        ASSERT_TRUE(backup) << backup.failure_text();
        backup_ = *backup;
        // Nothing of the test process holds a cluster once the copies start.
        engine->close();
    }

    [[nodiscard]] fs::path support() const { return scratch_.path() / "s"; }

    [[nodiscard]] fs::path share() const { return scratch_.path() / "share"; }

    [[nodiscard]] fs::path logs() const { return scratch_.path() / "logs"; }

    [[nodiscard]] door::Setup door() const {
        return door::Setup{.real_app_support_dir = common::real_app_support_dir(environment_),
                           .environment = environment_.variables(),
                           .app_password = [store = store_] {
                               return library::credential::Credentials(store).app_password();
                           }};
    }

    [[nodiscard]] library::engine::Surroundings surroundings() const {
        return library::engine::Surroundings{.door = door(),
                                             .share_folder = share(),
                                             .probe_port = 0,
                                             .error_log_dir = logs(),
                                             .build_stamp = std::nullopt};
    }

    // The program started as a copy of it starts, once the reopen of its library has ended.
    [[nodiscard]] std::unique_ptr<app::Program> started(app::Runtime& runtime) const {
        auto program = app::Program::start(
            environment_,
            runtime,
            {.error_log_dir = logs(), .share_folder = share(), .set_asset_scope = {}});
        program->wait_for_reopen();
        return program;
    }

    // The body of a copy of the program: starts as the program does, says whether the library
    // the registry names opened, then creates a packed library ('c') or stops cleanly ('s') as
    // asked.
    [[nodiscard]] bool program_copy(ProgramCopy& self, const fs::path& created) const {
        app::Runtime runtime(environment_, store_);
        const auto program = started(runtime);
        const nlohmann::json config = program->state().app_config();
        self.say(config["connected"] == true ? "opened" : "not opened: " + config.dump());
        for (;;) {
            if (self.asked() == 'c') {
                auto made = program->engine().lock()->create_filled(
                    "Created", created, std::nullopt, std::nullopt);
                self.say(made ? "created" : "not created: " + made.failure_text());
                continue;
            }
            runtime.stop();
            program->close_engine();
            return true;
        }
    }

    // The data folders of the servers working under the scratch folder.
    [[nodiscard]] std::vector<fs::path> running() const {
        std::vector<fs::path> folders;
        for (const auto& [pid, folder] : servers_under(scratch_.path())) {
            folders.push_back(folder);
        }
        return folders;
    }

    support::TempFolder scratch_;
    common::Environment environment_{common::Environment::Variables{}};
    std::shared_ptr<support::MemorySecretStore> store_ =
        std::make_shared<support::MemorySecretStore>();
    // The museum's size: 20,000 works in the suite; TC_ROAD_WORKS sets another for a run by hand.
    int works_ = road_number("TC_ROAD_WORKS", 20000);
    fs::path backup_;
};

// A copy killed a second into pg_restore, while it restores a backup into a new library on the
// private cluster, leaves the new folder's server running with no parent. The next start, with a
// second copy starting beside it, stops that server and opens the private library in both; the
// second copy's clean stop leaves the server to the first, which creates a library, and whose clean
// stop leaves no server at all. TC_ROAD_KILL_MS sets how long pg_restore runs before the kill, for
// a run by hand; the run's figures are printed at its end.
TEST_F(LeftClusterTest, TheNextStartStopsTheServerAKilledRestoreLeftAndOpensThePrivateLibrary) {
    using Clock = std::chrono::steady_clock;
    const auto seconds_since = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    const fs::path restored = scratch_.path() / "restored";
    const auto restoring_from = Clock::now();
    ProgramCopy restorer([&](ProgramCopy& self) {
        app::Runtime runtime(environment_, store_);
        const auto program = started(runtime);
        self.say("restoring");
        auto made = backup::restore::restore_as_library(
            program->engine(), backup_test::sealed_request(backup_, "Restored", restored), logs());
        self.say(made ? "restored" : "not restored: " + made.failure_text());
        return made.has_value();
    });
    ASSERT_EQ(restorer.next_line(), "restoring");
    std::string ended_early;
    ASSERT_TRUE(eventually(
        [&] {
            ended_early = restorer.next_line(0ms);
            return !ended_early.empty() || !children_named(restorer.pid(), "pg_restore").empty();
        },
        180s));
    ASSERT_EQ(ended_early, "") << "the restore ended before its pg_restore ran";
    const double before_pg_restore = seconds_since(restoring_from);
    std::this_thread::sleep_for(std::chrono::milliseconds(road_number("TC_ROAD_KILL_MS", 1000)));
    ASSERT_FALSE(children_named(restorer.pid(), "pg_restore").empty())
        << "the restore ended before the kill; the backup is too small for this test";
    // How far the load came: the size of the new cluster's databases.
    const double loaded = megabytes_under(restored / "postgres" / "base");
    restorer.kill();
    EXPECT_EQ(running(), std::vector<fs::path>{fs::canonical(restored / "postgres")});

    const auto starting = Clock::now();
    ProgramCopy next(
        [&](ProgramCopy& self) { return program_copy(self, scratch_.path() / "created"); });
    ProgramCopy beside(
        [&](ProgramCopy& self) { return program_copy(self, scratch_.path() / "beside"); });
    EXPECT_EQ(next.next_line(), "opened");
    const double next_opened = seconds_since(starting);
    EXPECT_EQ(beside.next_line(), "opened");
    const double beside_opened = seconds_since(starting);
    const fs::path museum_data = fs::canonical(scratch_.path() / "museum" / "postgres");
    EXPECT_EQ(running(), std::vector<fs::path>{museum_data});

    // The second copy's clean stop leaves the server to the first, which goes on.
    beside.ask('s');
    EXPECT_TRUE(beside.ended_well(60s));
    EXPECT_EQ(running(), std::vector<fs::path>{museum_data});
    const auto creating = Clock::now();
    next.ask('c');
    EXPECT_EQ(next.next_line(), "created");
    const double created = seconds_since(creating);
    EXPECT_EQ(running(),
              std::vector<fs::path>{fs::canonical(scratch_.path() / "created" / "postgres")});
    const auto stopping = Clock::now();
    next.ask('s');
    EXPECT_TRUE(next.ended_well(60s));
    const double stopped = seconds_since(stopping);
    EXPECT_EQ(running(), std::vector<fs::path>());
    std::fprintf(stderr,
                 "road: %d works, a sealed backup of %.1f MB; pg_restore started %.1f s after the "
                 "restore began and was killed %d ms later, its cluster's databases then %.1f MB "
                 "(the museum's %.1f MB); the "
                 "next start opened the private "
                 "library in %.1f s, the copy beside it in %.1f s; the creation took %.1f s, the "
                 "clean stop %.1f s\n",
                 works_,
                 static_cast<double>(fs::file_size(backup_)) / 1e6,
                 before_pg_restore,
                 road_number("TC_ROAD_KILL_MS", 1000),
                 loaded,
                 megabytes_under(scratch_.path() / "museum" / "postgres" / "base"),
                 next_opened,
                 beside_opened,
                 created,
                 stopped);
}

} // namespace
