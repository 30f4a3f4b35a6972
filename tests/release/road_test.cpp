// The whole road of a release, through the program's own start-up and command table against the
// beside server: a library made, works brought in from a CSV file and applied, found in the
// catalogue, gathered into a group, sent to two places; then a change set and a hide that take
// works out of the live releases, the undo that their releases now stand in the way of, and one
// place withdrawn, as the Collections list's badges show.
//
// And the same road with a bring-in large enough that its search data waits for the background
// catch-up: a correction and a collection sent while works wait, the catch-up's end, and search
// that then answers as after a full rebuild.

#include "app/startup.hpp"
#include "app/table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/file_dialog.hpp"
#include "common/environment.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "door/pg.hpp"
#include "library/registry.hpp"
#include "rings/maintenance.hpp"
#include "support/commands.hpp"
#include "support/database.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace release_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Answers every chooser with the one path it was given.
class OnePath final : public commands::FileDialog {
public:
    explicit OnePath(fs::path path)
        : path_(std::move(path)) {}

    common::Result<std::optional<fs::path>> choose(const commands::DialogRequest&) override {
        return std::optional<fs::path>(path_);
    }

private:
    fs::path path_;
};

// Every record names a picture; only R-1's file is in the picture folder at first.
constexpr std::string_view csv =
    "ID,Title,Artist,License,Rights,Died,Picture\n"
    "R-1,Harbour at Dawn,Anna Vos,Public domain,Public domain,1650,R-1.png\n"
    "R-2,The Mill,Jan Smit,Public domain,Public domain,1701,R-2.png\n"
    "R-3,Quiet Street,Pieter Bos,Public domain,Public domain,1688,R-3.png\n";

