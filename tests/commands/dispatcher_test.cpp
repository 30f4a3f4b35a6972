/*
 * Exercises commands::Dispatcher through small handlers placed in a CommandTable: how arguments
 * are read and refused, on which thread a row runs, what its gate blocks and what becomes of an
 * exception. The tests wrap a table in support::Dispatched, whose call gives an empty value for an
 * unknown name and otherwise a Result with the handler's answer or sentence. Tests that hold
 * commands back use dispatch directly, with a promise for each reply. Their handlers are free
 * functions without captures, so they reach the test's locals through file-level pointers, which
 * must be set before the first dispatch and stay valid until the handlers have finished.
 */
#include "errlog/errlog.hpp"
#include "support/commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using common::Result;
using nlohmann::json;

// Echoes every argument kind back, so the reading rules show in the reply.
using Fields = std::map<std::string, std::string>;

// Reads the keys in a fixed order and returns at the first one that cannot be read, which decides
// the sentence a call with several bad keys gets. The optional keys may be missing or null, and
// either way come back as null.
Result<nlohmann::ordered_json> echo(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const auto text, commands::required<std::string>(call, "workId"));
    TC_ASSIGN_OR_RETURN(const auto flag, commands::required<bool>(call, "ok"));
    TC_ASSIGN_OR_RETURN(const auto signed_number, commands::required<std::int64_t>(call, "seq"));
    TC_ASSIGN_OR_RETURN(const auto limit, commands::optional<std::uint64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const auto ids, commands::optional<std::vector<std::string>>(call, "ids"));
    TC_ASSIGN_OR_RETURN(const auto fields, commands::optional<Fields>(call, "fields"));
    TC_ASSIGN_OR_RETURN(const auto change, commands::required<json>(call, "change"));
    return json{{"workId", text},
                {"ok", flag},
                {"seq", signed_number},
                {"limit", limit ? json(*limit) : json(nullptr)},
                {"ids", ids ? json(*ids) : json(nullptr)},
                {"fields", fields ? json(*fields) : json(nullptr)},
                {"change", change}};
}

// Reads no arguments and has one fixed sentence, so a reply with that sentence shows that the body
// ran. The gate test relies on this to tell a blocked call from one that was let through.
Result<nlohmann::ordered_json> refuse(const commands::Call&) {
    return common::fail("That is not a recovery key.");
}

