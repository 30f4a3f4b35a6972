/*
 * Checks how works are looked up for a runner: the picture file behind a work, the field values it
 * is given, how many works a scope holds, and which works a run still has to do. The picture test
 * needs only folders on disk. The database tests commit their rows through the fixture first, then
 * read them back over a connection opened afterwards, so nothing passes because of state left in
 * the writing session.
 */
#include "common/files.hpp"
#include "runner_host/works.hpp"
#include "support/matchers.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using runner_host::records::Scope;
using runner_host::works::WorkRow;

TEST(RunnerWorksTest, APictureIsAPlainPathInsideTheFirstFolderHoldingIt) {
    support::TempFolder temp;
    // Resolved first, because the expected file is compared as a path: a temporary folder reached
    // through a link would otherwise differ from a resolved answer.
    const fs::path root = fs::canonical(temp.path());
    const fs::path first = root / "f1";
    const fs::path second = root / "f2";
    fs::create_directories(first / "a");
    fs::create_directories(second / "a");
    // Folder "a" exists under both roots but the picture only under the second, so the search has
    // to go on past a first root that merely holds the right folder.
    ASSERT_THAT(common::write_atomically(second / "a" / "b.jpg", "jpeg"), support::Holds());
    ASSERT_THAT(common::write_atomically(root / "outside.jpg", "jpeg"), support::Holds());
    // The link's own name is plain and lies inside the first folder; only its target is outside
    // both.
    fs::create_symlink(root / "outside.jpg", first / "link.jpg");
    const std::vector<fs::path> folders{first, second};

    struct Case {
        std::optional<std::string> path;
        bool has_picture;
        std::optional<fs::path> file;
    };

    // The first two cases differ only in has_picture, so a file on disk is not enough when the
    // work says it has none. "./a/b.jpg" would reach the same existing file and still gives
    // nothing: the path must already be in plain form, not just end up inside a folder.
    for (const Case& c : std::vector<Case>{
             {"a/b.jpg", true, second / "a" / "b.jpg"},
             {"a/b.jpg", false, std::nullopt},
             {std::nullopt, true, std::nullopt},
             {"../outside.jpg", true, std::nullopt},
             {(root / "outside.jpg").string(), true, std::nullopt},
             {"./a/b.jpg", true, std::nullopt},
             {"link.jpg", true, std::nullopt},
             {"a/missing.jpg", true, std::nullopt},
         }) {
        SCOPED_TRACE(c.path.value_or("(none)"));
        const WorkRow work{.id = "w", .picture_path = c.path, .has_picture = c.has_picture};
        EXPECT_EQ(runner_host::works::picture_file(folders, work), c.file);
    }
}

class RunnerWorksDatabaseTest : public support::LibraryDatabaseTest {
protected:
    // The setting is made with its last argument true and the lock is a transaction lock, so both
    // end at COMMIT. The statements must therefore run inside this same transaction. The SQL is
    // passed as an argument, not as the format, so braces in it are left alone.
    void as_writer(std::string_view sql) {
        run(fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
                        "pg_advisory_xact_lock(7106060); {}; COMMIT;",
                        sql));
    }
};

TEST_F(RunnerWorksDatabaseTest, TheValueARunnerReadsIsTheEarliestOfTheBestOrigin) {
    // An id made from md5 of a letter is the same each time, so later statements can name a work
    // without reading its id back.
    as_writer("INSERT INTO art_works (id, source, source_id, title, rights) VALUES "
              "(md5('a')::uuid, 'museum', 'a', 'Own title', 'public'), "
              "(md5('b')::uuid, 'museum', 'b', NULL, 'unknown')");
    // Origin is weighed before time. For a, the museum's medium beats the older internet one, and
    // of the two museum rows the earlier wins; its place comes from the curator although the
    // museum's row is older. For b, "measured" beats an older row of an origin named "scraped",
    // and the curator beats a "derived" row even though that row's layer is "curator-override".
    // The inner quotes make each value a JSON string.
    as_writer(
        R"sql(INSERT INTO art_facts (work_id, field, value, source_type, layer, added_at) VALUES
        (md5('a')::uuid, 'medium', '"museum first"', 'museum', 'm1', '2024-01-01'),
        (md5('a')::uuid, 'medium', '"museum later"', 'museum', 'm2', '2024-01-02'),
        (md5('a')::uuid, 'medium', '"internet"', 'internet', 'i', '2023-01-01'),
        (md5('a')::uuid, 'place', '"museum"', 'museum', 'm', '2024-01-01'),
        (md5('a')::uuid, 'place', '"curator later"', 'curator', 'c', '2024-02-01'),
        (md5('b')::uuid, 'medium', '"odd origin"', 'scraped', 'x', '2024-01-01'),
        (md5('b')::uuid, 'medium', '"measured"', 'measured', 'x', '2024-03-01'),
        (md5('b')::uuid, 'place', '"override"', 'derived', 'curator-override', '2024-03-01'),
        (md5('b')::uuid, 'place', '"curator"', 'curator', 'c', '2024-01-01'))sql");
    const std::string a = scalar("SELECT md5('a')::uuid::text");
    const std::string b = scalar("SELECT md5('b')::uuid::text");
    const std::vector<WorkRow> window{
        {.id = a, .title = "Own title", .rights = "public"},
        {.id = b, .rights = "unknown"},
    };
    door::pg::Connection connection = connect_again();

    // No fact exists for "inscription" and b has no title. Such fields are left out of the object,
    // not given as null.
    auto fields = runner_host::works::fields_in_use(
        connection, window, {"medium", "place", "title", "rights", "inscription"});
    ASSERT_THAT(fields, support::Holds());
    EXPECT_EQ((*fields)[0],
              (nlohmann::json{{"medium", "museum first"},
                              {"place", "curator later"},
                              {"title", "Own title"},
                              {"rights", "public"}}));
    EXPECT_EQ(
        (*fields)[1],
        (nlohmann::json{{"medium", "measured"}, {"place", "curator"}, {"rights", "unknown"}}));

    // Asking for no fields still gives one empty object for each work, so the answers stay in step
    // with the window.
    auto none = runner_host::works::fields_in_use(connection, window, {});
    ASSERT_THAT(none, support::Holds());
    EXPECT_EQ(*none, (std::vector<nlohmann::json>(2, nlohmann::json::object())));
}

