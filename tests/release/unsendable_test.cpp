// The works held as ones that may not be sent follow every kind of write that can change may_send's
// answer: after each commits (or rolls back), the held table and may_send over every work of the
// library and every item of a collection agree exactly, and the send preview read from the held
// works answers as deciding the rule afresh for the group would.

#include "common/pg_array.hpp"
#include "release/preview.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/sets/undo.hpp"
#include "rings/sets_fixture.hpp"
#include "schema/schema_scripts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ws = rings::workspace;

// The works a case may change. The four that SetUp adds start out sendable, so a reason found
// later comes from a case's own write.
const std::string open_work = "b0000000-0000-4000-8000-000000000001";
const std::string second_work = "b0000000-0000-4000-8000-000000000002";
const std::string third_work = "b0000000-0000-4000-8000-000000000003";
const std::string listed_then_removed = "b0000000-0000-4000-8000-000000000004";
// This id is never given to a work; it gets into the held table only by being listed in a
// collection.
const std::string never_held = "b0000000-0000-4000-8000-0000000000ff";
const std::string group = "9c9e6679-7425-40de-944b-e07fc1f90ae9";

// Stands for the absence of a held row. The angle brackets keep it apart from the reasons, which
// are sentences.
const std::string sendable = "<sendable>";
// This and the texts below are whole reasons as may_send words them, compared character for
// character, so a change of wording in the rule must be made here as well.
const std::string unknown_text = "Rights are not known for this work; it cannot go into a release "
                                 "file until the museum record or a curator sets them.";
const std::string restricted_text =
    "This work is marked restricted and cannot be shown outside the collection.";
const std::string withdrawn_text =
    "This work is withdrawn from the collection; it cannot go into a release file.";
const std::string no_licence_text = "This work has no licence value on record; it cannot go into "
                                    "a release file until one is set.";
const std::string one_source_text = "Only one source says this work is free; the creator's death "
                                    "year must agree before it can go into a release file.";

// The rows that differ between the held table and may_send over every work the library holds or
// a collection lists, as "work: reason" lines ("" when they agree).
constexpr std::string_view mismatch_sql = R"sql(
    WITH known AS (SELECT w.id AS work_id FROM art_works w
                   UNION SELECT i.work_id FROM collection_group_items i),
    asked AS (SELECT m.work_id, m.reason
              FROM may_send_set(ARRAY(SELECT k.work_id FROM known k), 'strict') m
              WHERE NOT m.allowed),
    held AS (SELECT u.work_id, u.reason FROM release_unsendable u JOIN known k USING (work_id))
    SELECT coalesce(string_agg(x.side || ' ' || x.work_id || ': ' || x.reason, E'\n'
                               ORDER BY x.work_id, x.side), '')
    FROM ((SELECT 'not held', * FROM asked EXCEPT SELECT 'not held', * FROM held)
          UNION ALL
          (SELECT 'held', * FROM held EXCEPT SELECT 'held', * FROM asked)) x (side, work_id, reason))sql";

// Gives the tests four sendable works, ways to change them through seeds, collections and staged
// sets, and two readings of the preview, one from the held works and one decided from the rule,
// which come out as the same text when they agree.
class UnsendableTest : public rings_test::SetsTest {
protected:
    // never_held is deliberately not among the works added here.
    void SetUp() override {
        SetsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (const std::string& work : {open_work, second_work, third_work, listed_then_removed}) {
            add_free_work(work);
        }
    }

    // A work that may be sent: public domain from the museum with the death year, and a licence.
    void add_free_work(const std::string& work) {
        // Both facts come from the museum because the rule refuses public domain set by a curator
        // and also wants the death year to agree. The values are JSON strings, hence the double
        // quotes inside the SQL ones.
        seed(fmt::format(
            "INSERT INTO art_works (id, title, source, source_id, license) VALUES ('{0}', "
            "'Work {0}', 'museum', '{0}', 'Public domain'); "
            "INSERT INTO art_facts (work_id, field, value, source_type, layer) VALUES "
            "('{0}', 'rights', '\"public_domain\"', 'museum', 'museum'), "
            "('{0}', 'rights_basis', '\"died 1675\"', 'museum', 'museum')",
            work));
    }