// Replies with a hash because a thread id has no JSON form. Equal ids give equal hashes, so a
// reply can be compared with the hash of the test's own thread.
Result<nlohmann::ordered_json> thread_id(const commands::Call&) {
    return json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

Result<nlohmann::ordered_json> throws(const commands::Call&) {
    throw std::runtime_error("index out of range");
}

// Puts the standard rows in front of the extra ones. build refuses a repeated name, so an extra
// row must not reuse a name from this list.
commands::CommandTable test_table(std::vector<commands::CommandRow> extra = {}) {
    std::vector<commands::CommandRow> rows{
        {"echo", commands::Runs::task, commands::Gate::none, &echo},
        {"refuse", commands::Runs::task, commands::Gate::none, &refuse},
        {"on_main", commands::Runs::main_thread, commands::Gate::none, &thread_id},
        {"on_task", commands::Runs::task, commands::Gate::none, &thread_id},
        {"on_blocking", commands::Runs::blocking, commands::Gate::none, &thread_id},
        {"throws", commands::Runs::task, commands::Gate::none, &throws},
    };
    rows.insert(rows.end(), extra.begin(), extra.end());
    auto table = commands::CommandTable::build({rows});
    EXPECT_TRUE(table) << table.failure_text();
    return std::move(*table);
}

// The smallest set that echo accepts: its required keys and none of the optional ones. Tests start
// from it and add, drop or spoil keys.
json good_args() {
    return json{{"workId", "w"}, {"ok", true}, {"seq", -3}, {"change", {{"withdraw", true}}}};
}

TEST(Dispatcher, ReadsArgumentsOfEveryKind) {
    support::Dispatched h(test_table());
    json args = good_args();
    args["limit"] = 7;
    args["ids"] = {"a", "b"};
    args["fields"] = {{"title", "Bridge"}};
    const auto reply = h.call("echo", args);
    // Two layers are checked: reply is empty when no row has the name, and *reply is a failure
    // when the handler refused.
    ASSERT_TRUE(reply && *reply) << (reply ? reply->failure_text() : "not handled");
    EXPECT_EQ(**reply,
              (json{{"workId", "w"},
                    {"ok", true},
                    {"seq", -3},
                    {"limit", 7},
                    {"ids", {"a", "b"}},
                    {"fields", {{"title", "Bridge"}}},
                    {"change", {{"withdraw", true}}}}));

    // An explicit null and an absent key must both read as an empty optional, so one of each is
    // sent.
    args["limit"] = nullptr;
    args.erase("ids");
    const auto without_optionals = h.call("echo", args);
    ASSERT_TRUE(without_optionals && *without_optionals);
    EXPECT_EQ((**without_optionals)["limit"], nullptr);
    EXPECT_EQ((**without_optionals)["ids"], nullptr);
}

// One argument of good_args made unreadable, and the refusal of echo for it.
struct Unreadable {
    // Names the case in the trace of a failing check.
    const char* name;
    // The argument that is replaced or removed; the others keep their good values, so the refusal
    // can only come from this one.
    const char* key;
    json value; // a missing key when discarded
    // The full refusal as worded for the command name echo. The test with declared keys swaps in
    // its own row's name.
    std::string text;

    // A discarded value marks the key to remove. Null could not serve as that marker, because an
    // explicit null is itself one of the cases and has to be sent.
    [[nodiscard]] json args() const {
        json args = good_args();
        if (value.is_discarded()) {
            args.erase(key);
        } else {
            args[key] = value;
        }
        return args;
    }
};

// Shared by two tests, one where echo reads the keys itself and one where the row declares them,
// so both ways are held to the same sentences. A value of the wrong kind gives "invalid type", a
// whole number outside the range gives "invalid value": 9223372036854775808 is one above the
// largest i64, and -1 lies below the smallest u64. A bad list element is reported under the key of
// the list, without its position.
std::vector<Unreadable> unreadable_cases() {
    return {
        {"missing key",
         "workId",
         json(json::value_t::discarded),
         "command echo missing required key workId"},
        {"explicit null",
         "workId",
         nullptr,
         "invalid args `workId` for command `echo`: invalid type: null, expected a string"},
        {"number for text",
         "workId",
         5,
         "invalid args `workId` for command `echo`: invalid type: integer `5`, expected a string"},
        {"text for a boolean",
         "ok",
         "yes",
         "invalid args `ok` for command `echo`: invalid type: string \"yes\", expected a boolean"},
        {"fraction for an integer",
         "seq",
         1.5,
         "invalid args `seq` for command `echo`: invalid type: floating point `1.5`, expected i64"},
        {"integer too large",
         "seq",
         std::uint64_t{9223372036854775808u},
         "invalid args `seq` for command `echo`: invalid value: integer `9223372036854775808`, "
         "expected i64"},
        {"negative unsigned",
         "limit",
         -1,
         "invalid args `limit` for command `echo`: invalid value: integer `-1`, expected u64"},
        {"object for a list",
         "ids",
         json::object(),
         "invalid args `ids` for command `echo`: invalid type: map, expected a sequence"},
        {"number in a list",
         "ids",
         {"a", 2},
         "invalid args `ids` for command `echo`: invalid type: integer `2`, expected a string"},
        {"list for a map",
         "fields",
         json::array(),
         "invalid args `fields` for command `echo`: invalid type: sequence, expected a map"},
        {"missing raw value",
         "change",
         json(json::value_t::discarded),
         "command echo missing required key change"},
    };
}

TEST(Dispatcher, RefusesUnreadableArgumentsWithTheFixedTexts) {
    support::Dispatched h(test_table());
    for (const Unreadable& c : unreadable_cases()) {
        SCOPED_TRACE(c.name);
        const auto reply = h.call("echo", c.args());
        ASSERT_TRUE(reply);
        ASSERT_FALSE(*reply);
        EXPECT_EQ(reply->failure_text(), c.text);
    }
}

TEST(Dispatcher, TheFirstUnreadableArgumentIsReported) {
    support::Dispatched h(test_table());
    // Both workId and ok are at fault here. The missing workId is reported because echo reads it
    // first.
    const auto reply = h.call("echo", json{{"ok", "no"}});
    ASSERT_TRUE(reply && !*reply);
    EXPECT_EQ(reply->failure_text(), "command echo missing required key workId");
    // An array has no keys, so it is answered as if the first required key were missing, not with
    // a sentence about its shape.
    const auto not_an_object = h.call("echo", json::array());
    ASSERT_TRUE(not_an_object && !*not_an_object);
    EXPECT_EQ(not_an_object->failure_text(), "command echo missing required key workId");
}

// Names match exactly: another case, a trailing space, a prefix and an empty name all miss. The
// dispatcher gives no reply of its own for them; the sentence comes from not_found_text.
TEST(Dispatcher, AnUnknownNameIsLeftToTheBridge) {
    support::Dispatched h(test_table());
    for (const char* name : {"nope", "Echo", "echo ", "ech", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(h.call(name, json::object()));
    }
    EXPECT_EQ(commands::not_found_text("Echo"), "Command Echo not found");
}

TEST(Dispatcher, ABodysSentenceIsTheReply) {
    support::Dispatched h(test_table());
    // A failure returned by the body arrives unchanged, without the command's name in front,
    // unlike the sentence made for a thrown exception.
    const auto reply = h.call("refuse", json::object());
    ASSERT_TRUE(reply && !*reply);
    EXPECT_EQ(reply->failure_text(), "That is not a recovery key.");
}

TEST(Dispatcher, EachRowRunsWhereItSays) {
    std::atomic<int> posted{0};
    support::Dispatched h(test_table(),
                          commands::Dispatcher::Options{
                              .task_threads = 2,
                              .blocking_threads = 1,
                              .main_thread =
                                  [&posted](std::function<void()> work) {
                                      // The hook runs the work in place, so on_main executes on
                                      // the test's own thread, and posted counts how often the
                                      // hook was used.
                                      ++posted;
                                      work();
                                  },
                          });
    const auto here = json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    const auto on_main = h.call("on_main", json::object());
    EXPECT_EQ(posted.load(), 1);
    EXPECT_EQ(**on_main, here);
    const auto on_task = h.call("on_task", json::object());
    const auto on_blocking = h.call("on_blocking", json::object());
    EXPECT_NE(**on_task, here);
    EXPECT_NE(**on_blocking, here);
    // Different ids show that a blocking row does not borrow a task thread.
    EXPECT_NE(**on_blocking, **on_task);
    // Still 1, so neither of the last two rows went through the main thread hook.
    EXPECT_EQ(posted.load(), 1);
}

// Lends the test's promise to the two handlers below, and is reset once both have answered.
std::promise<void>* release_first = nullptr;

// Answers true if release runs within thirty seconds. The bound makes a dispatcher that runs
// commands one after another fail the test instead of hanging it. A promise hands out its future
// only once, so a test may send this command a single time.
Result<nlohmann::ordered_json> wait_for_second(const commands::Call&) {
    auto released = release_first->get_future();
    const bool in_time = released.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return json(in_time);
}

// Fulfils the promise that wait_for_second waits on. A promise takes one value, so a second run on
// the same promise would throw.
Result<nlohmann::ordered_json> release(const commands::Call&) {
    release_first->set_value();
    return json(nullptr);
}

TEST(Dispatcher, TaskCommandsRunConcurrentlyAndAnswerInAnyOrder) {
    std::promise<void> gate;
    release_first = &gate;
    support::Dispatched h(
        test_table({{"first", commands::Runs::task, commands::Gate::none, &wait_for_second},
                    {"second", commands::Runs::task, commands::Gate::none, &release}}));
    std::promise<Result<json>> first_reply;
    // Sent with dispatch because h.call would block here until the reply, and this reply depends
    // on a command that has not been sent yet.
    ASSERT_EQ(h.dispatcher.dispatch("first",
                                    json::object(),
                                    [&](Result<json> r) { first_reply.set_value(std::move(r)); }),
              commands::Handled::yes);
    const auto second = h.call("second", json::object());
    ASSERT_TRUE(second && *second);
    const auto first = first_reply.get_future().get();
    ASSERT_TRUE(first);
    // True means that second ran while first was still waiting; run in turn, first would have
    // timed out and answered false.
    EXPECT_EQ(*first, json(true)) << "the first command never saw the second run";
    release_first = nullptr;
}

// A shared future, since several handlers wait for the same release.
std::shared_future<void>* pictures_released = nullptr;

// Answers true when the test opened the gate and false when the wait ran out, so the reply tells
// how the hold ended.
Result<nlohmann::ordered_json> held_picture(const commands::Call&) {
    const bool in_time =
        pictures_released->wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return json(in_time);
}

// Thumbnails of large masters run for many seconds: with every picture thread held, and more
// pictures queued behind them, a command of the task pool still answers at once.
TEST(Dispatcher, PicturesNeverHoldTheTaskPool) {
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    pictures_released = &released;
    support::Dispatched h(
        test_table({{"picture", commands::Runs::pictures, commands::Gate::none, &held_picture}}),
        commands::Dispatcher::Options{
            .task_threads = 1, .blocking_threads = 1, .picture_threads = 2, .main_thread = {}});
    std::vector<std::future<Result<json>>> pictures;
    // Eight pictures meet two picture threads: at most two are held at a time and the other six
    // stay queued.
    for (int i = 0; i < 8; ++i) {
        // The callback runs after this pass of the loop has ended, so it shares ownership of the
        // promise.
        auto reply = std::make_shared<std::promise<Result<json>>>();
        pictures.push_back(reply->get_future());
        ASSERT_EQ(
            h.dispatcher.dispatch("picture",
                                  json::object(),
                                  [reply](Result<json> r) { reply->set_value(std::move(r)); }),
            commands::Handled::yes);
    }
    // There is a single task thread, so this call could not answer if a held picture had taken it.
    const auto counted = h.call("echo", good_args());
    ASSERT_TRUE(counted && *counted);
    for (auto& picture : pictures) {
        // A wait of zero is a poll. Had a picture already answered, the echo above would not show
        // that the two pools are apart.
        EXPECT_EQ(picture.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    gate.set_value();
    for (auto& picture : pictures) {
        const auto answer = picture.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, json(true));
    }
    pictures_released = nullptr;
}

// What the commands of the library's lanes below saw: how many have started, and when each was
// asked.
struct LaneCalls {
    // Numbers 0 to 149 are reads and 150 to 199 are writes. The size of asked and the handler's
    // target both follow from these two constants.
    static constexpr int reads = 150;
    static constexpr int writes = 50;
    std::atomic<int> started{0};
    // Each command writes only the slot of its own n, so the handlers do not share an element. The
    // test reads a slot after the reply for it has arrived.
    std::array<std::chrono::steady_clock::time_point, reads + writes> asked{};
};

// Points at the LaneCalls of the running test, which has to outlive the commands sent to the
// lanes.
LaneCalls* lane_calls = nullptr;

// Waits, as a command held by a table does, until every command of the lanes has started.
Result<nlohmann::ordered_json> held_in_lane(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::int64_t n, commands::required<std::int64_t>(call, "n"));
    // An n outside 0 to 199 makes at throw instead of writing past the array.
    lane_calls->asked.at(static_cast<std::size_t>(n)) = call.asked;
    ++lane_calls->started;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop ends early only when all 200 commands are inside the handler together. With 199
    // threads the last command could not start, the count would stay at 199, and the first
    // commands to reach give_up would answer false.
    while (lane_calls->started.load() < LaneCalls::reads + LaneCalls::writes &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return json(lane_calls->started.load() == LaneCalls::reads + LaneCalls::writes);
}

// Reads and writes of the library that wait for a table another session holds, two hundred at
// once: each gets a thread of its own as it comes, so all of them wait together rather than some
// queueing behind the others past their bound, and a task command answers meanwhile. Each knows
// when it was asked (its bound counts from there): the moment of its dispatch, not of its start.
TEST(Dispatcher, EveryWaitingReadAndWriteOfTheLibraryGetsAThreadOfItsOwn) {
    LaneCalls calls;
    lane_calls = &calls;
    support::Dispatched h(test_table(
        {{"held_read", commands::Runs::library_read, commands::Gate::none, &held_in_lane},
         {"held_write", commands::Runs::library_write, commands::Gate::none, &held_in_lane}}));
    std::vector<std::future<Result<json>>> answers;
    std::vector<
        std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
        dispatched;
    for (int n = 0; n < LaneCalls::reads + LaneCalls::writes; ++n) {
        auto reply = std::make_shared<std::promise<Result<json>>>();
        answers.push_back(reply->get_future());
        // This moment and the one taken after dispatch enclose the call, and the recorded asked
        // must lie between them. A time taken when the handler starts could fall after the second
        // one.
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(
            h.dispatcher.dispatch(n < LaneCalls::reads ? "held_read" : "held_write",
                                  json{{"n", n}},
                                  [reply](Result<json> r) { reply->set_value(std::move(r)); }),
            commands::Handled::yes);
        dispatched.emplace_back(before, std::chrono::steady_clock::now());
    }
    const auto echoed = h.call("echo", good_args());
    ASSERT_TRUE(echoed && *echoed);
    for (std::size_t n = 0; n < answers.size(); ++n) {
        SCOPED_TRACE(n);
        const auto answer = answers[n].get();
        ASSERT_TRUE(answer) << answer.failure_text();
        EXPECT_EQ(*answer, json(true)) << "a command of the lanes waited for the others to end";
        EXPECT_GE(calls.asked[n], dispatched[n].first);
        EXPECT_LE(calls.asked[n], dispatched[n].second);
    }
    lane_calls = nullptr;
}

// Holds the release for the writes' lane; the handler below reads it when it starts, not when it
// is sent.
std::shared_future<void>* lane_released = nullptr;

Result<nlohmann::ordered_json> held_until_released(const commands::Call&) {
    return json(lane_released->wait_for(std::chrono::seconds(30)) == std::future_status::ready);
}

// The echo row on the writes' lane, its keys declared as echo reads them.
commands::CommandRow declared_echo(std::string_view name, commands::Gate gate) {
    // The declarations must follow echo's own reads in key, type and order. The first bad key
    // decides the sentence, and a call refused here has to read the same as one refused by the
    // handler.
    return {.name = name,
            .runs = commands::Runs::library_write,
            .gate = gate,
            .handler = &echo,
            .args = {commands::required_key<std::string>("workId"),
                     commands::required_key<bool>("ok"),
                     commands::required_key<std::int64_t>("seq"),
                     commands::optional_key<std::uint64_t>("limit"),
                     commands::optional_key<std::vector<std::string>>("ids"),
                     commands::optional_key<Fields>("fields"),
                     commands::required_key<json>("change")}};
}

// With the writes' one thread held by a command that waits (as for a table another session holds)
// and another queued behind it, a call refused for its declared arguments, or by its gate, is
// answered before dispatch returns, with the sentence its handler would give; a call the
// declarations let through runs when its turn comes.
TEST(Dispatcher, ARefusalBeforeTheQueueIsAnsweredAtOnceWhateverWaits) {
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    lane_released = &released;
    support::Dispatched h(
        test_table({{"held_write",
                     commands::Runs::library_write,
                     commands::Gate::none,
                     &held_until_released},
                    declared_echo("echo_write", commands::Gate::none),
                    declared_echo("gated_echo_write", commands::Gate::history_store_writable)}),
        commands::Dispatcher::Options{.library_write_threads = 1, .main_thread = {}});
    // Let go however the test ends (before the dispatcher waits for its commands), so that a
    // failing run does not wait for the held ones.
    bool let_go = false;
    // Runs in the test body and again on leaving it. The exchange lets only the first run reach
    // set_value, which would throw the second time.
    const auto release = [&] {
        if (!std::exchange(let_go, true)) {
            gate.set_value();
        }
    };
    // Used as a scope guard: a unique_ptr calls its deleter only for a non-null pointer, so the
    // address of let_go merely has to be non-null. Locals are destroyed in reverse order, so this
    // guard, declared after h, releases the held commands before h is destroyed.
    const std::unique_ptr<void, std::function<void(void*)>> at_end(&let_go,
                                                                   [&](void*) { release(); });
    // Appending to a deque keeps references to its elements valid, which a vector does not
    // promise. The reference gated still exists when the next send appends.
    std::deque<std::future<Result<json>>> later;
    // Returns the index of the future and does not wait, so that the caller can check whether the
    // reply is already there.
    const auto send = [&](const std::string& name, const json& args) {
        auto reply = std::make_shared<std::promise<Result<json>>>();
        later.push_back(reply->get_future());
        EXPECT_EQ(h.dispatcher.dispatch(
                      name, args, [reply](Result<json> r) { reply->set_value(std::move(r)); }),
                  commands::Handled::yes);
        return later.size() - 1;
    };
    send("held_write", json::object());
    send("held_write", json::object());

    for (const Unreadable& c : unreadable_cases()) {
        SCOPED_TRACE(c.name);
        auto& answer = later[send("echo_write", c.args())];
        // With the only write thread held, a reply that is ready without waiting cannot have come
        // from the handler.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const auto reply = answer.get();
        ASSERT_FALSE(reply);
        // The first "echo" in each sentence is the command's name, four letters long. Replacing it
        // turns "command echo missing required key workId" into "command echo_write missing
        // required key workId".
        EXPECT_EQ(reply.failure_text(),
                  std::string(c.text).replace(c.text.find("echo"), 4, "echo_write"));
    }
    ::testing::internal::CaptureStderr();
    // The recorded failure closes the gate of gated_echo_write. That call is then sent with no
    // arguments at all, so getting the gate's sentence rather than one about workId shows that the
    // gate is checked before the declared keys.
    h.history.record_failure(
        h.history.take_generation(), "library open", "failed to open the archive", "no schema");
    (void)::testing::internal::GetCapturedStderr();
    auto& gated = later[send("gated_echo_write", json::object())];
    ASSERT_EQ(gated.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(gated.get().failure_text(), commands::history_store::refusal_text);

    json optional_null = good_args();
    // Null is allowed for an optional key, so the declarations let this call through and it has to
    // queue. Its row has no gate, so the failure recorded above does not stop it.
    optional_null["limit"] = nullptr;
    auto& echoed = later[send("echo_write", optional_null)];
    EXPECT_EQ(echoed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release();
    const auto reply = echoed.get();
    ASSERT_TRUE(reply) << reply.failure_text();
    EXPECT_EQ((*reply)["workId"], "w");
    // The one write thread reached this echo after both held writes, so no handler still needs the
    // pointer.
    lane_released = nullptr;
}

// The exception ends as an ordinary failure that carries the command's name and the text of
// what(). The log entry keeps the two apart: the name goes into place, and message holds the bare
// text.
TEST(Dispatcher, AFaultInABodyEndsTheCallAndIsRecorded) {
    support::Dispatched h(test_table());
    const auto reply = h.call("throws", json::object());
    ASSERT_TRUE(reply && !*reply);
    EXPECT_EQ(reply->failure_text(), "the command throws stopped unexpectedly: index out of range");
    const auto entries = errlog::recent_in(h.log_dir, 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].place, "panic in command throws");
    EXPECT_EQ(entries[0].message, "index out of range");
}

TEST(Dispatcher, TheGateIsAppliedFromTheRow) {
    support::Dispatched h(test_table(
        {{"gated", commands::Runs::task, commands::Gate::history_store_writable, &refuse}}));
    // Kept in a variable because the failure is recorded and later cleared under the same
    // generation.
    const auto generation = h.history.take_generation();
    ::testing::internal::CaptureStderr();
    h.history.record_failure(generation, "library open", "failed to open the archive", "no schema");
    (void)::testing::internal::GetCapturedStderr();
    const auto gated = h.call("gated", json::object());
    ASSERT_TRUE(gated && !*gated);
    EXPECT_EQ(gated->failure_text(), commands::history_store::refusal_text);
    // The same handler in a row without a gate still answers while the failure stands, so the
    // block belongs to the row and not to the handler.
    const auto open = h.call("refuse", json::object());
    EXPECT_EQ(open->failure_text(), "That is not a recovery key.");
    // Clearing under the recording generation opens the gate again, and the next call sees it
    // without a new table or dispatcher.
    h.history.clear(generation);
    EXPECT_EQ(h.call("gated", json::object())->failure_text(), "That is not a recovery key.");
}

TEST(CommandTable, RefusesANameListedTwice) {
    // The two rows stand in separate groups and have different handlers, so names must be unique
    // across the groups passed to build, not just within one.
    const auto table = commands::CommandTable::build(
        {{{"echo", commands::Runs::task, commands::Gate::none, &echo}},
         {{"echo", commands::Runs::task, commands::Gate::none, &refuse}}});
    ASSERT_FALSE(table);
    EXPECT_EQ(table.failure_text(), "the command echo is listed twice");
}

} // namespace
