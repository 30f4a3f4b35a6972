/*
 * Builds a ready library in layers so that tests can apply writes or call release commands against
 * it. The first fixture saves the library's file in a temporary folder, notes that folder under
 * the database's name and adds two works and their group; writes made through it carry the release
 * steps along. The second fixture puts a workspace on the same pool, adopts it into a shared state
 * and calls commands by name through a table. Each SetUp runs its base first, because the later
 * layers point at objects the earlier ones make.
 */
#pragma once

// The release tests' library: a database at the full schema with two works in a group, the
// library's folder open to the writers' release steps, and the release commands over a shared state
// that holds the library.

#include "commands/app_state.hpp"
#include "commands/history_store.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "release/commands.hpp"
#include "release/writer.hpp"
#include "release_fixture.hpp"
#include "rings/workspace/workspace.hpp"
#include "support/commands.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <set>

namespace release_test {

namespace fs = std::filesystem;

inline const std::string group_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string w1 = "11111111-1111-4111-8111-111111111111";
inline const std::string w2 = "22222222-2222-4222-8222-222222222222";

// The release files directly in `folder` (not the index, not temporaries).
inline std::set<std::string> release_files(const fs::path& folder) {
    std::set<std::string> found;
    // With an error code, a folder that does not exist gives an empty range instead of an
    // exception, so the result is then an empty set.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "index.json") {
            found.insert(name);
        }
    }
    return found;
}

class WriterReleasesTest : public ReleaseTest {
protected:
    void SetUp() override {
        ReleaseTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so the derived one
        // has to look for it before it goes on.
        if (HasFatalFailure()) {
            return;
        }
        // The site takes the address of folders_, which is still empty here; the folder noted a
        // few lines below is reached through the same object.
        releases_.emplace(release::ReleaseSite{.open_folders = &folders_,
                                               .settings_base = support_folder().path()});
        write_library_file(std::nullopt);
        folders_.note(database_name(), library_.path());
        add_work({.id = w1, .title = "One"});
        add_work({.id = w2, .title = "Two"});
        add_group({.group_id = group_id,
                   .kind = "collection",
                   .slug = "dutch masters",
                   .title = "Dutch Masters",
                   .cover_work_ids = {w1}},
                  {w1, w2});
    }

    // The other fields are fixed, so a test can call this again to change `sends` alone. A failed
    // save marks the test as fatally failed but returns only from this helper.
    void write_library_file(std::optional<std::string> sends) {
        library::registry::LibraryFile file;
        file.id = "lib-1";
        file.name = "Harbour Museum";
        file.label = "test";
        // The same name that SetUp notes the folder under, so the file and the open folder agree
        // on the database.
        file.database = database_name();
        file.created_at = "2026-12-14T00:00:00Z";
        file.sends = std::move(sends);
        ASSERT_TRUE(library::registry::save_library_file(library_.path(), file));
    }

    // Runs the changes as the fixture's actor and passes the release steps as the last argument.
    // It dereferences releases_, so SetUp must have filled it.
    rings::RingResult<rings::ring1::ApplyReceipt> apply(std::vector<ws::Change> changes,
                                                        std::string_view batch) {
        return rings::ring1::apply_ops(*pool(), changes, actor(), batch, {}, &*releases_);
    }

    nlohmann::json index() {
        auto read = common::read_json_file(releases_folder() / "index.json");
        EXPECT_TRUE(read) << read.failure_text();
        // A failed read is reported above and gives a null value, since a function that returns
        // something cannot use ASSERT.
        return read ? *read : nlohmann::json();
    }

    fs::path releases_folder() const { return library_.path() / "releases"; }

    support::TempFolder library_;
    library::engine::OpenFolders folders_;
    // Declared after folders_, so it is destroyed before the object its site points to.
    std::optional<release::WriterReleases> releases_;
};

class ReleaseCommandsTest : public WriterReleasesTest {
protected:
    void SetUp() override {
        WriterReleasesTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The commands name the curator of the test's own settings as their writes' actor.
        context_.environment = support_environment();
        workspace_ = std::make_shared<ws::LocalSchemaWorkspace>(pool(), "default");
        auto info = std::make_shared<library::LibraryInfo>();
        info->folder = library_.path().string();
        // state_ starts without a current library; adopting this one gives the commands something
        // to work on.
        state_.adopt(commands::OpenLibrary{.pool = pool(),
                                           .workspace = workspace_,
                                           .target = "local",
                                           .database = "library_test",
                                           .library = info,
                                           .opened_ms = 1});
        auto built = commands::CommandTable::build({release::commands::command_rows()});
        ASSERT_TRUE(built) << built.failure_text();
        table_.emplace(std::move(*built));
        // Points into the optional the base SetUp filled, so a test must not reset releases_ while
        // it still calls commands.
        context_.releases = &*releases_;
    }

    common::Result<nlohmann::ordered_json> call(std::string_view name, const nlohmann::json& args) {
        return support::call(*table_, name, args, context_);
    }

    // Expects the command to fail and gives back its message for comparison; an unexpected answer
    // fails the test and gives an empty string.
    std::string refusal(std::string_view name, const nlohmann::json& args) {
        auto reply = call(name, args);
        EXPECT_FALSE(reply) << name << " answered " << (reply ? reply->dump() : "");
        return reply ? std::string() : reply.failure_text();
    }

    nlohmann::ordered_json preview(const nlohmann::json& args) {
        auto reply = call("send_preview", args);
        EXPECT_TRUE(reply) << reply.failure_text();
        return reply ? *reply : nlohmann::ordered_json();
    }

    std::shared_ptr<ws::LocalSchemaWorkspace> workspace_;
    support::TempFolder logs_;
    commands::AppState state_{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history_{logs_.path()};
    // The initialiser uses state_, history_ and logs_, so those members have to stay declared
    // before it.
    commands::Context context_{.state = state_, .history = history_, .error_log_dir = logs_.path()};
    std::optional<commands::CommandTable> table_;
};

} // namespace release_test
