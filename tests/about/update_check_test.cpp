/*
 * Tests the version check from its parts up to the whole: a build stamp read from a plist text, a
 * version read from a feed's JSON, then check and choose run over settings saved in a temporary
 * folder. The fixture's tests save an update section, run check or choose on an engine over that
 * folder, and load the settings again to see what was recorded. Time and fetch are arguments, so a
 * test moves the clock by adding seconds to start and counts reads by the targets its fetch
 * received. One test uses a real HTTPS exchange with a local server instead of listed answers.
 */
#include "about/update_check.hpp"
#include "common/app_identity.hpp"
#include "common/files.hpp"
#include "common/install_paths.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "library/settings.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"
#include "support/tls_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace net = runner_host::net;
using about::update_check::check;
using about::update_check::choose;
using about::update_check::Fetch;
using about::update_check::stamp_from_plist;
using about::update_check::UpdateView;
using about::update_check::version_in_feed;
using library::registry::UpdateSettings;
using support::Holds;

// Taken from the code under test, so the checks on either side of the interval's end follow it if
// its length changes.
constexpr std::int64_t day = about::update_check::read_interval_seconds;
// A fixed moment in seconds instead of the machine's clock, so recorded times can be compared
// exactly.
constexpr std::int64_t start = 1'800'000'000;

