// The parts of the desktop shell that need no display: the menu, the asset scope, start at login
// and the context thread.

#include "shell/app_menu.hpp"
#include "shell/asset_scope.hpp"
#include "shell/autostart.hpp"
#include "shell/context_thread.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;
using shell::app_menu::Item;
using shell::app_menu::Menu;
using shell::app_menu::Submenu;

// The empty last item closes the zoom group, setting it apart from what the View menu already
// held. It is expected even when the View menu is new and nothing follows it.
const std::vector<Item> zoom_items = {{"zoom-in", "Zoom In", "CmdOrCtrl+="},
                                      {"zoom-out", "Zoom Out", "CmdOrCtrl+-"},
                                      {"zoom-actual", "Actual Size", "CmdOrCtrl+0"},
                                      {}};
const Item support_item{"contact-support", "Contact support…", ""};

TEST(AppMenu, ZoomItemsLeadTheViewMenuAndSupportEndsHelp) {
    // Each menu already has an item, to show on which side the new ones go: zoom before "Full
    // Screen", support after "About".
    Menu base{.submenus = {{.title = "View", .items = {{"full", "Full Screen", ""}}},
                           {.title = "Help", .items = {{"about", "About", ""}}}}};
    const Menu built = shell::app_menu::build(base);
    std::vector<Item> view = zoom_items;
    view.push_back({"full", "Full Screen", ""});
    EXPECT_EQ(built.submenus.at(0), (Submenu{.title = "View", .items = view}));
    EXPECT_EQ(built.submenus.at(1),
              (Submenu{.title = "Help", .items = {{"about", "About", ""}, support_item}}));
}

TEST(AppMenu, MissingViewAndHelpMenusAreMade) {
    // File has no items and is still kept, in first place. The missing menus are added after it,
    // View before Help.
    const Menu built = shell::app_menu::build(Menu{.submenus = {{.title = "File", .items = {}}}});
    // Stops the test here if a menu is missing, because the lines below index without a check.
    ASSERT_EQ(built.submenus.size(), 3U);
    EXPECT_EQ(built.submenus[1], (Submenu{.title = "View", .items = zoom_items}));
    EXPECT_EQ(built.submenus[2], (Submenu{.title = "Help", .items = {support_item}}));
}

TEST(AppMenu, ItemsPushTheirEvents) {
    using shell::app_menu::PageEvent;
    // Ids are matched exactly, so "Zoom-In" gives no event, and neither does an id the page has no
    // event for.
    const std::vector<std::pair<std::string, std::optional<PageEvent>>> cases = {
        {"zoom-in", PageEvent{"view-zoom", "in"}},
        {"zoom-out", PageEvent{"view-zoom", "out"}},
        {"zoom-actual", PageEvent{"view-zoom", "actual"}},
        {"contact-support", PageEvent{"contact-support", ""}},
        {"Zoom-In", std::nullopt},
        {"quit", std::nullopt},
    };
    for (const auto& [id, event] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(shell::app_menu::on_event(id), event);
    }
    // An event with nothing to say still carries an empty JSON string, not null.
    EXPECT_TRUE(shell::app_menu::on_event("contact-support")->payload.is_string());
}