// A picture of 4 x 3 pixels.
constexpr std::string_view png{
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00"
    "\x00\x00\x03\x08\x02\x00\x00\x00\x3b\x96\x39\x91\x00\x00\x00\x10\x49\x44\x41\x54\x78"
    "\x9c\x63\x38\x91\x62\x04\x47\x0c\x38\x39\x00\x47\x2a\x10\x69\xaa\xab\xbb\xaa\x00\x00"
    "\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73};

const json mapping = {
    {"format", "trezzolane.mapping/1"},
    {"id", "road-csv"},
    {"source", "road"},
    {"name", "Road"},
    {"reader", {{"kind", "csv"}}},
    {"identifier", {{"from", "ID"}}},
    {"fields",
     {{"title", {{"from", "Title"}}},
      {"artist_display", {{"from", "Artist"}}},
      {"license", {{"from", "License"}}}}},
    {"picture", {{"from", "Picture"}}},
    {"rights",
     {{"rules",
       json::array({{{"when", {{"column", "Rights"}, {"matches", "(?i)public domain"}}},
                     {"rights", "public_domain"}}})},
      {"default", "unknown"},
      {"death_year_from", "Died"},
      {"term_years", 70}}}};

class ReleaseRoad : public testing::Test {
protected:
    void SetUp() override {
        auto admin = support::beside_params();
        ASSERT_TRUE(admin) << admin.failure_text();
        admin_ = *admin;
        const fs::path support = scratch_.path() / "support";
        // The commands read the application-support folder from the environment of the start; the
        // start takes the database variables out of it, so the role comes back afterwards.
        ::setenv("TREZZOLANE_APP_SUPPORT", support.c_str(), 1);
        (void)common::Environment::capture_at_start();
        ::setenv("PGUSER", admin_.user.c_str(), 1);
        ::setenv("PGPASSWORD", admin_.password.c_str(), 1);

        library::registry::Settings settings;
        settings.database.mode = "beside";
        settings.pictures.roots = {pictures().string()};
        fs::create_directories(pictures());
        std::ofstream(pictures() / "R-1.png") << png;
        ASSERT_TRUE(library::registry::save_settings(support, settings));
        fs::create_directories(support / "mappings" / "road-csv");
        std::ofstream(support / "mappings" / "road-csv" / "mapping.json") << mapping.dump();
        std::ofstream(csv_path()) << csv;

        program_ =
            app::Program::start(common::Environment({{"HOME", scratch_.path().string()},
                                                     {"TREZZOLANE_APP_SUPPORT", support.string()}}),
                                runtime_,
                                {.error_log_dir = scratch_.path() / "logs",
                                 .share_folder = scratch_.path() / "share",
                                 .set_asset_scope = {}});
        auto table = app::table::build();
        ASSERT_TRUE(table) << table.failure_text();
        table_.emplace(std::move(*table));
        context_.emplace(program_->context(&chooser_));
    }

    void TearDown() override {
        runtime_.stop();
        program_->close_engine();
        if (!database_.empty()) {
            auto connection = door::pg::Connection::connect(admin_);
            ASSERT_TRUE(connection) << connection.failure_text();
            EXPECT_TRUE(
                connection->exec_script("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)"));
        }
    }

    fs::path csv_path() const { return scratch_.path() / "works.csv"; }

    fs::path releases() const { return scratch_.path() / "library" / "releases"; }

    fs::path pictures() const { return scratch_.path() / "pictures"; }

    // For each work in each live release file, by source id: the picture the file names and
    // whether the screens' picture of it (the thumbnail) is found; the two must agree.
    std::map<std::string, std::string> pictures_sent() {
        std::map<std::string, std::string> sent;
        for (const std::string& name : live_files()) {
            auto file = common::read_json_file(releases() / name);
            EXPECT_TRUE(file) << file.failure_text();
            for (const json& work : (*file)["works"]) {
                const std::string named =
                    work["picture"].is_null() ? "none" : work["picture"]["path"].get<std::string>();
                const json thumb = ok("thumb_path", {{"workId", work["work_id"]}});
                EXPECT_EQ(named == "none", thumb.is_null())
                    << name << ": " << work.dump() << " thumb " << thumb.dump();
                const std::string source_id = work["source_id"];
                const auto [kept, first] = sent.emplace(source_id, named);
                EXPECT_EQ(kept->second, named) << source_id << " differs between places";
            }
        }
        return sent;
    }

    // What the newest receipt says it did.
    json newest_did() { return ok("receipts", {{"limit", 1}})[0]["did"]; }

    // The reply of a command that must answer.
    json ok(std::string_view name, const json& args = json::object()) {
        auto reply = support::call(*table_, name, args, *context_);
        EXPECT_TRUE(reply) << name << ": " << reply.failure_text();
        return reply ? json::parse(reply->dump()) : json();
    }

    std::string refused(std::string_view name, const json& args) {
        auto reply = support::call(*table_, name, args, *context_);
        EXPECT_FALSE(reply) << name << " answered " << (reply ? reply->dump() : "");
        return reply ? std::string() : reply.failure_text();
    }

    std::string scalar(const std::string& sql) {
        auto lease = program_->state().read_pool().pool->get();
        EXPECT_TRUE(lease) << lease.failure_text();
        auto rows = (*lease)->exec(sql);
        EXPECT_TRUE(rows) << sql << ": " << rows.failure_text();
        return rows && rows->row_count() > 0 ? std::string(rows->text(0, 0)) : std::string();
    }

    // The state of a bring-in's staged set, once it is ready or after `tries` looks 100 ms apart.
    std::string set_state_after(const std::string& run, int tries) {
        const std::string sql = "SELECT s.state FROM import_runs r JOIN "
                                "trezzolane_workspace.staged_sets s ON s.set_id = r.set_id "
                                "WHERE r.id = '" +
                                run + "'";
        for (int i = 0; i < tries && scalar(sql) != "ready"; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        return scalar(sql);
    }

    // Plans the workspace's staged changes and promotes exactly that plan.
    void promote() {
        const json plan = ok("promotion_plan");
        ok("promote", {{"reviewedHash", plan["hash"]}});
    }

    // Applies the staged set as reviewed; gives its receipt id.
    std::string apply_set(const std::string& set_id) {
        const json plan = ok("set_plan", {{"setId", set_id}});
        return ok("set_apply", {{"setId", set_id}, {"reviewedHash", plan["hash"]}})["id"];
    }

    // The release files directly in the releases folder, and index.json's live files.
    std::set<std::string> live_files() {
        std::set<std::string> files;
        for (const auto& entry : fs::directory_iterator(releases())) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name != "index.json") {
                files.insert(name);
            }
        }
        auto index = common::read_json_file(releases() / "index.json");
        EXPECT_TRUE(index) << index.failure_text();
        std::set<std::string> indexed;
        for (const json& release : (*index)["releases"]) {
            indexed.insert(release["file"].get<std::string>());
        }
        EXPECT_EQ(indexed, files);
        return files;
    }

    void expect_ended(const std::set<std::string>& files) {
        for (const std::string& name : files) {
            EXPECT_TRUE(fs::exists(releases() / "ended" / name)) << name;
        }
    }

    // What the live releases hold: "place sent/held" each.
    std::string live_counts() {
        return scalar("SELECT string_agg(place || ' ' || works_sent || '/' || works_held, ', ' "
                      "ORDER BY place) FROM releases WHERE state = 'live'");
    }

    // A library, and the works of the CSV file brought in, applied and found in the catalogue by
    // title: the bring-in's receipt and the works' ids.
    std::pair<std::string, std::vector<std::string>> bring_in() {
        const std::string imported = import_works();
        const json page =
            ok("catalog_page",
               {{"filter", json::object()}, {"order", "title"}, {"after", nullptr}, {"limit", 10}});
        std::vector<std::string> titles;
        std::vector<std::string> ids;
        for (const json& card : page["value"]["works"]) {
            titles.push_back(card["title"]);
            ids.push_back(card["id"]);
        }
        EXPECT_EQ(titles,
                  (std::vector<std::string>{"Harbour at Dawn", "Quiet Street", "The Mill"}));
        return {imported, ids};
    }

    // A library, and the works of the CSV file brought in and applied: the bring-in's receipt.
    std::string import_works() {
        const json created =
            ok("library_create",
               {{"name", "Road Museum"}, {"folder", (scratch_.path() / "library").string()}});
        database_ = created.value("database", "");
        EXPECT_FALSE(database_.empty()) << created.dump();
        EXPECT_EQ(ok("file_pick", {{"prompt", "A CSV file"}}), csv_path().string());
        const std::string run =
            ok("import_start", {{"mappingId", "road-csv"}, {"location", csv_path().string()}});
        EXPECT_EQ(set_state_after(run, 300), "ready");
        return apply_set(scalar("SELECT set_id FROM import_runs WHERE id = '" + run + "'"));
    }

    // Every regular file under the releases folder, with its bytes.
    std::map<std::string, std::string> releases_folder() {
        std::map<std::string, std::string> found;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(releases(), ignored)) {
            if (entry.is_regular_file()) {
                found.emplace(fs::relative(entry.path(), releases()).string(),
                              common::read_file(entry.path()).value_or(""));
            }
        }
        return found;
    }

    // Makes the group "Harbour Views" of `ids` through a promotion; gives its receipt.
    std::string make_group(const std::string& group, const std::vector<std::string>& ids) {
        ok("stage_group_upsert",
           {{"group",
             {{"group_id", group},
              {"kind", "collection"},
              {"slug", "harbour-views"},
              {"title", "Harbour Views"},
              {"cover_work_ids", json::array()}}}});
        ok("stage_group_items", {{"groupId", group}, {"workIdsInOrder", ids}});
        return promote_receipt();
    }

    // Promotes the staged changes as planned; gives the promotion's receipt.
    std::string promote_receipt() {
        promote();
        return ok("receipts", {{"limit", 1}})[0]["receipt"];
    }

    support::TempFolder scratch_;
    door::pg::ConnectParams admin_;
    app::Runtime runtime_{common::Environment({}), std::make_shared<support::MemorySecretStore>()};
    std::unique_ptr<app::Program> program_;
    OnePath chooser_{csv_path()};
    std::optional<commands::CommandTable> table_;
    std::optional<commands::Context> context_;
    std::string database_;
};