TEST(BuildStamp, OnlyWhiteSpaceMayStandBetweenTheKeyAndItsValue) {
    struct Case {
        const char* plist;
        std::optional<std::string> stamp;
    };

    // The value must be a closed string element right after the key: an element in between, a
    // blank value or a missing end tag gives no stamp. White space around the value itself is
    // trimmed.
    const std::vector<Case> cases{
        {"<key>TCBuildCommit</key><string>abc123</string>", "abc123"},
        {"<dict>\n\t<key>TCBuildCommit</key>\n\t\t<string>  abc123\n</string>", "abc123"},
        {"<key>TCBuildCommit</key><integer/><string>abc123</string>", std::nullopt},
        {"<key>TCBuildCommit</key><string>   </string>", std::nullopt},
        {"<key>TCBuildCommit</key><string>abc123", std::nullopt},
        {"<key>CFBundleIdentifier</key><string>abc123</string>", std::nullopt},
        // The first occurrence of the key counts.
        {"<key>TCBuildCommit</key>x<key>TCBuildCommit</key><string>b</string>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plist);
        EXPECT_EQ(stamp_from_plist(c.plist), c.stamp);
    }
}

TEST(BuildStamp, TheBuildDescribesItselfWithTheProgramsIdentityAndVersion) {
    // The tests run from the build tree, laid out as an install: the build wrote its description.
    const auto text =
        common::read_file(about::update_check::build_info_of(common::install_prefix()));
    ASSERT_THAT(text, Holds());
    // The newline and tab belong to the expected text, so this also pins the layout the build
    // writes, although stamp_from_plist accepts other white space there.
    EXPECT_THAT(*text,
                testing::HasSubstr("<key>CFBundleIdentifier</key>\n\t<string>" +
                                   std::string(common::bundle_identifier) + "</string>"));
    EXPECT_THAT(*text,
                testing::HasSubstr("<key>CFBundleShortVersionString</key>\n\t<string>" +
                                   std::string(common::program_version) + "</string>"));
    // Compares optionals, so a build described without a stamp passes as long as app_stamp() finds
    // none either.
    EXPECT_EQ(about::update_check::app_stamp(), stamp_from_plist(*text));
}

TEST(UpdateFeed, OnlyATrimmedNonEmptyVersionTextCounts) {
    struct Case {
        std::string body;
        std::optional<std::string> version;
    };

    // The length limit is met from both sides: 200 characters come back whole, while 201 give no
    // version rather than a shortened one. A number is not turned into text.
    const std::vector<Case> cases{
        {R"({"version": " 4f2a9c1 ", "notes": [1, 2]})", "4f2a9c1"},
        {R"({"version": 7})", std::nullopt},
        {R"({"version": ""})", std::nullopt},
        {R"({"version": "   "})", std::nullopt},
        {R"({"other": "x"})", std::nullopt},
        {R"(["version", "x"])", std::nullopt},
        {"<html>not json</html>", std::nullopt},
        {R"({"version": ")" + std::string(201, 'a') + "\"}", std::nullopt},
        {R"({"version": ")" + std::string(200, 'a') + "\"}", std::string(200, 'a')},
        // Nesting deep enough to exhaust a recursive reader is refused, not followed.
        {R"({"version": "x", "deep": )" + std::string(100'000, '[') + std::string(100'000, ']') +
             "}",
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Shows only the start of the body, because the nested case is over 200,000 characters
        // long.
        SCOPED_TRACE(c.body.substr(0, 60));
        EXPECT_EQ(version_in_feed(c.body), c.version);
    }
}

// A settings folder with a library engine over it, whose update section the tests set.
class UpdateCheck : public testing::Test {
protected:
    UpdateCheck()
        : engine_(std::make_unique<library::engine::SharedEngine>(
              library::engine::LibraryEngine::with_prefix(support_.path(), "trezzolane_", {}))) {}

    // Starts from default settings, so a field left out of the argument, such as last_read, does
    // not carry over from an earlier case. A failed assertion leaves only this helper; the calling
    // test goes on.
    void set_updates(const UpdateSettings& updates) {
        library::registry::Settings settings;
        settings.updates = updates;
        ASSERT_THAT(library::registry::save_settings(support_.path(), settings), Holds());
    }

    UpdateSettings updates() {
        return library::registry::load_settings(support_.path()).value().updates;
    }

    // A fetch that answers from a list and counts its calls.
    Fetch answering(std::vector<net::Response> answers) {
        // The number of recorded targets is also the position in the list: the first call pushes
        // one target and returns answers.at(0). A call past the end throws, after its target has
        // been recorded. The lambda keeps a pointer to the fixture and must not outlive it.
        return [this, answers = std::move(answers)](
                   const net::Target& target,
                   const net::FetchPolicy& policy) -> common::Result<net::Response> {
            targets_.push_back(target);
            policies_.push_back(policy);
            return answers.at(targets_.size() - 1);
        };
    }

    // The build is "b1" unless a test says otherwise, so a feed answering "b2" differs. Expected
    // views list on, told, stamped and differs, in that order.
    UpdateView
    check_at(std::int64_t now, const Fetch& fetch, std::optional<std::string> stamp = "b1") {
        return check(*engine_, stamp, now, fetch);
    }

    // Declared before engine_, whose initializer reads its path: members are constructed in this
    // order and destroyed in reverse, so the folder also outlives the engine.
    support::TempFolder support_;
    std::unique_ptr<library::engine::SharedEngine> engine_;
    std::vector<net::Target> targets_;
    std::vector<net::FetchPolicy> policies_;
};

TEST_F(UpdateCheck, TellsADifferentVersionFromALocalHttpsFeedAndStaysQuietOnTheSameOne) {
    struct Case {
        const char* feed_version; // as the feed writes it
        const char* latest;       // as it is recorded
        bool differs;
    };

    // In the second case the raw string keeps the backslash and the n, so the feed carries JSON's
    // escape for a newline, which is trimmed once decoded.
    for (const Case& c : std::vector<Case>{
             {R"("b1")", "b1", false}, {R"(" b1 \n")", "b1", false}, {R"("b2")", "b2", true}}) {
        SCOPED_TRACE(c.feed_version);
        const bool differs = c.differs;
        support::TlsServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                                  "{\"version\": " +
                                  std::string(c.feed_version) + "}");
        set_updates(UpdateSettings{
            .check = true, .told = true, .host = "museum.test:" + std::to_string(server.port())});
        const auto connector =
            support::test_connector({{"museum.test", {"127.0.0.1"}}}, server.certificate());
        // Only the connector is the test's own; the target and policy are passed on as check made
        // them, so the request text below shows their effect.
        const Fetch fetch = [&connector](const net::Target& target,
                                         const net::FetchPolicy& policy) {
            return runner_host::detail::get_with(target, policy, connector);
        };

        EXPECT_EQ(check_at(start, fetch), (UpdateView{true, true, true, differs}));
        // Stops here on a wrong count, since the next check indexes the first request.
        ASSERT_EQ(server.requests().size(), 1U);
        EXPECT_THAT(
            server.requests()[0],
            testing::StartsWith("GET /collection/latest.json HTTP/1.1\r\nHost: museum.test\r\n"
                                "User-Agent: TrezzolaneCollection (version read)\r\n"));
        const UpdateSettings recorded = updates();
        EXPECT_EQ(recorded.last_read, start);
        EXPECT_EQ(recorded.read_by, "b1");
        EXPECT_EQ(recorded.latest, c.latest);

        // Within the day the answer comes from the record.
        EXPECT_EQ(check_at(start + 10, fetch), (UpdateView{true, true, true, differs}));
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(UpdateCheck, ReadsOncePerDayPerBuild) {
    set_updates(UpdateSettings{.check = true, .told = true});
    const Fetch fetch = answering(std::vector<net::Response>(4, {200, R"({"version": "b2"})"}));

    EXPECT_TRUE(check_at(start, fetch).differs);
    // The record still answers one second before the interval ends; at exactly start + day it is
    // stale.
    EXPECT_TRUE(check_at(start + day - 1, fetch).differs);
    EXPECT_EQ(targets_.size(), 1U);
    EXPECT_TRUE(check_at(start + day, fetch).differs);
    EXPECT_EQ(targets_.size(), 2U);
    // A clock set back before the last read reads again; so does another build.
    EXPECT_TRUE(check_at(start + day - 5, fetch).differs);
    EXPECT_EQ(targets_.size(), 3U);
    // One second after the last read, so only the change of build can cause this one. The feed's
    // "b2" now equals the stamp, and nothing differs.
    EXPECT_EQ(check_at(start + day - 4, fetch, "b2"), (UpdateView{true, true, true, false}));
    EXPECT_EQ(targets_.size(), 4U);

    // The feed is read from the built-in host over https, under the feed's own policy.
    EXPECT_EQ(targets_[0],
              (net::Target{"download.trezzolane.org", "/collection/latest.json", 443, true}));
    EXPECT_EQ(policies_[0],
              (net::FetchPolicy{
                  "TrezzolaneCollection (version read)", std::chrono::seconds(5), 2000, true}));
}

TEST_F(UpdateCheck, NoReadWithoutConsentOrStampAndNoAnswerFromABadFeed) {
    // Has no answers to give: a call would record its target and then throw, so an empty targets_
    // shows that no case reached the fetch.
    const Fetch never = answering({});

    struct Case {
        const char* what;
        UpdateSettings updates;
        std::optional<std::string> stamp;
        UpdateView view;
    };

    // The case without a stamp has "b2" on record and still reports no difference, as there is no
    // build to compare it with. The host with a path is refused before any fetch, yet its view
    // looks like that of a check without news.
    const std::vector<Case> quiet{
        {"not told", {.check = true, .told = false}, "b1", {true, false, true, false}},
        {"turned off", {.check = false, .told = true}, "b1", {false, true, true, false}},
        {"no stamp",
         {.check = true, .told = true, .latest = "b2"},
         std::nullopt,
         {true, true, false, false}},
        {"a host with a path",
         {.check = true, .told = true, .host = "museum.test/elsewhere?"},
         "b1",
         {true, true, true, false}},
    };
    for (const Case& c : quiet) {
        SCOPED_TRACE(c.what);
        set_updates(c.updates);
        EXPECT_EQ(check_at(start, never, c.stamp), c.view);
        EXPECT_TRUE(targets_.empty());
    }

    // The first three bodies would count under status 200, so the status alone rules them out; the
    // last three have the right status but no usable version.
    for (const net::Response& answer : std::vector<net::Response>{{304, R"({"version": "b2"})"},
                                                                  {404, R"({"version": "b2"})"},
                                                                  {500, R"({"version": "b2"})"},
                                                                  {200, "not json"},
                                                                  {200, R"({"version": 2})"},
                                                                  {200, R"({"version": " "})"}}) {
        SCOPED_TRACE(answer.status);
        // With "b2" already recorded for this build, a bad answer that left the record alone would
        // still report a difference. Leaving last_read out makes a read due.
        set_updates(UpdateSettings{.check = true, .told = true, .latest = "b2", .read_by = "b1"});
        // Without this the second case would look for its answer at position 1 of a list that
        // holds one.
        targets_.clear();
        EXPECT_EQ(check_at(start, answering({answer})), (UpdateView{true, true, true, false}));
        EXPECT_EQ(targets_.size(), 1U);
        EXPECT_EQ(updates().latest, std::nullopt);
        // A bad answer clears the older version, but its time is recorded as a read all the same.
        EXPECT_EQ(updates().last_read, start);
    }
}

TEST_F(UpdateCheck, ChoosingRecordsTheChoiceWithoutReading) {
    set_updates(UpdateSettings{
        .check = true, .told = false, .last_read = start, .latest = "b2", .read_by = "b1"});
    auto off = choose(*engine_->lock(), false, "b1");
    ASSERT_THAT(off, Holds());
    // Turning the check off hides the recorded "b2" without erasing it, and making a choice sets
    // told, which began as false.
    EXPECT_EQ(*off, (UpdateView{false, true, true, false}));
    auto on = choose(*engine_->lock(), true, "b1");
    ASSERT_THAT(on, Holds());
    // No fetch was passed, so the difference comes from comparing the "b2" still on record with
    // "b1".
    EXPECT_EQ(*on, (UpdateView{true, true, true, true}));
    // Comparing the dumped text pins the order of the keys as well as their names and values.
    EXPECT_EQ(about::update_check::to_json(*on).dump(),
              R"({"on":true,"told":true,"stamped":true,"differs":true})");
    EXPECT_TRUE(updates().told);
}

} // namespace