TEST_F(RunnerWorksDatabaseTest, CountsLeaveOutWithdrawnWorksAndNameAMissingTable) {
    as_writer("INSERT INTO art_works (id, source, source_id, has_picture, withdrawn_at) VALUES "
              "(md5('a')::uuid, 'museum', 'a', true, NULL), "
              "(md5('b')::uuid, 'museum', 'b', false, NULL), "
              "(md5('c')::uuid, 'museum', 'c', true, now())");
    const std::string selection = "5e1ec700-0000-4000-8000-000000000001";
    // The selection takes in all three works, the withdrawn one too, so a count of 2 for it shows
    // that withdrawal is checked inside a selection as well.
    run(fmt::format("INSERT INTO trezzolane_workspace.selection_works (selection_id, work_id) "
                    "SELECT '{}', id FROM art_works",
                    selection));
    door::pg::Connection connection = connect_again();
    runner_host::manifest::Manifest manifest;
    const Scope whole{};
    const Scope chosen{.kind = Scope::Kind::selection, .id = selection, .whole_library = false};
    EXPECT_THAT(runner_host::works::count(connection, manifest, whole), support::Holds());
    EXPECT_EQ(*runner_host::works::count(connection, manifest, whole), 2);
    EXPECT_EQ(*runner_host::works::count(connection, manifest, chosen), 2);
    // Works a and c have pictures, but c is withdrawn, which leaves 1.
    manifest.needs_picture = true;
    EXPECT_EQ(*runner_host::works::count(connection, manifest, chosen), 1);
}

TEST_F(RunnerWorksDatabaseTest, AWindowHoldsTheRunsPendingWorksInTheRunsOrder) {
    // PostgreSQL arrays start at 1, so w1 to w4 get the titles b, a, none and c.
    as_writer("INSERT INTO art_works (id, source, source_id, title) SELECT md5('w' || i)::uuid, "
              "'museum', 'w' || i, (ARRAY['b', 'a', NULL, 'c'])[i] FROM generate_series(1, 4) i "
              "ORDER BY i");
    const std::string run_id = "a0000000-0000-4000-8000-000000000001";
    // w4 is done in this run but pending in the second one, so a window that mixed up the runs
    // would show w4 or repeat the others.
    run(fmt::format("INSERT INTO runner_run_items (run_id, work_id, state) SELECT '{0}', id, "
                    "CASE WHEN source_id = 'w4' THEN 'done' ELSE 'pending' END FROM art_works; "
                    "INSERT INTO runner_run_items (run_id, work_id, state) SELECT "
                    "'b0000000-0000-4000-8000-000000000002', id, 'pending' FROM art_works",
                    run_id));
    door::pg::Connection connection = connect_again();
    // A failed read is recorded as a test failure and gives an empty list, so the comparison after
    // it fails too instead of reading a missing window.
    const auto source_ids = [&](std::optional<runner_host::records::Order> order,
                                std::int64_t limit) {
        std::vector<std::string> ids;
        auto window = runner_host::works::pending_window(connection, run_id, order, limit);
        EXPECT_THAT(window, support::Holds());
        if (window) {
            for (const WorkRow& work : *window) {
                ids.push_back(work.source_id);
            }
        }
        return ids;
    };
    EXPECT_EQ(source_ids(std::nullopt, 200), (std::vector<std::string>{"w1", "w2", "w3"}));
    // By title, a (w2) comes before b (w1), and the untitled w3 goes last, so the limit of 2 below
    // drops it.
    EXPECT_EQ(source_ids(runner_host::records::Order::title, 200),
              (std::vector<std::string>{"w2", "w1", "w3"}));
    EXPECT_EQ(source_ids(runner_host::records::Order::title, 2),
              (std::vector<std::string>{"w2", "w1"}));
}

} // namespace
