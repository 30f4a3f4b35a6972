/*
 * Checks how a run's scope, order, cost plan, spend and database row turn into JSON or SQL text
 * and back. Many checks compare whole dumped strings, so the order of keys counts as well as their
 * values. An order has two spellings: capitalised names in a command's argument, lower-case names
 * in the stored scope. The plain tests call the conversions on values built in place, while the
 * row test inserts a run, selects run_columns and passes the result through row_to_run and then
 * to_json.
 */
#include "runner_host/records.hpp"
#include "support/matchers.hpp"
#include "support/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using runner_host::records::Order;
using runner_host::records::Scope;
using support::FailsWith;

// Both ids are well-formed UUIDs, because a scope whose id does not parse falls through to the
// next kind. They differ, so that mixing up selection and group fails a test.
constexpr const char* a = "2ed6657d-e927-568b-95e1-2665a8aea6a2";
constexpr const char* b = "5b7e0a39-0c43-4a4e-9f1c-3d2e1f0a9b8c";

TEST(RunRecordsTest, ScopesAreTriedSelectionThenGroupThenWholeLibrary) {
    using runner_host::records::scope_from_value;
    // One message covers each failure: it does not say which kind of scope came closest.
    const std::string mismatch = "data did not match any variant of untagged enum Scope";

    struct Case {
        json value;
        std::optional<Scope> scope;
    };

    // With both ids given the selection wins, but a selection id that is not a UUID lets the group
    // be used instead of failing. A whole_library of false still gives a whole-library scope,
    // while "yes" is not a boolean and leaves no kind to try.
    for (const Case& c : std::vector<Case>{
             {{{"selection_id", a}, {"group_id", b}}, Scope{Scope::Kind::selection, a, false}},
             {{{"group_id", b}, {"other", 1}}, Scope{Scope::Kind::group, b, false}},
             {{{"selection_id", "not a uuid"}, {"group_id", b}},
              Scope{Scope::Kind::group, b, false}},
             {{{"whole_library", false}}, Scope{Scope::Kind::whole_library, "", false}},
             {{{"whole_library", "yes"}}, std::nullopt},
             {json::object(), std::nullopt},
             {json::array(), std::nullopt},
         }) {
        SCOPED_TRACE(c.value.dump());
        if (c.scope) {
            EXPECT_EQ(scope_from_value(c.value).value(), *c.scope);
        } else {
            EXPECT_THAT(scope_from_value(c.value), FailsWith(mismatch));
        }
    }
}

TEST(RunRecordsTest, TheOrderArgumentTakesPageNamesOnly) {
    using runner_host::records::order_from_value;
    // An argument that was not given (a null pointer) and one given as JSON null both succeed with
    // no order.
    EXPECT_EQ(order_from_value(nullptr).value(), std::nullopt);
    const json null;
    EXPECT_EQ(order_from_value(&null).value(), std::nullopt);
    const json title = "Title";
    EXPECT_EQ(order_from_value(&title).value(), Order::title);
    // An order may also be written as an object whose single key is the name and whose value is
    // null.
    const json unit = {{"Changed", nullptr}};
    EXPECT_EQ(order_from_value(&unit).value(), Order::changed);

    // Names are matched by case: the spelling used in the stored scope is refused as an argument.
    const json lower = "title";
    EXPECT_THAT(order_from_value(&lower),
                FailsWith("unknown variant `title`, expected one of `Arrival`, `Title`, `Artist`, "
                          "`Date`, `Changed`"));
    const json number = 3;
    EXPECT_THAT(order_from_value(&number),
                FailsWith("invalid type: integer `3`, expected enum Order"));
    // Both names are known, so it is the number of keys that fails here.
    const json two = {{"Title", nullptr}, {"Date", nullptr}};
    EXPECT_THAT(order_from_value(&two),
                FailsWith("invalid value: map with 2 entries, expected map with a single key"));
}

TEST(RunRecordsTest, TheStoredScopeKeepsItsOrder) {
    using runner_host::records::scope_from_json;
    using runner_host::records::scope_json;
    const Scope group{Scope::Kind::group, b, false};
    const auto stored = scope_json(group, Order::title);
    // A json object sorts its keys, so the expected text has group_id before order however the
    // list is written.
    EXPECT_EQ(stored.dump(), json({{"group_id", b}, {"order", "title"}}).dump());
    // Parsing the dumped text, rather than passing the value on, checks what a reader of the
    // stored text gets.
    const auto back = scope_from_json(json::parse(stored.dump()));
    EXPECT_EQ(back.scope.value(), group);
    EXPECT_EQ(back.order, Order::title);
    // Works without a title come last, and the id settles equal titles so that the sequence is
    // fixed.
    EXPECT_EQ(runner_host::records::order_by(back.order), "w.title ASC NULLS LAST, w.id");

    // Having no order is stored as "arrival", not left out.
    EXPECT_EQ(scope_json(Scope{Scope::Kind::selection, a, false}, std::nullopt).dump(),
              R"({"selection_id":")" + std::string(a) + R"(","order":"arrival"})");
    // Reading is lenient where the argument is strict: "arrival" means no order, and an unknown
    // spelling such as "Title" or a null gives the same result without an error.
    for (const json& order : {json("arrival"), json("Title"), json(nullptr)}) {
        SCOPED_TRACE(order.dump());
        EXPECT_EQ(scope_from_json({{"whole_library", true}, {"order", order}}).order, std::nullopt);
    }
    const auto unreadable = scope_from_json({{"order", "date"}});
    EXPECT_FALSE(unreadable.scope);
    EXPECT_EQ(unreadable.order, Order::date) << "the order is found when the scope does not read";
    EXPECT_EQ(runner_host::records::order_by(std::nullopt), "w.seq ASC, w.id");
}

