// The page's messages and the replies, as the window and the test host read and make them.

#include "commands/bridge.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace {

using nlohmann::json;
namespace bridge = commands::bridge;

// What a message was read as, in one comparable text: "command <name> <args>", "zoom <factor>" or
// "error <sentence>".
std::string read_as(std::string_view text) {
    const auto message = bridge::read_message(text);
    if (!message) {
        return "error " + message.failure_text();
    }
    if (const auto* command = std::get_if<bridge::Command>(&*message)) {
        return "command " + command->name + " " + command->args.dump();
    }
    if (const auto* join = std::get_if<bridge::JoinPaths>(&*message)) {
        return "join " + json(join->parts).dump();
    }
    if (std::holds_alternative<bridge::PicturesFolder>(*message)) {
        return "pictures";
    }
    return "zoom " + json(std::get<bridge::Zoom>(*message).factor).dump();
}

TEST(Bridge, ReadsTheWindowsMessages) {
    const std::string not_understood = "error the program did not understand the message";
    const std::string zoom_range = "error the zoom must be a number from 0.25 to 5";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"command": "app_config", "args": {"a": 1}})", R"(command app_config {"a":1})"},
        {R"({"command": "app_config"})", "command app_config {}"},
        {R"({"command": "x", "args": [1]})",
         "error The arguments of a command must be a JSON object."},
        {R"({"command": "x", "args": null})",
         "error The arguments of a command must be a JSON object."},
        {R"({"command": 7})", not_understood},
        {R"({"args": {}})", not_understood},
        {"[1]", not_understood},
        {"not json", not_understood},
        {"", not_understood},
        {R"({"zoom": 1.5})", "zoom 1.5"},
        {R"({"zoom": 0.25})", "zoom 0.25"},
        {R"({"zoom": 5})", "zoom 5.0"},
        {R"({"zoom": 0.2})", zoom_range},
        {R"({"zoom": 5.01})", zoom_range},
        {R"({"zoom": "2"})", zoom_range},
        // A zoom request is a zoom even when it names a command too.
        {R"({"zoom": 2, "command": "app_config"})", "zoom 2.0"},
        {R"({"path": "pictures"})", "pictures"},
        {R"({"path": "documents"})", not_understood},
        {R"({"join": ["/home/a", "b c"]})", R"(join ["/home/a","b c"])"},
        {R"({"join": []})", "error the paths to join must be a list of one or more texts"},
        {R"({"join": ["/a", 3]})", "error the paths to join must be a list of one or more texts"},
        {R"({"join": "/a"})", "error the paths to join must be a list of one or more texts"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_as(text), expected);
    }
}

TEST(Bridge, JoinsPathsWithoutLettingAPartReplaceThoseBefore) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"/home/a/Pictures", "Trezzolane Collection", "My collection"},
         "/home/a/Pictures/Trezzolane Collection/My collection"},
        {{"/home/a/Pictures/", "/etc", "x/"}, "/home/a/Pictures/etc/x"},
        {{"/", "Pictures"}, "/Pictures"},
        {{"/home/a", "", "b"}, "/home/a/b"},
        {{"relative", "b"}, "relative/b"},
    };
    for (const auto& [parts, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(bridge::join_paths(parts), expected);
    }
}

TEST(Bridge, ReadsArgumentsSentApart) {
    EXPECT_EQ(*bridge::read_args(""), json::object());
    EXPECT_EQ(*bridge::read_args(R"({"path": "/x"})"), json({{"path", "/x"}}));
    for (const char* text : {"[]", "3", "{", "null"}) {
        SCOPED_TRACE(text);
        const auto args = bridge::read_args(text);
        ASSERT_FALSE(args);
        EXPECT_EQ(args.failure_text(), "The arguments of a command must be a JSON object.");
    }
}

TEST(Bridge, RefusesAMessageNestedTooDeeplyBeforeReadingIt) {
    const auto nested = [](std::size_t depth) {
        return R"({"command": "catalog_page", "args": {"filter": )" + std::string(depth, '[') +
               std::string(depth, ']') + "}}";
    };
    const std::string refusal = "error " + std::string(bridge::message_too_big_text);
    EXPECT_EQ(read_as(nested(150000)), refusal);
    // The message and its arguments are two of the levels.
    EXPECT_EQ(read_as(nested(bridge::max_message_depth - 2)).substr(0, 20), "command catalog_page");
    EXPECT_EQ(read_as(nested(bridge::max_message_depth - 1)), refusal);
    // Brackets inside a text are text, not nesting; an escaped quote does not end the text.
    const std::string in_text =
        R"({"command": "x", "args": {"q": "\"[[[)" + std::string(200, '[') + R"("}})";
    EXPECT_EQ(read_as(in_text).substr(0, 9), "command x");
    // An unbalanced closing bracket cannot hide the depth of what follows it.
    EXPECT_EQ(read_as("]]]]" + nested(100)), refusal);

    const std::string deep_args = R"({"filter": )" + std::string(150000, '{') + "}";
    const auto args = bridge::read_args(deep_args);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.failure_text(), bridge::message_too_big_text);
    const std::string long_args =
        R"({"q": ")" + std::string(bridge::max_message_bytes, 'a') + R"("})";
    EXPECT_EQ(bridge::read_args(long_args).failure_text(), bridge::message_too_big_text);
}

TEST(Bridge, MakesReplies) {
    // A handler's ordered value keeps its order; a plain value arrives sorted already.
    EXPECT_EQ(bridge::reply_text(nlohmann::ordered_json{{"b", 1}, {"a", nullptr}}),
              R"({"value":{"b":1,"a":null}})");
    EXPECT_EQ(bridge::reply_text(json{{"b", 1}, {"a", nullptr}}), R"({"value":{"a":null,"b":1}})");
    EXPECT_EQ(bridge::reply_text(json(nullptr)), R"({"value":null})");
    EXPECT_EQ(bridge::reply_text(common::fail("Command x not found")),
              R"({"error":"Command x not found"})");
    // Text that is not UTF-8 (a file name, say) is replaced rather than failing the reply.
    EXPECT_EQ(bridge::reply_text(json("a\xff")), "{\"value\":\"a\xef\xbf\xbd\"}");
    EXPECT_EQ(bridge::error_text("bad \"quote\""), R"({"error":"bad \"quote\""})");
}

} // namespace
