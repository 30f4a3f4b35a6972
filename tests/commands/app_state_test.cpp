/*
 * Checks how commands::AppState answers with no library open, while one is being reopened, and
 * after a library is adopted or settled. Each test builds a state from a start and an image root,
 * drives it with adopt, settle and set_connect_error, and reads the outcome back through the
 * accessors and the app_config JSON. The last test fixes the ordering rule: the order number
 * carried by an opening or passed to settle decides which one counts, not the moment it arrives.
 */
#include "commands/app_state.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppState, WithNoLibraryEveryAccessorRefuses) {
    commands::AppState state(commands::AppState::Start::no_current_library, "");
    // The accessors do not share one sentence: the pool reports a missing connection, the other
    // two a missing library.
    EXPECT_EQ(state.state_pool().failure_text(), "Not connected to the art database");
    EXPECT_EQ(state.rings_of().failure_text(), "No library is open. Open or create one first.");
    EXPECT_EQ(state.runner_target().failure_text(),
              "No library is open. Open or create one first.");
    EXPECT_EQ(state.library().library, nullptr);
    // Comparing the dumped text pins the whole set of keys and their order, so a key added to
    // app_config fails here.
    EXPECT_EQ(
        state.app_config().dump(),
        R"({"connectError":"No library is open. Open or create one first.","connected":false,)"
        R"("imageRoot":"","onDeviceTotal":0,"scriptsDir":"scripts","streamRoot":""})");
}

TEST(AppState, ConnectErrorFollowsTheStartAndTheReopenTask) {
    commands::AppState state(commands::AppState::Start::reopening_current_library, "/pictures");
    EXPECT_EQ(state.app_config()["connectError"], "The library is opening.");
    EXPECT_EQ(state.app_config()["imageRoot"], "/pictures");
    state.set_connect_error("no library with id x is in the registry");
    EXPECT_EQ(state.app_config()["connectError"], "no library with id x is in the registry");
}

TEST(AppState, AnAdoptionWithoutAWorkspaceRefusesChanges) {
    commands::AppState state(commands::AppState::Start::no_current_library, "");
    // The pool is never used here; a handle that shares ownership of an int stands in for it.
    auto owner = std::make_shared<int>(0);
    // This constructor shares the count of owner but stores the cast address, so releasing the
    // last handle deletes the int and never runs a destructor of door::Pool.
    std::shared_ptr<door::Pool> pool(owner,
                                     static_cast<door::Pool*>(static_cast<void*>(owner.get())));
    state.adopt(commands::OpenLibrary{.pool = pool,
                                      .workspace = nullptr,
                                      .target = "local",
                                      .database = "trezzolane_a",
                                      .library = nullptr,
                                      .opened_ms = 12});
    EXPECT_EQ(*state.state_pool(), pool);
    EXPECT_EQ(state.rings_of().failure_text(),
              "The workspace is not open — no changes can be made safely until it is");
    EXPECT_EQ(state.runner_target()->database, "trezzolane_a");
    EXPECT_EQ(state.app_config()["connected"], true);
    EXPECT_EQ(state.app_config()["connectError"], nullptr);
    EXPECT_EQ(state.library().opened_ms, 12u);

    // Set while the library is still adopted, this text must outlive settle and be the one
    // reported once connected turns false.
    state.set_connect_error("kept");
    // The opening holds a null library, and it is dropped even though the predicate would answer
    // true.
    state.settle(0, [](const library::LibraryInfo&) { return true; });
    EXPECT_EQ(state.rings_of().failure_text(), "No library is open. Open or create one first.");
    EXPECT_EQ(state.app_config()["connected"], false);
    EXPECT_EQ(state.app_config()["connectError"], "kept");
    EXPECT_FALSE(state.library().opened_ms);
}

// Openings and engine changes that reach the state out of order: the latest engine change wins.
TEST(AppState, AnOlderOpeningOrSettlingNeverReplacesALaterOne) {
    commands::AppState state(commands::AppState::Start::no_current_library, "");
    auto owner = std::make_shared<int>(0);
    std::shared_ptr<door::Pool> pool(owner,
                                     static_cast<door::Pool*>(static_cast<void*>(owner.get())));
    const auto opening = [&](std::string database, std::uint64_t order) {
        return commands::OpenLibrary{.pool = pool,
                                     .workspace = nullptr,
                                     .target = "local",
                                     .database = std::move(database),
                                     .library = nullptr,
                                     .opened_ms = 1,
                                     .order = order};
    };
    EXPECT_TRUE(state.adopt(opening("trezzolane_b", 4)));
    EXPECT_FALSE(state.adopt(opening("trezzolane_a", 3)));
    EXPECT_EQ(state.runner_target()->database, "trezzolane_b");
    // Order 3 is older than the adopted 4, so the library stays although the predicate answers
    // false.
    state.settle(3, [](const library::LibraryInfo&) { return false; });
    EXPECT_EQ(state.library().pool, pool);
    state.settle(5, [](const library::LibraryInfo&) { return false; });
    EXPECT_EQ(state.library().pool, nullptr);
    // Nothing is open any more, yet order 4 is still refused: the settling with order 5 counts as
    // the later change.
    EXPECT_FALSE(state.adopt(opening("trezzolane_b", 4)));
    EXPECT_EQ(state.app_config()["connected"], false);
}

} // namespace
