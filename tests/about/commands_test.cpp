#include "about/commands.hpp"
#include "library/engine.hpp"
#include "library/picked.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::FailsWith;
using support::Holds;

TEST(ReportCommands, AnswerThePathTheViewAndTheList) {
    support::Bench bench({about::command_rows()});
    const support::TempFolder chosen;
    library::picked::Picked picked;
    ASSERT_THAT(picked.record(chosen.path()), Holds());

    EXPECT_THAT(bench.call("problem_report_save", json::object()),
                FailsWith("command problem_report_save missing required key folder"));
    EXPECT_THAT(bench.call("problem_report_save", {{"folder", chosen.path().string()}}),
                FailsWith("Choose the folder first; nothing was saved."));
    bench.context.picked = &picked;
    auto saved = bench.call("problem_report_save", {{"folder", chosen.path().string()}});
    ASSERT_THAT(saved, Holds());
    ASSERT_TRUE(saved->is_string());
    EXPECT_EQ(fs::path(saved->get<std::string>()).parent_path(), chosen.path());
    EXPECT_TRUE(fs::is_regular_file(saved->get<std::string>()));

    // Without a library engine the check answers all false and a choice cannot be recorded.
    EXPECT_EQ(bench.call("update_check", json::object())->dump(),
              R"({"on":false,"told":false,"stamped":false,"differs":false})");
    EXPECT_THAT(bench.call("update_set", {{"on", false}}),
                FailsWith("the library engine is not running"));
    const support::TempFolder support_dir;
    library::engine::SharedEngine engine(
        library::engine::LibraryEngine::with_prefix(support_dir.path(), "trezzolane_", {}));
    bench.context.libraries = &engine;
    auto chosen_off = bench.call("update_set", {{"on", false}});
    ASSERT_THAT(chosen_off, Holds());
    EXPECT_EQ((*chosen_off)["on"], false);
    EXPECT_EQ((*chosen_off)["told"], true);
    EXPECT_EQ((*chosen_off)["differs"], false);

    auto copies = bench.call("other_copies", json::object());
    ASSERT_THAT(copies, Holds());
    EXPECT_TRUE(copies->is_array());
}

} // namespace