TEST_F(ReleaseRoad, FromACsvFileToTwoPlacesAndOutAgain) {
    const auto [imported, ids] = bring_in();
    ASSERT_FALSE(HasFailure());

    // A group of them, sent to two places.
    const std::string group = "0b000000-0000-4000-8000-000000000001";
    make_group(group, ids);
    EXPECT_EQ(newest_did(), json({"collection “Harbour Views” made"}));
    const auto preview = [&] {
        return ok("send_preview",
                  {{"groupId", group}, {"places", {"website", "apple_tv"}}, {"limit", 10}});
    };
    const json before = preview();
    EXPECT_EQ(before["may"], 3);
    EXPECT_EQ(before["may_not_total"], 0);
    ok("stage_send", {{"groupId", group}, {"places", {"website", "apple_tv"}}});
    promote();
    const std::set<std::string> sent = live_files();
    EXPECT_EQ(sent.size(), 2U);
    EXPECT_EQ(live_counts(), "apple_tv 3/0, website 3/0");
    EXPECT_EQ(newest_did(), json({"“Harbour Views” sent to the Website and the Apple TV app"}));
    // Every work names a picture, but only R-1's file is there: the files name only that one, as
    // the screens show a picture for it alone.
    EXPECT_EQ(
        pictures_sent(),
        (std::map<std::string, std::string>{{"R-1", "R-1.png"}, {"R-2", "none"}, {"R-3", "none"}}));
    // The catalogue counts the same one picture once it has looked at the files after the change.
    runtime_.pictures().wait_idle();
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE has_picture"), "1");
    // Each file on disk is the one its release records.
    for (const std::string& name : sent) {
        EXPECT_EQ(scalar("SELECT file_sha256 FROM releases WHERE file = '" + name + "'"),
                  common::sha256_hex(common::read_file(releases() / name).value_or("")))
            << name;
    }

    // R-2's picture appears; the next rebuild names it.
    std::ofstream(pictures() / "R-2.png") << png;
    // A change set that marks one sent work restricted rebuilds both places without it.
    const json selection = ok("catalog_select_ids", {{"ids", {ids[0]}}});
    const json bulk = ok("stage_bulk",
                         {{"selectionId", selection["selection_id"]},
                          {"change", {{"field", "rights"}, {"value", "restricted"}}}});
    const std::string restricted = apply_set(bulk["set_id"]);
    // The look that follows the change finds R-2's file for the screens too.
    runtime_.pictures().wait_idle();
    const std::set<std::string> rebuilt = live_files();
    EXPECT_EQ(rebuilt.size(), 2U);
    expect_ended(sent);
    EXPECT_EQ(live_counts(), "apple_tv 2/1, website 2/1");
    EXPECT_EQ(pictures_sent(),
              (std::map<std::string, std::string>{{"R-2", "R-2.png"}, {"R-3", "none"}}));
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'live' AND receipt = '" +
                     restricted + "'"),
              "2");

    // Hiding another does the same under its own receipt.
    ok("work_set_hidden", {{"workId", ids[1]}, {"reason", "rights takedown"}});
    const std::set<std::string> after_hide = live_files();
    expect_ended(rebuilt);
    EXPECT_EQ(live_counts(), "apple_tv 1/2, website 1/2");
    EXPECT_EQ(scalar("SELECT count(DISTINCT r.receipt) FROM releases r JOIN "
                     "trezzolane_workspace.receipts t ON t.receipt = r.receipt "
                     "WHERE r.state = 'live' AND t.kind = 'hide'"),
              "1");
    const json held = preview();
    EXPECT_EQ(held["may"], 1);
    EXPECT_EQ(held["may_not_total"], 2);
    EXPECT_EQ(held["hidden"], 1);
    ASSERT_EQ(held["may_not"].size(), 2U) << held.dump();
    EXPECT_EQ(held["may_not"][1]["reason"],
              "This work is hidden (rights takedown); it stays out of release files until a "
              "curator shows it again.");
    const json hidden = ok("work_hidden", {{"workId", ids[1]}});
    EXPECT_EQ(hidden["reason"], "rights takedown");
    EXPECT_EQ(hidden["files"].size(), 4U) << hidden.dump();

    const json where = ok("live_where", {{"limit", 10}});
    ASSERT_EQ(where["rows"].size(), 2U);
    for (const json& row : where["rows"]) {
        EXPECT_EQ(row["file_state"], "ok");
        EXPECT_TRUE(after_hide.contains(row["file"].get<std::string>()));
    }

    EXPECT_EQ(scalar("SELECT string_agg(ended_reason || ' ' || n, ', ' ORDER BY ended_reason) FROM "
                     "(SELECT ended_reason, count(*) AS n FROM releases WHERE state = 'replaced' "
                     "GROUP BY ended_reason) r"),
              "a change set made a work unsendable 2, a work was hidden 2");

    // Of the import's works one is still in a live release, all three in the group: no undo.
    const std::string refusal = refused("undo", {{"receiptId", imported}});
    EXPECT_EQ(refusal,
              "database error: undo of " + imported +
                  " needs a conflict review: 2 field(s) changed later, 1 work(s) written to "
                  "release files since, 3 work(s) now in a collection");
    EXPECT_EQ(live_files(), after_hide);

    // The Collections list names every place the collection is live at; withdrawn from one, it
    // names the other only.
    const auto badges = [&] {
        const json groups = ok("groups_page", {{"limit", 10}})["value"]["groups"];
        return groups.size() == 1 ? groups[0]["live_on"] : groups;
    };
    EXPECT_EQ(badges(), json({"apple_tv", "website"}));
    ok("stage_withdraw_release", {{"groupId", group}, {"place", "website"}});
    promote();
    EXPECT_EQ(live_counts(), "apple_tv 1/2");
    EXPECT_EQ(newest_did(), json({"“Harbour Views” withdrawn from the Website"}));
    EXPECT_EQ(badges(), json({"apple_tv"}));
}

