// The native choosers behind a dialog the tests answer: prompts, cancels, failures, and what is
// remembered as picked.

#include "commands/app_state.hpp"
#include "commands/history_store.hpp"
#include "library/choosers.hpp"
#include "library/picked.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using library::choosers::clean_prompt;

// Answers queued results in order and remembers what it was asked.
class ScriptedDialog : public commands::FileDialog {
public:
    // A test queues one answer for each dialog it expects, before it calls a chooser: front() on
    // an empty deque is undefined behaviour.
    common::Result<std::optional<fs::path>>
    choose(const commands::DialogRequest& request) override {
        asked.push_back(request);
        auto next = std::move(answers.front());
        answers.pop_front();
        return next;
    }

    std::deque<common::Result<std::optional<fs::path>>> answers;
    // Requests are kept in the order of the calls, so asked[1] is the second dialog, whatever its
    // answer was.
    std::vector<commands::DialogRequest> asked;
};

TEST(Choosers, PromptsLoseQuotesBackslashesAndControlsAndKeep120Characters) {
    // A control character is dropped without a space in its place, which is why "folder" and "now"
    // end up joined.
    EXPECT_EQ(clean_prompt("Pick \"the\" folder\\\n\tnow\x7f"), "Pick the foldernow");
    // The bytes C2 85 are the UTF-8 form of the control character U+0085, so controls beyond ASCII
    // go as well. The literal is split because a b right after \x85 would be read as another hex
    // digit.
    EXPECT_EQ(clean_prompt("a\xc2\x85"
                           "b"),
              "ab");
    const std::string long_prompt(200, 'x');
    EXPECT_EQ(clean_prompt(long_prompt), std::string(120, 'x'));
    std::string letters;
    // The limit counts characters, not bytes: 120 of these two-byte letters are 240 bytes and are
    // all kept. A cut by bytes would keep 60 letters.
    for (int i = 0; i < 130; ++i)
        letters += "é";
    std::string kept;
    for (int i = 0; i < 120; ++i)
        kept += "é";
    EXPECT_EQ(clean_prompt(letters), kept);
}

TEST(Choosers, ChosenPathsAreRememberedAndCancelsAreNot) {
    support::TempFolder scratch;
    fs::create_directories(scratch.path() / "chosen");
    std::ofstream(scratch.path() / "source.csv") << "a\n";
    ScriptedDialog dialog;
    // The five answers are used up in this order by the calls below: a folder, a cancel, a
    // failure, a file, and a folder where a file was asked for. A chooser call added in between
    // needs its answer queued at the same place.
    dialog.answers.push_back(std::optional<fs::path>(scratch.path() / "chosen" / "."));
    dialog.answers.push_back(std::optional<fs::path>());
    dialog.answers.push_back(common::fail("no display"));
    dialog.answers.push_back(std::optional<fs::path>(scratch.path() / "source.csv"));
    dialog.answers.push_back(std::optional<fs::path>(scratch.path() / "chosen"));
    library::picked::Picked picked;

    auto folder = library::choosers::pick_folder(dialog, picked, "Where \"to\"?");
    ASSERT_TRUE(folder && *folder);
    // The dialog answered with "chosen/." and the chooser gives the canonical path. The next line
    // asks with a trailing slash, so the record recognises a folder by more than its exact
    // spelling.
    EXPECT_EQ(**folder, fs::canonical(scratch.path() / "chosen"));
    EXPECT_TRUE(picked.was_picked(scratch.path() / "chosen" / ""));
    EXPECT_EQ(dialog.asked[0].title, "Where to?");
    EXPECT_EQ(dialog.asked[0].kind, commands::DialogRequest::Kind::folder);

    auto cancelled = library::choosers::pick_file(dialog, picked, "Choose the file to bring in");
    // A cancel is a success that holds no path, so the outer result is true and the optional
    // inside it is empty.
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    EXPECT_EQ(dialog.asked[1].extensions,
              (std::vector<std::string>{"csv", "xlsx", "jsonl", "json", "xml", "sqlite", "db"}));

    EXPECT_EQ(library::choosers::pick_folder(dialog, picked, "x").error().text(),
              "the folder picker could not open: no display");

    auto file = library::choosers::pick_file(dialog, picked, "x");
    ASSERT_TRUE(file && *file);
    EXPECT_TRUE(picked.file_was_picked(scratch.path() / "source.csv"));

    // A folder chosen in the file chooser is not a file.
    EXPECT_EQ(library::choosers::pick_file(dialog, picked, "x").error().text(),
              (scratch.path() / "chosen").string() + " is not a file");
}

TEST(Choosers, TheBackupChooserOpensInAnExistingBackupsFolder) {
    support::TempFolder scratch;
    fs::create_directories(scratch.path() / "backups");
    ScriptedDialog dialog;
    // Both dialogs are cancelled, since this test looks at what was asked and not at what was
    // chosen.
    dialog.answers.push_back(std::optional<fs::path>());
    dialog.answers.push_back(std::optional<fs::path>());
    library::picked::Picked picked;
    ASSERT_TRUE(library::choosers::pick_backup(dialog, picked, scratch.path() / "backups"));
    ASSERT_TRUE(library::choosers::pick_backup(dialog, picked, scratch.path() / "missing"));
    EXPECT_EQ(dialog.asked[0].start_folder, scratch.path() / "backups");
    EXPECT_EQ(dialog.asked[0].title, "Choose the backup to restore");
    EXPECT_EQ(dialog.asked[0].extensions, std::vector<std::string>{"dump"});
    // A start folder that does not exist is left out of the request, and the chooser still opens.
    EXPECT_EQ(dialog.asked[1].start_folder, std::nullopt);
}

TEST(Choosers, CommandsWithoutAWindowSaySo) {
    support::TempFolder scratch;
    commands::AppState state(commands::AppState::Start::no_current_library, "");
    commands::history_store::Store history(scratch.path());
    const commands::Context context{
        .state = state, .history = history, .error_log_dir = scratch.path()};
    const nlohmann::json args = nlohmann::json::object();
    // The loop runs over the whole command table of the choosers, so a chooser command added later
    // is held to the same refusal.
    for (const commands::CommandRow& row : library::choosers::command_rows()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(row.runs, commands::Runs::blocking);
        EXPECT_EQ(row.handler(commands::Call{.name = row.name, .args = args, .context = context})
                      .error()
                      .text(),
                  "the chooser could not open: this program shows no window");
    }
    // A window without the run's record of chosen paths shows no chooser either.
    ScriptedDialog dialog;
    const commands::Context without_record{.state = state,
                                           .history = history,
                                           .error_log_dir = scratch.path(),
                                           .file_dialog = &dialog};
    for (const commands::CommandRow& row : library::choosers::command_rows()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(
            row.handler(commands::Call{.name = row.name, .args = args, .context = without_record})
                .error()
                .text(),
            "the chooser could not open: this program keeps no record of chosen paths");
    }
    // The refusal comes before the dialog is touched. No answer was queued for it either, so a
    // handler that did open it would take from an empty queue.
    EXPECT_TRUE(dialog.asked.empty());
}

} // namespace
