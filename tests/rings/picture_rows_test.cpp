// A work's picture path and has_picture follow its picture facts like the catalogue row fields:
// written when a set adds works, on every apply and on undo; the size of a picture is recorded by
// the one writer only for the path still in use.
#include "rings/ring1/picture_size.hpp"
#include "rings/sets/undo.hpp"
#include "sets_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using rings_test::SetsTest;

// Each work's key, picture path (or "-"), has_picture and size (or "-"), in key order.
constexpr std::string_view pictures_of = R"sql(
    SELECT string_agg(k.key || ':' || coalesce(w.picture_path, '-') || ':' || w.has_picture::text || ':' ||
                      coalesce(w.image_width_px || 'x' || w.image_height_px, '-'), ' ' ORDER BY k.key)
    FROM (VALUES ('legacy'), ('plain'), ('new1'), ('new2'), ('new3')) k (key)
    JOIN art_works w ON w.id = md5(k.key)::uuid)sql";

TEST_F(SetsTest, ThePicturePathFollowsItsFactInUseThroughApplyAndUndo) {
    // "legacy" carries a picture no fact wrote (a library made before pictures were facts), "plain"
    // none; both have a museum title.
    seed(R"sql(
        INSERT INTO art_works (id, source, source_id, title, picture_path, has_picture, image_width_px,
                               image_height_px)
        VALUES (md5('legacy')::uuid, 'museum', 'legacy', 'Legacy', 'old/legacy.jpg', true, 300, 200),
               (md5('plain')::uuid, 'museum', 'plain', 'Plain', NULL, false, NULL, NULL);
        INSERT INTO art_facts (work_id, field, value, source_type, layer)
        SELECT md5(k)::uuid, 'title', to_jsonb(k), 'museum', 'museum' FROM unnest(ARRAY['legacy', 'plain']) k)sql");

    // An import: three new works (one with a picture, one whose picture cell is blank, one
    // without), a new title for the legacy work and a museum picture for the plain one.
    const std::string import = new_set();
    run(fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows
            (set_id, n, op, work_id, source, source_id, field, value, source_type, layer)
        VALUES ('{0}', 1, 'add_work', md5('new1')::uuid, 'museum', 'new1', NULL, NULL, NULL, NULL),
               ('{0}', 2, 'fact', md5('new1')::uuid, NULL, NULL, 'picture_path', '"pics/one.jpg"', 'museum', 'museum'),
               ('{0}', 3, 'add_work', md5('new2')::uuid, 'museum', 'new2', NULL, NULL, NULL, NULL),
               ('{0}', 4, 'fact', md5('new2')::uuid, NULL, NULL, 'picture_path', '"  "', 'museum', 'museum'),
               ('{0}', 5, 'add_work', md5('new3')::uuid, 'museum', 'new3', NULL, NULL, NULL, NULL),
               ('{0}', 6, 'fact', md5('new3')::uuid, NULL, NULL, 'title', '"Three"', 'museum', 'museum'),
               ('{0}', 7, 'fact', md5('legacy')::uuid, NULL, NULL, 'title', '"Legacy again"', 'museum', 'museum'),
               ('{0}', 8, 'fact', md5('plain')::uuid, NULL, NULL, 'picture_path', '"plain.png"', 'museum', 'museum'))sql",
                    import));
    auto imported = plan_and_apply(import);
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_EQ(scalar(pictures_of),
              "legacy:old/legacy.jpg:true:300x200 new1:pics/one.jpg:true:- new2:-:false:- "
              "new3:-:false:- plain:plain.png:true:-");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE has_picture"), "3");

    // The one writer records a size only for the path still in use.
    ASSERT_TRUE(rings::ring1::record_picture_size(
        *pool(), scalar("SELECT md5('plain')"), "plain.png", 640, 480));
    ASSERT_TRUE(rings::ring1::record_picture_size(
        *pool(), scalar("SELECT md5('new1')"), "pics/other.jpg", 10, 10));
    EXPECT_EQ(scalar(pictures_of),
              "legacy:old/legacy.jpg:true:300x200 new1:pics/one.jpg:true:- new2:-:false:- "
              "new3:-:false:- plain:plain.png:true:640x480");

    // Curator pictures outrank the museum's; a changed path forgets the old size.
    const std::string curated = new_set("bulk");
    run(fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, source_type, layer)
        VALUES ('{0}', 1, 'fact', md5('plain')::uuid, 'picture_path', '"better.png"', 'curator', 'curator'),
               ('{0}', 2, 'fact', md5('legacy')::uuid, 'picture_path', '"curated.jpg"', 'curator', 'curator'),
               ('{0}', 3, 'fact', md5('new3')::uuid, 'picture_path', '"three.jpg"', 'curator', 'curator'))sql",
                    curated));
    auto corrected = plan_and_apply(curated);
    ASSERT_TRUE(corrected) << corrected.error().display();
    EXPECT_EQ(scalar(pictures_of),
              "legacy:curated.jpg:true:- new1:pics/one.jpg:true:- new2:-:false:- "
              "new3:three.jpg:true:- plain:better.png:true:-");

    // Taking a correction back through a set falls back to the museum's picture.
    const std::string removal = new_set("bulk");
    run(fmt::format(
        "INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field) "
        "VALUES ('{}', 1, 'remove_fact', md5('plain')::uuid, 'picture_path')",
        removal));
    auto removed = plan_and_apply(removal);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(scalar("SELECT picture_path FROM art_works WHERE id = md5('plain')::uuid"),
              "plain.png");
    ASSERT_TRUE(rings::sets::undo(upkeep_, pool(), removed->id, actor()));
    EXPECT_EQ(scalar("SELECT picture_path FROM art_works WHERE id = md5('plain')::uuid"),
              "better.png");

    // Undo puts back the picture each work had: the legacy one's path from before its first fact.
    auto undone = rings::sets::undo(upkeep_, pool(), corrected->id, actor());
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ(scalar(pictures_of),
              "legacy:old/legacy.jpg:true:- new1:pics/one.jpg:true:- new2:-:false:- "
              "new3:-:false:- plain:plain.png:true:-");
    auto gone = rings::sets::undo(upkeep_, pool(), imported->id, actor());
    ASSERT_TRUE(gone) << gone.error().display();
    EXPECT_EQ(scalar(pictures_of), "legacy:old/legacy.jpg:true:- plain:-:false:-");

    // The single-work sync of the one writer follows the same rule, and leaves a picture no fact
    // wrote alone.
    seed("INSERT INTO art_facts (work_id, field, value, source_type, layer) "
         "VALUES (md5('plain')::uuid, 'picture_path', '\"single.jpg\"', 'curator', 'curator'); "
         "SELECT sync_work_row(md5('plain')::uuid); SELECT sync_work_row(md5('legacy')::uuid)");
    EXPECT_EQ(scalar(pictures_of), "legacy:old/legacy.jpg:true:- plain:single.jpg:true:-");
}

} // namespace