// A send reviewed while seven of its twelve works could be sent, then a change set elsewhere that
// reserves every work's rights: the reviewed promote writes nothing (no file, no index, no release
// row) and the send stays staged; reviewed again, the plan says it would write none. With the
// change set undone the collection is as it was reviewed, and the first review writes what it
// showed.
TEST_F(ReleaseRoad, ASendIsWrittenAsReviewedOrNotAtAll) {
    std::string records = "ID,Title,Artist,License,Rights,Died,Picture\n";
    for (int n = 1; n <= 12; ++n) {
        records += fmt::format("S-{0},Study {0:02},Anna Vos,Public domain,{1},1650,S-{0}.png\n",
                               n,
                               n <= 7 ? "Public domain" : "Unknown");
    }
    std::ofstream(csv_path()) << records;
    import_works();
    const json page =
        ok("catalog_page",
           {{"filter", json::object()}, {"order", "title"}, {"after", nullptr}, {"limit", 20}});
    std::vector<std::string> ids;
    for (const json& card : page["value"]["works"]) {
        ids.push_back(card["id"]);
    }
    ASSERT_EQ(ids.size(), 12U);
    const std::string group = "0b000000-0000-4000-8000-000000000005";
    make_group(group, ids);
    EXPECT_EQ(ok("send_preview",
                 {{"groupId", group}, {"places", {"website", "apple_tv"}}, {"limit", 5}})["may"],
              7);

    ok("stage_send", {{"groupId", group}, {"places", {"website", "apple_tv"}}});
    const json reviewed = ok("promotion_plan");
    const std::string sends = "Writes a release file for the Website, the Apple TV app";
    EXPECT_EQ(reviewed["entries"][0]["description"], sends + " · 7 written · 5 held");
    const auto folder = releases_folder();

    const json selection = ok("catalog_select_ids", {{"ids", ids}});
    const std::string reserved =
        apply_set(ok("stage_bulk",
                     {{"selectionId", selection["selection_id"]},
                      {"change", {{"field", "rights"}, {"value", "restricted"}}}})["set_id"]);
    const std::string refusal = refused("promote", {{"reviewedHash", reviewed["hash"]}});
    EXPECT_EQ(scalar("SELECT count(*) FROM releases"), "0");
    EXPECT_EQ(releases_folder(), folder);
    EXPECT_EQ(ok("workspace_status")["pending"], 1);

    const json again = ok("promotion_plan");
    EXPECT_EQ(refusal,
              fmt::format("refusing to promote: the confirmed plan ({}) is not the plan being "
                          "applied ({})",
                          reviewed["hash"].get<std::string>(),
                          again["hash"].get<std::string>()));
    EXPECT_EQ(again["entries"][0]["description"], sends + " · 0 written · 12 held");

    ok("undo", {{"receiptId", reserved}});
    ok("promote", {{"reviewedHash", reviewed["hash"]}});
    EXPECT_EQ(live_counts(), "apple_tv 7/5, website 7/5");
    EXPECT_EQ(live_files().size(), 2U);
    EXPECT_EQ(ok("workspace_status")["pending"], 0);
}