TEST(RunRecordsTest, ReportedSpendIsAFiniteNumberNotBelowZero) {
    using runner_host::records::reported_spend;
    // Zero passes, so the check is that a usable number was reported, not that something was
    // spent.
    EXPECT_TRUE(reported_spend({{"spent_usd", 0}}));
    EXPECT_TRUE(reported_spend({{"spent_usd", 2}}));
    // Negative zero compares equal to zero, so it is not below it.
    EXPECT_TRUE(reported_spend({{"spent_usd", -0.0}}));
    EXPECT_TRUE(reported_spend({{"spent_usd", 0.25}}));
    EXPECT_FALSE(reported_spend({{"spent_usd", -1}}));
    EXPECT_FALSE(reported_spend({{"spent_usd", "0.1"}}));
    EXPECT_FALSE(reported_spend({{"spent_usd", std::numeric_limits<double>::infinity()}}));
    EXPECT_FALSE(reported_spend({{"type", "done"}}));
}

} // namespace

namespace {

// A run row read back from the database as the page receives it: keys in order, nulls for a run
// that is still going and has no set.
class RunRowTest : public support::LibraryDatabaseTest {};

TEST_F(RunRowTest, ARunRowReadsBackInThePagesKeyOrder) {
    // The columns left out take their defaults, which the dump below shows as zero for done and
    // failed and null for finished_at and set_id.
    run("INSERT INTO runner_runs (id, runner, runner_version, scope, state, total, network) "
        "VALUES ('2ed6657d-e927-568b-95e1-2665a8aea6a2', 'tagger', '1.2', '{\"group_id\": "
        "\"5b7e0a39-0c43-4a4e-9f1c-3d2e1f0a9b8c\", \"order\": \"title\"}', 'running', 7, "
        "'replay')");
    door::pg::Connection connection = connect_again();
    auto rows = connection.exec(
        fmt::format("SELECT {} FROM runner_runs", runner_host::records::run_columns));
    ASSERT_TRUE(rows) << rows.failure_text();
    auto read = runner_host::records::row_to_run(*rows, 0);
    ASSERT_THAT(read, support::Holds());
    nlohmann::ordered_json page = runner_host::records::to_json(*read);
    // The start time differs at each run of the test, so it is checked for being present and then
    // replaced by fixed text, which lets the whole row be compared.
    EXPECT_FALSE(page["started_at"].get<std::string>().empty());
    page["started_at"] = "then";
    // The scope comes back with order before group_id, the reverse of the inserted text, so this
    // pins the keys as the database returns them.
    EXPECT_EQ(page.dump(),
              R"({"id":"2ed6657d-e927-568b-95e1-2665a8aea6a2","runner":"tagger",)"
              R"("runner_version":"1.2","scope":{"order":"title",)"
              R"("group_id":"5b7e0a39-0c43-4a4e-9f1c-3d2e1f0a9b8c"},"state":"running","total":7,)"
              R"("done":0,"failed":0,)"
              R"("started_at":"then","finished_at":null,"set_id":null,"network":"replay"})");

    // The cast names its column int8 and the error repeats that name, so the row is read by
    // position: a change to the order of run_columns must be matched in row_to_run.
    auto broken = connection.exec(
        "SELECT id, runner, runner_version, scope, state, NULL::bigint, done, failed, "
        "started_at::text, finished_at::text, set_id, network FROM runner_runs");
    ASSERT_TRUE(broken) << broken.failure_text();
    EXPECT_THAT(runner_host::records::row_to_run(*broken, 0),
                FailsWith("reading column int8 of a run: column \"int8\" is null, not a 64-bit "
                          "integer"));
}

TEST(RunRecordsTest, PlansAndSpendsWriteNumbersThatAreNotFiniteAsNull) {
    const double infinite = std::numeric_limits<double>::infinity();
    // An infinite estimate and an absent cap both become null, since JSON has no infinity.
    // within_cap is written as given, not worked out again: it stays true beside the infinite
    // estimate.
    EXPECT_EQ(
        runner_host::records::to_json(runner_host::records::CostPlan{.works = 3,
                                                                     .cost_per_work_usd = 0.5,
                                                                     .estimate_usd = infinite,
                                                                     .cost_cap_usd = std::nullopt,
                                                                     .within_cap = true})
            .dump(),
        R"({"works":3,"cost_per_work_usd":0.5,"estimate_usd":null,"cost_cap_usd":null,)"
        R"("within_cap":true})");
    EXPECT_EQ(runner_host::records::to_json(runner_host::records::Spend{.run_id = a,
                                                                        .works_logged = 2,
                                                                        .spent_usd = 0.75,
                                                                        .reported = 1,
                                                                        .cost_cap_usd = infinite,
                                                                        .over_price = false})
                  .dump(),
              std::string(R"({"run_id":")") + a +
                  R"(","works_logged":2,"spent_usd":0.75,"reported":1,"cost_cap_usd":null,)"
                  R"("over_price":false})");
}

} // namespace