    // The held reason of a work, or `sendable`.
    std::string held(const std::string& work) {
        // Reads the held table only and never asks may_send, so a stale or missing row shows up as
        // a wrong answer here.
        return scalar(fmt::format("SELECT coalesce((SELECT reason FROM release_unsendable WHERE "
                                  "work_id = '{}'), '{}')",
                                  work,
                                  sendable));
    }

    // Puts the group and its items in one list of changes, the group first so that it exists when
    // its items are set. A work id need not belong to a work in the library, which the tests use
    // to list never_held.
    void set_items(const std::vector<std::string>& items) {
        const std::vector<ws::Change> changes{
            ws::GroupUpsert{.group = {.group_id = group,
                                      .kind = "collection",
                                      .slug = "held",
                                      .title = "Held",
                                      .cover_work_ids = {}}},
            ws::GroupSetItems{.group_id = group, .work_ids_in_order = items}};
        // The uuid makes the last argument different on each call, so a test may set the items
        // more than once.
        auto applied =
            rings::ring1::apply_ops(*pool(), changes, actor(), "group-" + common::uuid_v4());
        ASSERT_TRUE(applied) << applied.error().display();
    }

    // A ready set adding `count` works with licence and rights facts (every third restricted,
    // every fifth without its death year) and restricting the open work; its id.
    std::string staged_mixed_works(int count) {
        // Each work g takes the numbers g * 10 to g * 10 + 4: work 3 is added at 30 and its facts
        // stand at 31 to 34. The open work's fact uses 1, below them all. Facts whose value is
        // null are dropped, so work 5 has no fact at 54, and work 15 is both restricted and
        // without a death year. The ids come from md5 of the number and repeat from call to call,
        // so one set must be undone before another is applied.
        const std::string set_id = new_set();
        run(fmt::format(R"sql(
            INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, source, source_id)
            SELECT '{0}', g * 10, 'add_work', md5('u' || g)::uuid, 'museum', 'u' || g
            FROM generate_series(1, {1}) g;
            INSERT INTO trezzolane_workspace.staged_set_rows
                (set_id, n, op, work_id, field, value, source_type, layer)
            SELECT '{0}', g * 10 + k, 'fact', md5('u' || g)::uuid, f, v, 'museum', 'museum'
            FROM generate_series(1, {1}) g
            CROSS JOIN LATERAL (VALUES
                (1, 'title', to_jsonb('Work ' || g)),
                (2, 'license', '"Public domain"'::jsonb),
                (3, 'rights', CASE WHEN g % 3 = 0 THEN '"restricted"' ELSE '"public_domain"' END::jsonb),
                (4, 'rights_basis', CASE WHEN g % 5 = 0 THEN NULL ELSE '"died 1700"' END::jsonb))
                AS x (k, f, v)
            WHERE v IS NOT NULL;
            INSERT INTO trezzolane_workspace.staged_set_rows
                (set_id, n, op, work_id, field, value, source_type, layer)
            VALUES ('{0}', 1, 'fact', '{2}', 'rights', '"restricted"', 'curator', 'curator'))sql",
                        set_id,
                        count,
                        open_work));
        // Nothing has been applied yet; the rows only wait in the set until applied_set is given
        // this id.
        return set_id;
    }

    // Returns the receipt's id, which undone needs later. A failure is recorded without stopping
    // the test, and the empty id makes the later undo fail as well.
    std::string applied_set(const std::string& set_id) {
        auto receipt = plan_and_apply(set_id);
        EXPECT_TRUE(receipt) << receipt.error().display();
        return receipt ? receipt->id : std::string();
    }

    // Takes back what one applied set did, named by the receipt that applied_set returned.
    void undone(const std::string& receipt) {
        auto undo = rings::sets::undo(upkeep_, pool(), receipt, actor());
        EXPECT_TRUE(undo) << undo.error().display();
    }

    // The preview's whole answer, every page of `page` works followed to the end.
    std::string preview_pages(int page) {
        // Turns the answer into plain text, a line of totals followed by one line per refused
        // work, in the same form as preview_decided_afresh, so that one string comparison covers
        // counts, order, titles and reasons.
        const rings::ring1::SourceDb source(pool());
        std::optional<release::PreviewCursor> after;
        std::string pages;
        // The bound stops a cursor that never moves on from looping for ever. A hundred pages are
        // far more than the five listed works need.
        for (int guard = 0; guard < 100; ++guard) {
            auto read = release::send_preview(
                source, *common::GroupId::parse(group), "strict", after, page);
            // A failed read is recorded and what was gathered so far is returned, since ASSERT is
            // not possible in a function that returns a string.
            EXPECT_TRUE(read) << read.failure_text();
            if (!read) {
                return pages;
            }
            // The totals are written from the first page only; after that the text is no longer
            // empty.
            if (pages.empty()) {
                pages = fmt::format(
                    "may {} may_not {} hidden {}\n", read->may, read->may_not_total, read->hidden);
            }
            for (const auto& work : read->may_not) {
                pages += fmt::format("{} {} {}\n", work.work_id, work.title, work.reason);
            }
            // A page without a next cursor is the last one, and this is the normal way out of the
            // loop.
            if (!read->next) {
                return pages;
            }
            // The cursor is text with a bar in it: the number before the first bar and the
            // remainder after it become the two parts of the cursor for the next page.
            const std::size_t bar = read->next->find('|');
            after = release::PreviewCursor(std::stoi(read->next->substr(0, bar)),
                                           read->next->substr(bar + 1));
        }
        // Reached only when a hundred pages have been read and the last still named a next one.
        ADD_FAILURE() << "the preview's pages never ended";
        return pages;
    }

    // The same answer decided afresh for every item of the group, as the preview did before the
    // held works were kept.
    std::string preview_decided_afresh() {
        // Both arrays are built in the same order, so positions[m.n] is the position of the work
        // that answer n is about. A group without items gives null arrays; coalesce turns the ids
        // into an empty list and all three counts come out as 0. A listed work that the library
        // lacks counts under may_not but gets no line of its own, because the lines ask for
        // present. The doubled braces are how fmt writes a literal pair.
        return scalar(fmt::format(R"sql(
            WITH items AS (
                SELECT array_agg(i.work_id ORDER BY i.position, i.work_id) AS ids,
                       array_agg(i.position ORDER BY i.position, i.work_id) AS positions
                FROM collection_group_items i WHERE i.group_id = '{}'),
            asked AS MATERIALIZED (
                SELECT t.positions[m.n] AS position, m.work_id, m.allowed, m.reason,
                       w.id IS NOT NULL AS present, coalesce(w.title, 'Untitled') AS title,
                       w.hidden_at IS NOT NULL AS hidden
                FROM items t
                CROSS JOIN LATERAL may_send_set(coalesce(t.ids, '{{}}'), 'strict') m
                LEFT JOIN art_works w ON w.id = m.work_id)
            SELECT format(E'may %s may_not %s hidden %s\n',
                          count(*) FILTER (WHERE allowed), count(*) FILTER (WHERE NOT allowed),
                          count(*) FILTER (WHERE hidden))
                   || coalesce((SELECT string_agg(a.work_id || ' ' || a.title || ' ' || a.reason || E'\n',
                                                  '' ORDER BY a.position, a.work_id)
                                FROM asked a WHERE a.present AND NOT a.allowed), '')
            FROM asked)sql",
                                  group));
    }
};