TEST(AssetScope, ServesOnlyFilesInsideAllowedFolders) {
    support::TempFolder scratch;
    const fs::path allowed = scratch.path() / "thumbs";
    // Its path begins with the same characters as the allowed folder's, so comparing the paths as
    // plain text would let it through. Whole path parts have to be compared.
    const fs::path sibling = scratch.path() / "thumbs-other";
    fs::create_directories(allowed / "sub");
    fs::create_directories(sibling);
    for (const fs::path& file : {allowed / "a b.png",
                                 allowed / "sub" / "c.jpg",
                                 sibling / "d.png",
                                 scratch.path() / "secret.txt"}) {
        std::ofstream(file) << "x";
    }
    fs::create_symlink(scratch.path() / "secret.txt", allowed / "link.png");
    // A path through this link looks as if it stays inside: thumbs/up/secret.txt. Resolved, it is
    // the secret file one level above.
    fs::create_symlink(scratch.path(), allowed / "up");

    shell::AssetScope scope;
    // Nothing is served until a folder has been allowed, not even a file that exists.
    EXPECT_FALSE(scope.open("%2F" + (allowed / "a b.png").string().substr(1)));
    // The folder is given as "thumbs/./", so it must be brought to its plain form before files are
    // compared with it.
    ASSERT_TRUE(scope.allow(allowed / "." / ""));
    // Encodes just the two characters that matter in these paths, as the page would: "/sub/a
    // b.png" becomes "%2Fsub%2Fa%20b.png". Any other character goes through as it is.
    const auto encode = [](const fs::path& path) {
        std::string out;
        for (const char c : path.string()) {
            out += c == '/'   ? std::string("%2F")
                   : c == ' ' ? std::string("%20")
                              : std::string(1, c);
        }
        return out;
    };
    // What counts is where a path ends up, not whether it contains "..": thumbs/sub/../a b.png is
    // served, thumbs/../secret.txt is not. A folder is refused even when it lies inside, since
    // only files are served.
    const std::vector<std::pair<fs::path, bool>> cases = {
        {allowed / "a b.png", true},
        {allowed / "sub" / "c.jpg", true},
        {allowed / "sub" / ".." / "a b.png", true},
        {allowed / ".." / "secret.txt", false},
        {sibling / "d.png", false},
        {allowed / "link.png", false},
        {allowed / "up" / "secret.txt", false},
        {allowed / "sub", false},
        {allowed / "missing.png", false},
    };
    for (const auto& [path, served] : cases) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(scope.open(encode(path)).has_value(), served);
    }
    // Three requests that cannot name a file: a relative path, an escape cut short, and one that
    // decodes to a zero byte.
    EXPECT_FALSE(scope.open("relative%2Fa.png"));
    EXPECT_FALSE(scope.open("%2"));
    EXPECT_FALSE(scope.open("%00"));
    EXPECT_EQ(scope.allow(scratch.path() / "secret.txt").error().text(),
              (scratch.path() / "secret.txt").string() + " is not a folder");
    EXPECT_FALSE(scope.allow(scratch.path() / "missing"));
}

// Setting the folders replaces them whole: a folder no longer named is no longer served.
TEST(AssetScope, SetReplacesTheFoldersAndSaysWhichCouldNotBeAllowed) {
    support::TempFolder scratch;
    const fs::path before = scratch.path() / "before";
    const fs::path after = scratch.path() / "after";
    fs::create_directories(before);
    fs::create_directories(after);
    std::ofstream(before / "a.png") << "x";
    std::ofstream(after / "b.png") << "x";
    std::ofstream(scratch.path() / "file") << "x";

    shell::AssetScope scope;
    ASSERT_TRUE(scope.allow(before));
    // One folder that cannot be allowed does not hold back the others. The refusals come in the
    // order the folders were given, and "after/." is the same folder as "after", so it is neither
    // refused nor listed twice.
    const std::vector<std::string> refused =
        scope.set({after, scratch.path() / "missing", after / ".", scratch.path() / "file"});
    ASSERT_EQ(refused.size(), 2U);
    // Only the start is compared, because the rest is the reason given for the failed read.
    EXPECT_EQ(refused[0].rfind((scratch.path() / "missing").string() + " cannot be read: ", 0), 0U)
        << refused[0];
    EXPECT_EQ(refused[1], (scratch.path() / "file").string() + " is not a folder");
    EXPECT_EQ(scope.folders(), std::vector<fs::path>{fs::canonical(after)});
    EXPECT_FALSE(scope.open((before / "a.png").string()));
    EXPECT_TRUE(scope.open((after / "b.png").string()));
    // An empty list is a valid setting that refuses nothing and leaves nothing served.
    EXPECT_TRUE(scope.set({}).empty());
    EXPECT_FALSE(scope.open((after / "b.png").string()));
}

