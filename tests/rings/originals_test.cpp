/*
 * Builds a small folder tree with links in a temporary folder, opens its root as an Originals, and
 * checks which relative paths resolve and which are refused. Links are judged by where they lead:
 * one that stays under the root resolves to its target, and one that leaves it is refused with the
 * target named. A last test, without the fixture, checks the display text of the RingError
 * variants it builds.
 */
#include "rings/ring0/originals.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rings::ring0::Originals;

// root/a/b.jpg, root/inside -> root/a, root/escape -> outside/, root/gone -> outside/missing/,
// outside/secret.jpg, and a sibling root2/c.jpg whose name begins with the root's.
class OriginalsTest : public testing::Test {
protected:
    // The tree must stand before Originals::open, which refuses a root that is missing. If the
    // open fails, the fatal assertion makes gtest skip the test body, so the tests can use
    // originals_ without checking it.
    void SetUp() override {
        fs::create_directories(root() / "a");
        fs::create_directories(outside());
        fs::create_directories(folder_.path() / "root2");
        std::ofstream(root() / "a" / "b.jpg") << "picture";
        std::ofstream(outside() / "secret.jpg") << "secret";
        std::ofstream(folder_.path() / "root2" / "c.jpg") << "sibling";
        fs::create_directory_symlink(root() / "a", root() / "inside");
        fs::create_directory_symlink(outside(), root() / "escape");
        fs::create_directory_symlink(folder_.path() / "root2", root() / "sibling");
        auto opened = Originals::open(root());
        ASSERT_TRUE(opened) << opened.error().display();
        originals_.emplace(std::move(*opened));
    }

    fs::path root() const { return folder_.path() / "root"; }

    fs::path outside() const { return folder_.path() / "outside"; }

    // Expected paths start from here because resolve answers with links followed, and the
    // temporary folder may itself lie behind a link.
    fs::path canonical_root() const { return fs::canonical(root()); }

    // Declared first so that it is destroyed after originals_, which was opened on a root inside
    // it.
    support::TempFolder folder_;
    std::optional<Originals> originals_;
};

TEST_F(OriginalsTest, ResolveConfinesPathsToTheRoot) {
    struct Case {
        std::string relative;
        std::optional<fs::path> path; // none: refused with `display`
        std::string display;
    };

    const fs::path base = canonical_root();
    const fs::path outside_base = fs::canonical(outside());
    // inside/b.jpg comes back as a/b.jpg because inside links to a. An empty path gives the root
    // itself, and a/new.jpg resolves though no such file exists. a/../a/b.jpg would end inside the
    // root, yet the `..` alone is enough to refuse it. sibling/c.jpg lands in root2, whose path
    // begins with the same characters as the root's, so a plain text prefix comparison would let
    // it through.
    const std::vector<Case> cases{
        {"a/./b.jpg", base / "a" / "b.jpg", ""},
        {"", base, ""},
        {"inside/b.jpg", base / "a" / "b.jpg", ""},
        {"a/new.jpg", base / "a" / "new.jpg", ""},
        {"a/../a/b.jpg",
         std::nullopt,
         "Ring 0 (originals) refused [parent-traversal]: `..` is not allowed inside the originals "
         "root: "
         "a/../a/b.jpg"},
        {"/etc/passwd",
         std::nullopt,
         "Ring 0 (originals) refused [absolute-path]: path must be relative to the originals root: "
         "/etc/passwd"},
        {"escape/secret.jpg",
         std::nullopt,
         fmt::format("Ring 0 (originals) refused [symlink-escape]: escape/secret.jpg resolves to "
                     "{}, which is "
                     "outside the originals root",
                     (outside_base / "secret.jpg").string())},
        {"sibling/c.jpg",
         std::nullopt,
         fmt::format(
             "Ring 0 (originals) refused [symlink-escape]: sibling/c.jpg resolves to {}, which is "
             "outside the originals root",
             (fs::canonical(folder_.path() / "root2") / "c.jpg").string())},
        // A file that does not exist yet behind a link that leads outside is refused too, so it
        // cannot be reached once it appears.
        {"escape/later.jpg",
         std::nullopt,
         fmt::format("Ring 0 (originals) refused [symlink-escape]: escape/later.jpg resolves to "
                     "{}, which is "
                     "outside the originals root",
                     (outside_base / "later.jpg").string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        auto resolved = originals_->resolve(c.relative);
        if (c.path) {
            ASSERT_TRUE(resolved) << resolved.error().display();
            EXPECT_EQ(*resolved, *c.path);
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error().display(), c.display);
        }
    }
}

TEST_F(OriginalsTest, OpenRefusesWhatIsNoFolder) {
    EXPECT_EQ(originals_->root(), canonical_root());
    const fs::path missing = folder_.path() / "missing";
    auto refused = Originals::open(missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().display(),
        fmt::format("Ring 0 (originals) refused [root-missing]: originals root does not exist: {}",
                    missing.string()));
    // An existing file gets a different refusal from a missing path, so the two can be told apart.
    // Both messages show the path as it was given, not in canonical form.
    const fs::path file = root() / "a" / "b.jpg";
    auto not_folder = Originals::open(file);
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(
        not_folder.error().display(),
        fmt::format("Ring 0 (originals) refused [root-not-a-directory]: originals root is not a "
                    "directory: {}",
                    file.string()));
}

TEST(RingError, DisplayTexts) {
    using rings::RingError;
    // For a violation the ring's number and name come first, then the kind in brackets, then the
    // message. A Failure passed through from gets the database prefix, while Fixed text is shown
    // as it stands. PlanMismatch names the confirmed hash before the current one, so swapping them
    // would misreport which plan was reviewed.
    const std::vector<std::pair<RingError, std::string>> cases{
        {RingError(rings::RingViolation{.message = "`update` is not a read",
                                        .kind = "write-on-read-path",
                                        .ring = rings::Ring::Ring1}),
         "Ring 1 (source database) refused [write-on-read-path]: `update` is not a read"},
        {RingError(rings::RingViolation{.message = "m", .kind = "k", .ring = rings::Ring::Ring2}),
         "Ring 2 (workspace) refused [k]: m"},
        {RingError(RingError::Filesystem{std::make_error_code(std::errc::permission_denied)}),
         "filesystem error: Permission denied"},
        {RingError::from(common::Failure("relation \"x\" does not exist")),
         "database error: relation \"x\" does not exist"},
        {RingError(RingError::PlanMismatch{.confirmed_hash = "abc", .current_hash = "def"}),
         "refusing to promote: the confirmed plan (abc) is not the plan being applied (def)"},
        {RingError(RingError::Fixed{"The workspace is not open."}), "The workspace is not open."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.display(), text);
    }
}

} // namespace