// Runs the cases strictly in order on one library, so each starts from what the earlier ones left.
// A case that is moved, added or removed can change what the later ones should expect.
TEST_F(UnsendableTest, TheHeldWorksFollowEveryKindOfWriteAndThePreviewReadsThem) {
    // The receipts live outside the list because the lambdas capture by reference: the case that
    // applies a set fills one in, and the case after it reads it to undo that set.
    std::string receipt;
    std::string bulk_receipt;

    struct Case {
        std::string name;
        // Runs in the loop below, not when the list is built, so it sees the state that the
        // earlier cases left.
        std::function<void()> write;
        std::string work; // a work whose held state the write changes
        // Either the exact reason the held table must give or the sendable marker when there must
        // be no row.
        std::string expected;
    };

    const std::string new_work = "b0000000-0000-4000-8000-000000000010";
    // The first of the works that staged_mixed_works adds. One is divisible by neither 3 nor 5, so
    // this work has public domain rights and a death year and must not be held.
    const std::string first_bulk = "e4774cdd-a079-3f86-414e-8b9140bb6db4"; // md5('u1')
    const std::vector<Case> cases{
        {"a new work without rights",
         [&] {
             // Only the work's row is written, with a licence but no fact, so a write to art_works
             // alone must be enough to have it held.
             seed(fmt::format("INSERT INTO art_works (id, title, source, source_id, license) "
                              "VALUES ('{}', 'New', 'museum', 'new', 'Public domain')",
                              new_work));
         },
         new_work,
         unknown_text},
        {"its rights and death year from the museum",
         [&] {
             // The row put in by the case before must go away again, this time through a write to
             // art_facts alone.
             seed(fmt::format("INSERT INTO art_facts (work_id, field, value, source_type, layer) "
                              "VALUES ('{0}', 'rights', '\"public_domain\"', 'museum', 'museum'), "
                              "('{0}', 'rights_basis', '\"died 1600\"', 'museum', 'museum')",
                              new_work));
         },
         new_work,
         sendable},
        {"a curator's restriction over the museum's value",
         [&] {
             // The museum's fact stays where it is; a second row for the same field is added, and
             // the held reason has to follow the curator's value over it.
             seed(fmt::format("INSERT INTO art_facts (work_id, field, value, source_type, layer) "
                              "VALUES ('{}', 'rights', '\"restricted\"', 'curator', 'curator')",
                              new_work));
         },
         new_work,
         restricted_text},
        {"the curator's restriction retracted",
         [&] {
             // Only the curator's row is deleted, so the museum's public domain counts again
             // without being written anew.
             seed(fmt::format("DELETE FROM art_facts WHERE work_id = '{}' AND source_type = "
                              "'curator'",
                              new_work));
         },
         new_work,
         sendable},
        {"a curator's public domain, which is not the museum's record",
         [&] {
             // The value is the same as the museum's, yet the work becomes unsendable because its
             // source is now the curator. Comparing values alone would miss this change.
             seed(fmt::format("INSERT INTO art_facts (work_id, field, value, source_type, layer) "
                              "VALUES ('{}', 'rights', '\"public_domain\"', 'curator', 'curator')",
                              second_work));
         },
         second_work,
         "Under the rules in force, public domain or CC0 must come from the museum's own record, "
         "not from curator."},
        {"the museum's value changed in place",
         [&] {
             // The curator's fact goes first, so that the update by field reaches only the
             // museum's row. Both statements change the same work, and the held reason must be the
             // one for the end state.
             seed(fmt::format("DELETE FROM art_facts WHERE work_id = '{0}' AND source_type = "
                              "'curator'; UPDATE art_facts SET value = '\"restricted\"' WHERE "
                              "work_id = '{0}' AND field = 'rights'",
                              second_work));
         },
         second_work,
         restricted_text},
        {"a removal rolled back to a savepoint, on a connection that noted nothing yet",
         [&] {
             // On a new connection the first change falls inside the savepoint, so whatever was
             // noted for it is rolled back too. The second change must still be noted afterwards.
             // The open work keeps its death year and stays sendable, while the second work loses
             // its rights and must be held at commit.
             auto fresh = connect_again();
             const auto done = fresh.exec_script(fmt::format(
                 "BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
                 "pg_advisory_xact_lock(7106060); SAVEPOINT before; DELETE FROM art_facts WHERE "
                 "work_id = '{}' AND field = 'rights_basis'; ROLLBACK TO SAVEPOINT before; DELETE "
                 "FROM art_facts WHERE work_id = '{}' AND field = 'rights'; COMMIT",
                 open_work,
                 second_work));
             // This returns from the lambda only; the checks in the loop still run and report the
             // state that was left.
             ASSERT_TRUE(done) << done.failure_text();
         },
         second_work,
         unknown_text},
        {"the death year removed",
         [&] {
             // The rights fact stays, so the reason is about the missing second source and not
             // about unknown rights.
             seed(fmt::format("DELETE FROM art_facts WHERE work_id = '{}' AND field = "
                              "'rights_basis'",
                              open_work));
         },
         open_work,
         one_source_text},
        {"the death year added again",
         [&] {
             seed(fmt::format("INSERT INTO art_facts (work_id, field, value, source_type, layer) "
                              "VALUES ('{}', 'rights_basis', '\"died 1675\"', 'museum', 'museum')",
                              open_work));
         },
         open_work,
         sendable},
        {"the licence cleared",
         [&] {
             // A single space counts as no licence value, just as null does in the other test.
             seed(fmt::format("UPDATE art_works SET license = ' ' WHERE id = '{}'", open_work));
         },
         open_work,
         no_licence_text},
        {"the licence set",
         [&] {
             // Only the licence column is set. The rights are still the museum's public domain
             // with a death year, so this alone makes the work sendable again.
             seed(fmt::format("UPDATE art_works SET license = 'CC0' WHERE id = '{}'", open_work));
         },
         open_work,
         sendable},
        {"a licence cleared and rolled back",
         [&] {
             // The transaction is written out by hand because it has to end in ROLLBACK. Neither
             // the cleared licence nor a held row for it may remain, and the licence is still the
             // CC0 of the case before.
             run(fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
                             "pg_advisory_xact_lock(7106060); UPDATE art_works SET license = NULL "
                             "WHERE id = '{}'; ROLLBACK",
                             open_work));
         },
         open_work,
         sendable},
        {"a title changed, which changes nothing held",
         [&] {
             // The write touches a row that the held table depends on but none of the values the
             // rule reads, so no held row may appear.
             seed(fmt::format("UPDATE art_works SET title = 'Renamed' WHERE id = '{}'", open_work));
         },
         open_work,
         sendable},
        {"hidden",
         [&] {
             // The note given to work_hide becomes part of the reason, so the expected text below
             // contains it in brackets.
             run(fmt::format("SELECT work_hide('{}', true, 'on loan', 'curator:test', 'h-1')",
                             third_work));
         },
         third_work,
         "This work is hidden (on loan); it stays out of release files until a curator shows it "
         "again."},
        {"shown again",
         [&] {
             run(fmt::format("SELECT work_hide('{}', false, NULL, 'curator:test', 'h-2')",
                             third_work));
         },
         third_work,
         sendable},
        {"withdrawn",
         [&] {
             // The third work stays withdrawn from here on, which gives the collection of the next
             // case a refused work that the library does hold.
             seed(fmt::format("UPDATE art_works SET withdrawn_at = now() WHERE id = '{}'",
                              third_work));
         },
         third_work,
         withdrawn_text},
        {"a collection listing a work the library never held",
         [&] {
             // Until this case the group has no items and both previews give zeros. Now two works
             // may go and three may not: the third is withdrawn, the second has no rights and
             // never_held has no row in the library, so it is counted but not listed.
             set_items({open_work, third_work, never_held, listed_then_removed, second_work});
         },
         never_held,
         withdrawn_text},
        {"a listed work removed from the library",
         [&] {
             // The collection still lists the work after its row is gone, so its held row must not
             // vanish with it but take the same reason as a work that was never there.
             seed(fmt::format("DELETE FROM art_facts WHERE work_id = '{0}'; DELETE FROM art_works "
                              "WHERE id = '{0}'",
                              listed_then_removed));
         },
         listed_then_removed,
         withdrawn_text},
        {"a set restricting a work and adding works",
         [&] { receipt = applied_set(staged_mixed_works(30)); },
         open_work,
         restricted_text},
        {"that set undone", [&] { undone(receipt); }, open_work, sendable},
        {"a bring-in large enough for the bulk path",
         [&] {
             // Replaces the function that says when a set is large, so that 1200 works pass the
             // mark. The earlier set of 30 works, at most five rows each, stays far below it.
             run("CREATE OR REPLACE FUNCTION trezzolane_workspace.large_set_at() RETURNS bigint "
                 "LANGUAGE sql IMMUTABLE AS $fn$ SELECT 1000::bigint $fn$");
             // 400 of the works are restricted, 240 lack a death year and 80 of these are both, so
             // 400 + 240 - 80 = 560 works must be held. The single expected value covers only the
             // first work; the mismatch query checks the others.
             bulk_receipt = applied_set(staged_mixed_works(1200));
         },
         first_bulk,
         sendable},
        {"the bulk bring-in undone", [&] { undone(bulk_receipt); }, open_work, sendable},
        {"every fact emptied at once", [&] { seed("TRUNCATE art_facts"); }, new_work, unknown_text},
    };
    // Three checks follow each write, and each sees something the others cannot.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        // The expected reason is spelled out, because the comparison below would also pass if the
        // write had changed nothing at all.
        EXPECT_EQ(held(c.work), c.expected);
        // Looks at all known works, so a case that wrongly holds or lets go of a work other than
        // its own fails too.
        EXPECT_EQ(scalar(mismatch_sql), "");
        // Pages of two are small enough that a group of five can need more than one, so the cursor
        // is tested along with the content.
        EXPECT_EQ(preview_pages(2), preview_decided_afresh());
    }
    // The bulk case held and let go of works of its own; its undo took away the held rows of the
    // works it had added, which no collection lists.
    EXPECT_EQ(scalar("SELECT count(*) FROM release_unsendable u WHERE NOT EXISTS (SELECT 1 FROM "
                     "art_works w WHERE w.id = u.work_id)"),
              "2");
}