// An undo that would take away a live collection, or change its works, is refused until the
// release is withdrawn; undoing the send first frees the item change and then the collection.
TEST_F(ReleaseRoad, AnUndoLeavesNoLiveReleaseWithoutItsCollection) {
    const std::vector<std::string> ids = bring_in().second;
    ASSERT_FALSE(HasFailure());
    const std::string group = "0b000000-0000-4000-8000-000000000002";
    const std::string made = make_group(group, ids);
    ok("stage_send", {{"groupId", group}, {"places", {"website", "apple_tv"}}});
    const std::string sent = promote_receipt();
    ok("stage_group_items", {{"groupId", group}, {"workIdsInOrder", {ids[0], ids[1]}}});
    const std::string narrowed = promote_receipt();
    const std::set<std::string> files = live_files();
    ASSERT_EQ(files.size(), 2U);

    const std::string refusal =
        "database error: The collection “Harbour Views” is live on "
        "the Apple TV app and the Website; withdraw it there before undoing this change.";
    for (const std::string& receipt : {made, narrowed}) {
        const json review = ok("undo_review", {{"receiptId", receipt}});
        ASSERT_EQ(review.size(), 2U) << receipt << ": " << review.dump();
        EXPECT_EQ(review[0],
                  json({{"work_id", group},
                        {"title", "Harbour Views"},
                        {"field", nullptr},
                        {"kind", "live"},
                        {"by", "apple_tv"}}));
        EXPECT_EQ(review[1]["by"], "website");
        EXPECT_EQ(refused("undo", {{"receiptId", receipt}}), refusal) << receipt;
    }
    // Nothing was written: the collection, its works, its releases and their files stand.
    EXPECT_EQ(ok("live_where", {{"limit", 10}})["rows"].size(), 2U);
    EXPECT_EQ(
        scalar("SELECT count(*) FROM collection_group_items WHERE group_id = '" + group + "'"),
        "2");
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.receipts WHERE undone_at IS NOT "
                     "NULL"),
              "0");
    EXPECT_EQ(live_files(), files);

    // The send's own undo ends its releases; then the item change and the collection go back.
    EXPECT_EQ(ok("undo_review", {{"receiptId", sent}}), json::array());
    ok("undo", {{"receiptId", sent}});
    EXPECT_EQ(live_files(), std::set<std::string>{});
    expect_ended(files);
    ok("undo", {{"receiptId", narrowed}});
    ok("undo", {{"receiptId", made}});
    EXPECT_EQ(ok("live_where", {{"limit", 10}})["rows"], json::array());
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'live'"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM collection_groups"), "0");
}

