#include "runner_host/records.hpp"
#include "support/matchers.hpp"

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

constexpr const char* a = "2ed6657d-e927-568b-95e1-2665a8aea6a2";
constexpr const char* b = "5b7e0a39-0c43-4a4e-9f1c-3d2e1f0a9b8c";

TEST(RunRecordsTest, ScopesAreTriedSelectionThenGroupThenWholeLibrary) {
    using runner_host::records::scope_from_value;
    const std::string mismatch = "data did not match any variant of untagged enum Scope";

    struct Case {
        json value;
        std::optional<Scope> scope;
    };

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
    EXPECT_EQ(order_from_value(nullptr).value(), std::nullopt);
    const json null;
    EXPECT_EQ(order_from_value(&null).value(), std::nullopt);
    const json title = "Title";
    EXPECT_EQ(order_from_value(&title).value(), Order::title);
    const json unit = {{"Changed", nullptr}};
    EXPECT_EQ(order_from_value(&unit).value(), Order::changed);

    const json lower = "title";
    EXPECT_THAT(order_from_value(&lower),
                FailsWith("unknown variant `title`, expected one of `Arrival`, `Title`, `Artist`, "
                          "`Date`, `Changed`"));
    const json number = 3;
    EXPECT_THAT(order_from_value(&number),
                FailsWith("invalid type: integer `3`, expected enum Order"));
    const json two = {{"Title", nullptr}, {"Date", nullptr}};
    EXPECT_THAT(order_from_value(&two),
                FailsWith("invalid value: map with 2 entries, expected map with a single key"));
}

TEST(RunRecordsTest, TheStoredScopeKeepsItsOrder) {
    using runner_host::records::scope_from_json;
    using runner_host::records::scope_json;
    const Scope group{Scope::Kind::group, b, false};
    const auto stored = scope_json(group, Order::title);
    EXPECT_EQ(stored.dump(), json({{"group_id", b}, {"order", "title"}}).dump());
    const auto back = scope_from_json(json::parse(stored.dump()));
    EXPECT_EQ(back.scope.value(), group);
    EXPECT_EQ(back.order, Order::title);
    EXPECT_EQ(runner_host::records::order_by(back.order), "w.title ASC NULLS LAST, w.id");

    EXPECT_EQ(scope_json(Scope{Scope::Kind::selection, a, false}, std::nullopt).dump(),
              R"({"selection_id":")" + std::string(a) + R"(","order":"arrival"})");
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
    EXPECT_TRUE(reported_spend({{"spent_usd", 0}}));
    EXPECT_TRUE(reported_spend({{"spent_usd", 2}}));
    EXPECT_TRUE(reported_spend({{"spent_usd", -0.0}}));
    EXPECT_TRUE(reported_spend({{"spent_usd", 0.25}}));
    EXPECT_FALSE(reported_spend({{"spent_usd", -1}}));
    EXPECT_FALSE(reported_spend({{"spent_usd", "0.1"}}));
    EXPECT_FALSE(reported_spend({{"spent_usd", std::numeric_limits<double>::infinity()}}));
    EXPECT_FALSE(reported_spend({{"type", "done"}}));
}

} // namespace