TEST(Autostart, EntryStartsTheProgramAndCanBeRemoved) {
    support::TempFolder scratch;
    // An environment made by hand keeps the test out of the real user's settings. With no
    // XDG_CONFIG_HOME in it, the entry goes under .config in HOME, a folder that does not exist
    // yet, so enabling has to create it.
    const common::Environment environment({{"HOME", scratch.path().string()}});
    const fs::path entry =
        scratch.path() / ".config" / "autostart" / "org.trezzolane.collection.desktop";
    EXPECT_EQ(*shell::autostart::entry_path(environment), entry);
    EXPECT_FALSE(shell::autostart::is_enabled(environment));
    ASSERT_TRUE(shell::autostart::enable(environment, "/opt/tc x/bin/trezzolane-collection"));
    EXPECT_TRUE(shell::autostart::is_enabled(environment));
    std::ifstream file(entry);
    // The extra brackets round the first iterator keep this from being read as the declaration of
    // a function.
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The line breaks on both sides make this match the whole Exec line, not part of a longer one.
    EXPECT_NE(text.find("\nExec=\"/opt/tc x/bin/trezzolane-collection\"\n"), std::string::npos)
        << text;
    ASSERT_TRUE(shell::autostart::disable(environment));
    EXPECT_FALSE(shell::autostart::is_enabled(environment));
    // Disabling again succeeds: an entry that is already gone is the state asked for.
    EXPECT_TRUE(shell::autostart::disable(environment));

    // XDG_CONFIG_HOME wins over HOME when both are set, and no .config is added below it. With
    // neither variable there is no path to give, as the last check shows.
    const common::Environment config(
        {{"HOME", "/nowhere"}, {"XDG_CONFIG_HOME", scratch.path().string()}});
    EXPECT_EQ(*shell::autostart::entry_path(config),
              scratch.path() / "autostart" / "org.trezzolane.collection.desktop");
    EXPECT_FALSE(shell::autostart::entry_path(common::Environment({})));
}

TEST(Autostart, EntryQuotesTheProgramPathForExec) {
    // The path is escaped twice, once for the quoted Exec argument and once as a desktop file
    // string, which doubles each backslash. So a$b becomes a\$b and then a\\$b, and one backslash
    // ends up as four. A percent sign is doubled because Exec reads it as the start of a field
    // code. A line break or tab needs only the second step and becomes \n or \t with one
    // backslash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/tc x/bin/p", R"("/opt/tc x/bin/p")"},
        {R"(/opt/a$b"c`d/p)", R"("/opt/a\\$b\\"c\\`d/p")"},
        {R"(/opt/a\b/p)", R"("/opt/a\\\\b/p")"},
        {"/opt/100%/p", R"("/opt/100%%/p")"},
        {"/opt/a\nb\tc/p", R"("/opt/a\nb\tc/p")"},
    };
    for (const auto& [program, exec] : cases) {
        SCOPED_TRACE(program);
        EXPECT_EQ(shell::autostart::entry_text(program),
                  "[Desktop Entry]\nType=Application\nName=Trezzolane Collection\nExec=" + exec +
                      "\nIcon=org.trezzolane.collection\nTerminal=false\nX-GNOME-Autostart-enabled="
                      "true\n");
    }
}

TEST(ContextThread, RunsOnItsOwnLargeStackAndReportsFailures) {
    std::size_t stack = 0;
    // The size is asked for inside the function because pthread_self names whichever thread is
    // running. Writing to a local by reference works because the call returns only after the
    // function has ended.
    const auto measured = shell::run_on_context_thread([&]() -> common::Result<void> {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        return common::ok();
    });
    ASSERT_TRUE(measured);
    // At least, not exactly, since the system may give a thread more stack than was asked for.
    EXPECT_GE(stack, shell::context_stack_bytes);

    EXPECT_EQ(shell::run_on_context_thread(
                  []() -> common::Result<void> { return common::fail("no page"); })
                  .error()
                  .text(),
              "no page");
    // An exception leaving a thread's function would end the whole program, so it has to be caught
    // there and handed back as a failure with its text.
    EXPECT_EQ(shell::run_on_context_thread(
                  []() -> common::Result<void> { throw std::runtime_error("broken"); })
                  .error()
                  .text(),
              "broken");
    EXPECT_TRUE(shell::build_context());
}

} // namespace