// A library in which a live release outlived its collection (as an earlier undo could leave it):
// the release is listed under the collection's last title, kept in index.json while others are
// sent, and withdrawn like any other.
TEST_F(ReleaseRoad, ALiveReleaseWhoseCollectionIsGoneIsListedAndWithdrawn) {
    const std::vector<std::string> ids = bring_in().second;
    ASSERT_FALSE(HasFailure());
    const std::string gone = "0b000000-0000-4000-8000-000000000003";
    make_group(gone, ids);
    ok("stage_send", {{"groupId", gone}, {"places", {"website"}}});
    promote();
    const std::set<std::string> stranded = live_files();
    ASSERT_EQ(stranded.size(), 1U);
    auto params = admin_;
    params.dbname = database_;
    auto admin = door::pg::Connection::connect(params);
    ASSERT_TRUE(admin) << admin.failure_text();
    ASSERT_TRUE(admin->exec_script(
        "BEGIN; SELECT set_config('trezzolane.group_apply', 'test', true); "
        "DELETE FROM collection_group_items WHERE group_id = '" +
        gone + "'; DELETE FROM collection_groups WHERE group_id = '" + gone + "'; COMMIT;"));

    const json listed = ok("live_where", {{"limit", 10}})["rows"];
    ASSERT_EQ(listed.size(), 1U) << listed.dump();
    EXPECT_EQ(listed[0]["title"], "Harbour Views");
    EXPECT_EQ(listed[0]["collection_gone"], true);
    EXPECT_EQ(listed[0]["file_state"], "ok");

    // Another collection sent keeps the stranded file in the index beside its own.
    const std::string other = "0b000000-0000-4000-8000-000000000004";
    ok("stage_group_upsert",
       {{"group",
         {{"group_id", other},
          {"kind", "collection"},
          {"slug", "quiet-streets"},
          {"title", "Quiet Streets"},
          {"cover_work_ids", json::array()}}}});
    ok("stage_group_items", {{"groupId", other}, {"workIdsInOrder", {ids[1]}}});
    ok("stage_send", {{"groupId", other}, {"places", {"website"}}});
    promote();
    std::set<std::string> both = live_files();
    ASSERT_EQ(both.size(), 2U);
    for (const std::string& file : stranded) {
        EXPECT_TRUE(both.contains(file)) << file;
    }

    ok("stage_withdraw_release", {{"groupId", gone}, {"place", "website"}});
    promote();
    const json left = ok("live_where", {{"limit", 10}})["rows"];
    ASSERT_EQ(left.size(), 1U) << left.dump();
    EXPECT_EQ(left[0]["title"], "Quiet Streets");
    EXPECT_EQ(live_files().size(), 1U);
    expect_ended(stranded);
}