// Empties the held table and forgets the step that filled it, then runs the release script twice:
// the first run must fill the table, the second must leave it as it is.
TEST_F(UnsendableTest, TheTableIsFilledForALibraryMadeBeforeItAndOnlyOnce) {
    // Gives the fill a refused work of the library itself, while the collection on the next line
    // gives it one that is only listed.
    seed(fmt::format("UPDATE art_works SET license = NULL WHERE id = '{}'", open_work));
    set_items({second_work, never_held});
    // A library from before the table: its rows and its step gone, written without the triggers.
    run("DELETE FROM release_unsendable; DELETE FROM layout_steps WHERE step LIKE "
        "'release_unsendable %'");
    // Shows that the table is really empty for a work the rule refuses. Without this the checks
    // after the script could pass on rows that had never gone away.
    ASSERT_EQ(held(open_work), sendable);
    const auto release_script = schema::schema_script("release");
    // The script is read through a dereference on the next line, so a missing one has to stop the
    // test here.
    ASSERT_TRUE(release_script);
    run(*release_script);
    // The whole table is compared with the rule first; the two lines after it make sure that both
    // kinds of work were really held and not merely agreed upon as sendable.
    EXPECT_EQ(scalar(mismatch_sql), "");
    EXPECT_EQ(held(open_work), no_licence_text);
    EXPECT_EQ(held(never_held), withdrawn_text);
    // Run again, it leaves the table alone (a row taken away stays away).
    run(fmt::format("DELETE FROM release_unsendable WHERE work_id = '{}'", open_work));
    // The first run left its step on record, so this one must not fill again. The row deleted just
    // above works as a probe: it would come back if the fill were repeated.
    run(*release_script);
    // Here the table and the rule disagree on purpose, as the work still has no licence, so the
    // mismatch query is not asked again.
    EXPECT_EQ(held(open_work), sendable);
}

} // namespace