// Works enough for the deferred path (catalog_defer_at(), 2000), with museum-like text: long
// credit lines, accents, words repeated within and across works.
constexpr int waiting_works = 2400;

std::string museum_csv() {
    const std::vector<std::string> words = {
        "schenking", "van",       "de",         "familie",   "Bréaut",  "met",        "steun",
        "fonds",     "Rembrandt", "vereniging", "legaat",    "aankoop", "mécénat",    "société",
        "des",       "amis",      "du",         "musée",     "gift",    "of",         "the",
        "estate",    "Ærø",       "Øster",      "purchased", "through", "Müller",     "Stiftung",
        "bequest",   "in",        "memory",     "Señora",    "Núñez",   "collection", "donor",
        "anonymous", "Łódź",      "partial",    "promised",  "council"};
    const std::vector<std::string> syllables = {"ba",
                                                "ré",
                                                "lo",
                                                "mæ",
                                                "ün",
                                                "ka",
                                                "tor",
                                                "vi",
                                                "el",
                                                "sø",
                                                "gra",
                                                "ñe",
                                                "du",
                                                "pé",
                                                "rin",
                                                "ho"};
    const std::vector<std::string> media = {"Oil on canvas",
                                            "Huile sur toile",
                                            "Tempera and gold leaf on panel",
                                            "Étching and drypoint on laid paper"};
    std::ostringstream rows;
    rows << "ID,Title,Artist,License,Rights,Died,Medium,Credit\n";
    for (int i = 1; i <= waiting_works; ++i) {
        // Credit lines of 40 to 70 words: every third a common one, the rest from 4,096 made of
        // syllables.
        std::string credit;
        const int length = 40 + i % 31;
        for (int k = 0; k < length; ++k) {
            const auto n = static_cast<std::size_t>(i * 131 + k * 977);
            credit += k == 0 ? "" : " ";
            credit += k % 3 == 0
                          ? words[n % words.size()]
                          : syllables[n % 16] + syllables[n / 16 % 16] + syllables[n / 256 % 16];
        }
        rows << "C-" << i << ",\"Gezicht op " << words[i % words.size()] << " bij "
             << words[(i / 3) % words.size()] << ", kade " << i << "\",\"Jan van "
             << words[(i * 5) % words.size()] << "\",Public domain,Public domain," << 1600 + i % 80
             << ",\"" << media[i % media.size()] << "\",\"" << credit << "\"\n";
    }
    return rows.str();
}

const json museum_mapping = {
    {"format", "trezzolane.mapping/1"},
    {"id", "museum-csv"},
    {"source", "museum"},
    {"name", "Museum"},
    {"reader", {{"kind", "csv"}}},
    {"identifier", {{"from", "ID"}}},
    {"fields",
     {{"title", {{"from", "Title"}}},
      {"artist_display", {{"from", "Artist"}}},
      {"license", {{"from", "License"}}},
      {"medium", {{"from", "Medium"}}},
      {"credit_line", {{"from", "Credit"}}}}},
    {"rights",
     {{"rules",
       json::array({{{"when", {{"column", "Rights"}, {"matches", "(?i)public domain"}}},
                     {"rights", "public_domain"}}})},
      {"default", "unknown"},
      {"death_year_from", "Died"},
      {"term_years", 70}}}};

TEST_F(ReleaseRoad, ACorrectionAndASendAnswerWhileTheSearchCatchesUpAfterALargeBringIn) {
    const json created =
        ok("library_create",
           {{"name", "Waiting Museum"}, {"folder", (scratch_.path() / "library").string()}});
    database_ = created.value("database", "");
    ASSERT_FALSE(database_.empty()) << created.dump();
    const fs::path mappings = scratch_.path() / "support" / "mappings" / "museum-csv";
    fs::create_directories(mappings);
    std::ofstream(mappings / "mapping.json") << museum_mapping.dump();
    std::ofstream(csv_path()) << museum_csv();
    ASSERT_EQ(ok("file_pick", {{"prompt", "A CSV file"}}), csv_path().string());
    const std::string run =
        ok("import_start", {{"mappingId", "museum-csv"}, {"location", csv_path().string()}});
    ASSERT_EQ(set_state_after(run, 1200), "ready");
    const auto waiting = [&] {
        return ok("catalog_pending_search").get<std::int64_t>();
    };
    const auto first_ids = [&](const std::string& query) {
        const json page = ok("catalog_page",
                             {{"filter", {{"query", query}}},
                              {"order", "arrival"},
                              {"after", nullptr},
                              {"limit", 40}});
        std::vector<std::string> ids;
        for (const json& card : page["value"]["works"]) {
            ids.push_back(card["id"]);
        }
        return ids;
    };

    const std::string group = "0b000000-0000-4000-8000-000000000002";
    std::vector<std::string> gathered;
    {
        // The catch-up waits while a change is in flight: every work is still queued when the
        // correction is promoted.
        const rings::maintenance::ChangeGuard held(runtime_.upkeep());
        apply_set(scalar("SELECT set_id FROM import_runs WHERE id = '" + run + "'"));
        ASSERT_EQ(waiting(), waiting_works);
        gathered = first_ids("breaut");
        ASSERT_GE(gathered.size(), 3U);
        gathered.resize(3);
        ok("stage_correction",
           {{"workId", gathered[0]}, {"field", "title"}, {"value", "Zeegezicht met vissersboten"}});
        promote();
        EXPECT_EQ(waiting(), waiting_works - 1);
        EXPECT_EQ(first_ids("vissersboten"), std::vector<std::string>{gathered[0]});
    }

    // A collection made and sent to two places while the batches run.
    ok("stage_group_upsert",
       {{"group",
         {{"group_id", group},
          {"kind", "collection"},
          {"slug", "harbour-views"},
          {"title", "Harbour Views"},
          {"cover_work_ids", json::array()}}}});
    ok("stage_group_items", {{"groupId", group}, {"workIdsInOrder", gathered}});
    promote();
    ok("stage_send", {{"groupId", group}, {"places", {"website", "apple_tv"}}});
    promote();
    EXPECT_EQ(live_counts(), "apple_tv 3/0, website 3/0");

    // The Library's figure only falls, to none.
    std::int64_t last = waiting();
    for (int i = 0; i < 1200 && (last > 0 || runtime_.upkeep().catching_up()); ++i) {
        std::this_thread::sleep_for(100ms);
        const std::int64_t now = waiting();
        EXPECT_LE(now, last);
        last = now;
    }
    ASSERT_EQ(last, 0);

    // Search answers as it does after a full rebuild: counts, pages, search columns, postings.
    const auto answers = [&] {
        std::string all;
        for (const std::string query : {"breaut", "musee", "lodz", "vissersboten", "kade 17"}) {
            all += query + ": " +
                   ok("catalog_count", {{"filter", {{"query", query}}}, {"exact", true}})["value"]
                       .dump();
            for (const std::string& id : first_ids(query)) {
                all += " " + id;
            }
            all += "\n";
        }
        return all + scalar("SELECT md5(string_agg(w.id || ':' || w.cat_search || ':' || "
                            "w.cat_year || ':' || w.cat_fields::text, ',' ORDER BY w.id)) || ' ' "
                            "|| (SELECT md5(string_agg(c.work_id || ':' || c.word || ':' || "
                            "c.seq, ',' ORDER BY c.work_id, c.word)) FROM cat_words c) FROM "
                            "art_works w");
    };
    const std::string caught_up = answers();
    EXPECT_EQ(first_ids("vissersboten"), std::vector<std::string>{gathered[0]});
    door::pg::ConnectParams library = admin_;
    library.dbname = database_;
    auto connection = door::pg::Connection::connect(library);
    ASSERT_TRUE(connection) << connection.failure_text();
    ASSERT_TRUE(connection->exec("SELECT catalog_rebuild_search()"));
    EXPECT_EQ(caught_up, answers());
}

} // namespace
} // namespace release_test
