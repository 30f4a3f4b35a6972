/*
 * Turns staged change sets into what a curator reviews and edits the sets that still wait for
 * review, with the JSON form of each answer. Calls that take a pool lease a connection; the reads
 * then hand it to the overload that does the work. Reads look the set's row up first, so an
 * unknown id is an error and not an empty answer. Splitting and rejecting lock that row, change
 * fact rows and renew the set's digest in one transaction, so rows and digest change together or
 * not at all. A failing statement ends the call at once with its error.
 */
#include "rings/sets/review.hpp"

#include "common/label.hpp"
#include "common/uuid.hpp"
#include "rings/sets/sets_internal.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rings::sets {

namespace {

using json = nlohmann::ordered_json;

// Keeps the key in the answer with a null when there is no text, so a reader can tell an absent
// value from an empty one.
json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// The source of a fact row: the host of a web address without its scheme and "www.", else the
// reference up to its first "/", else the reference, else the origin.
constexpr std::string_view source_sql = R"sql(
    CASE
        WHEN split_part(regexp_replace(coalesce(r.reference, ''), '^[A-Za-z]+://(www\.)?', ''), '/', 1) <> ''
            THEN split_part(regexp_replace(coalesce(r.reference, ''), '^[A-Za-z]+://(www\.)?', ''), '/', 1)
        WHEN coalesce(r.reference, '') <> '' THEN r.reference
        ELSE coalesce(r.source_type, '')
    END)sql";

// The value in use as text, else the works column named like the field (read through the row's
// JSON form, so the field is a value and never an identifier).
constexpr std::string_view before_sql =
    "coalesce((SELECT u.value #>> '{}' FROM fact_in_use(r.work_id, r.field) u), to_jsonb(w) ->> "
    "r.field)";

// An absent title stays absent; only a present one goes through label_text, so a work without a
// title is not shown as one with an empty title.
std::optional<std::string> label_of(const std::optional<std::string>& text) {
    return text ? std::optional<std::string>(common::label_text(*text)) : std::nullopt;
}

// Writes the numbers as a PostgreSQL array literal, to be bound as one text parameter and cast to
// bigint[]: 3, 7 and 12 become {3,7,12}. The outer doubled braces are literal braces to fmt. No
// numbers give {}, an array without elements, for which n = ANY(...) holds for no row.
std::string array_text(const std::vector<std::int64_t>& numbers) {
    return fmt::format("{{{}}}", fmt::join(numbers, ","));
}

// The one wording for an unknown set, shared by the plan, the proposals and the lock, so callers
// see the same text whichever they asked for.
tl::unexpected<RingError> no_set(std::string_view set_id) {
    return database_error(fmt::format("no staged set {}", set_id));
}

// Locks the set's row for the transaction and reads its state; refuses a set that is not waiting
// for review with "set {id} is {state}; only a set waiting for review {what}".
RingResult<void>
lock_ready(door::pg::Connection& connection, std::string_view set_id, std::string_view what) {
    // The row lock lasts until the transaction ends, so the caller must have begun one on this
    // same connection; otherwise the lock is gone when the statement finishes. A second split or
    // reject of the same set waits here and then reads the state the first one committed.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows set,
        connection.exec(
            "SELECT state FROM trezzolane_workspace.staged_sets WHERE set_id = $1 FOR UPDATE",
            {set_id}));
    if (set.row_count() == 0) {
        return no_set(set_id);
    }
    if (set.text(0, 0) != "ready") {
        return database_error(fmt::format(
            "set {} is {}; only a set waiting for review {}", set_id, set.text(0, 0), what));
    }
    return {};
}

} // namespace

// The keys keep the order written here, since the JSON type is the ordered one. The field, before
// and after keys are present even when they are null.
json to_json(const DiffEntry& entry) {
    return json{{"work_id", entry.work_id},
                {"work", entry.work},
                {"field", optional_text(entry.field)},
                {"kind", entry.kind},
                {"before", optional_text(entry.before)},
                {"after", optional_text(entry.after)}};
}

// The sample starts as an explicit array, so a set without fact rows gives [] and not null.
json to_json(const SetPlan& plan) {
    json sample = json::array();
    for (const DiffEntry& entry : plan.sample) {
        sample.push_back(to_json(entry));
    }
    return json{{"set_id", plan.set_id},
                {"kind", plan.kind},
                {"label", plan.label},
                {"works_added", plan.works_added},
                {"works_changed", plan.works_changed},
                {"works_unchanged", plan.works_unchanged},
                {"works_withdrawn", plan.works_withdrawn},
                {"facts_added", plan.facts_added},
                {"facts_overwritten", plan.facts_overwritten},
                {"facts_removed", plan.facts_removed},
                {"unchanged", plan.unchanged},
                {"sample", std::move(sample)},
                {"hash", plan.hash},
                {"summary", plan.summary}};
}

// A null next tells the reader that this is the last page. The source counts are [] on every page
// but the first, which means not counted again, not that there are none.
json to_json(const ProposalPage& page) {
    json rows = json::array();
    for (const Proposal& row : page.rows) {
        rows.push_back(json{{"n", row.n},
                            {"work_id", row.work_id},
                            {"title", optional_text(row.title)},
                            {"field", row.field},
                            {"before", optional_text(row.before)},
                            {"after", optional_text(row.after)},
                            {"source", row.source}});
    }
    json counts = json::array();
    for (const SourceCount& count : page.source_counts) {
        counts.push_back(json{{"source", count.source}, {"count", count.count}});
    }
    return json{{"set_id", page.set_id},
                {"kind", page.kind},
                {"label", page.label},
                {"state", page.state},
                {"total", page.total},
                {"rows", std::move(rows)},
                {"next", page.next ? json(*page.next) : json(nullptr)},
                {"source_counts", std::move(counts)}};
}

json to_json(const ReadySet& set) {
    return json{{"set_id", set.set_id},
                {"label", set.label},
                {"runner", optional_text(set.runner)},
                {"facts", set.facts},
                {"created_at", set.created_at}};
}

RingResult<SetPlan> set_plan(const door::Pool& pool, std::string_view set_id) {
    // The lease is held in a local so that the connection stays borrowed until the overload below
    // has returned.
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    return set_plan(*lease, set_id);
}

// Builds the plan in four steps: the set's kind and label, the counts, the sample, and last the
// hash. The counts and the sample share one transaction because both depend on the planner setting
// made in it.
RingResult<SetPlan> set_plan(door::pg::Connection& connection, std::string_view set_id) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows set,
        connection.exec(
            "SELECT kind, label FROM trezzolane_workspace.staged_sets WHERE set_id = $1",
            {set_id}));
    // This check has to come first: the counting query below is an aggregate and answers one row
    // of zeros even for a set that does not exist.
    if (set.row_count() == 0) {
        return no_set(set_id);
    }
    SetPlan plan;
    plan.set_id = std::string(set_id);
    plan.kind = std::string(set.text(0, 0));
    plan.label = common::label_text(set.text(0, 1));

    // Each row of the set is matched with what the library holds by hash joins, once. Right after
    // an undo has deleted a whole bring-in's facts, the planner's figures for the facts table are
    // stale (it reads as holding them, or as empty while their dead rows wait for a vacuum), and a
    // nested loop it then picks (a lookup per row that walks every dead row of the field, or a scan
    // of one side per row of the other) turned the plan of a set of 20,000 works into many
    // minutes. Hash joins cost one pass over each side whatever the figures say.
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, connection.begin());
    // SET LOCAL ends with the transaction, so the setting does not stay on a pooled connection for
    // its next user. Outside a transaction it would have no effect. It makes nested loops a last
    // resort for the planner and does not forbid them.
    TC_TRY(connection.exec("SET LOCAL enable_nestloop = off"));
    // One pass gives nine numbers, read by position below. A row that set_rows_held does not
    // report counts as not held and not the same. Example: work A has one fact equal to the held
    // one, work B one that differs from it, and work C an add_work row and two facts. That gives 2
    // facts added, 1 overwritten, 1 unchanged, and 1 work each added, changed and unchanged. C is
    // not also counted as changed, because the last two columns leave out added works.
    TC_ASSIGN_OR_RETURN(const door::pg::Rows counts,
                        connection.exec(R"sql(
        WITH staged AS MATERIALIZED (
            SELECT r.n, r.op, r.work_id, r.field, r.source_type, r.layer, r.value
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = $1),
        -- What each row finds, by the test the apply writes by.
        held AS (
            SELECT h.n, h.held, h.unchanged FROM trezzolane_workspace.set_rows_held($1) h),
        withdrawn AS (
            SELECT s.n
            FROM staged s
            JOIN art_works w ON w.id = s.work_id
            WHERE s.op = 'withdraw_work' AND w.withdrawn_at IS NOT NULL),
        per_row AS MATERIALIZED (
            SELECT s.op, s.work_id,
                   coalesce(h.held, false) AS has_key,
                   coalesce(h.unchanged, false) AS same,
                   wd.n IS NOT NULL AS was_withdrawn
            FROM staged s
            LEFT JOIN held h ON h.n = s.n
            LEFT JOIN withdrawn wd ON wd.n = s.n),
        -- Each work the set names, once: added, changed (a row that writes something new), or left
        -- as it is.
        per_work AS (
            SELECT bool_or(op = 'add_work') AS added,
                   bool_or(CASE op
                               WHEN 'fact' THEN NOT same
                               WHEN 'remove_fact' THEN NOT same
                               WHEN 'withdraw_work' THEN NOT was_withdrawn
                               ELSE false END) AS changes
            FROM per_row
            GROUP BY work_id)
        SELECT count(*) FILTER (WHERE op = 'fact' AND NOT same AND NOT has_key),
               count(*) FILTER (WHERE op = 'fact' AND NOT same AND has_key),
               count(*) FILTER (WHERE op = 'fact' AND same),
               count(*) FILTER (WHERE op = 'remove_fact' AND NOT same),
               count(*) FILTER (WHERE op = 'remove_fact' AND same),
               count(*) FILTER (WHERE op = 'withdraw_work' AND NOT was_withdrawn),
               count(DISTINCT work_id) FILTER (WHERE op = 'add_work'),
               (SELECT count(*) FILTER (WHERE NOT added AND changes) FROM per_work),
               (SELECT count(*) FILTER (WHERE NOT added AND NOT changes) FROM per_work)
        FROM per_row)sql",
                                        {set_id}));
    TC_ASSIGN_OR_RETURN(plan.facts_added, counts.int64(0, 0));
    TC_ASSIGN_OR_RETURN(plan.facts_overwritten, counts.int64(0, 1));
    // Columns 2 and 4 are passed over here, because they are the rows that write nothing and are
    // added up below. A change to the order of the SELECT list must be followed in these indexes.
    TC_ASSIGN_OR_RETURN(plan.facts_removed, counts.int64(0, 3));
    TC_ASSIGN_OR_RETURN(const std::int64_t unchanged_facts, counts.int64(0, 2));
    TC_ASSIGN_OR_RETURN(const std::int64_t unchanged_removals, counts.int64(0, 4));
    // Facts already held as staged and removals that change nothing form one figure: 7 and 2 give
    // 9. A withdrawal of a work already withdrawn is not in it; it shows only in works_unchanged,
    // when nothing else in the set changes that work.
    plan.unchanged = unchanged_facts + unchanged_removals;
    // Withdrawals are counted by row, while added works are counted by distinct work id.
    TC_ASSIGN_OR_RETURN(plan.works_withdrawn, counts.int64(0, 5));
    TC_ASSIGN_OR_RETURN(plan.works_added, counts.int64(0, 6));
    TC_ASSIGN_OR_RETURN(plan.works_changed, counts.int64(0, 7));
    TC_ASSIGN_OR_RETURN(plan.works_unchanged, counts.int64(0, 8));

    // The sample's rows are chosen first (in the same transaction, so by hash joins too: a figure
    // that still took the new set for a small one made that choice a scan of the whole set per
    // row), and what the library holds is read for those rows alone, not at all for new works.
    TC_ASSIGN_OR_RETURN(const door::pg::Rows sample,
                        connection.exec(fmt::format(R"sql(
        WITH chosen AS MATERIALIZED (
            SELECT c.set_id, c.n, c.work_id, c.field, c.value
            FROM trezzolane_workspace.staged_set_rows c
            WHERE c.set_id = $1 AND c.op = 'fact'
              AND c.work_id IN (
                  SELECT ranked.work_id FROM (
                      SELECT p.work_id,
                             row_number() OVER (ORDER BY p.first) AS rank,
                             coalesce(sum(p.rows) OVER (ORDER BY p.first ROWS BETWEEN UNBOUNDED PRECEDING
                                                                          AND 1 PRECEDING), 0) AS before
                      FROM (SELECT s.work_id, min(s.n) AS first, count(*) AS rows
                            FROM trezzolane_workspace.staged_set_rows s
                            WHERE s.set_id = $1 AND s.op = 'fact'
                            GROUP BY s.work_id) p) ranked
                  WHERE ranked.rank <= 12 OR ranked.before < 50)
            ORDER BY c.n
            LIMIT 600)
        SELECT r.work_id::text, r.field, CASE WHEN w.id IS NULL THEN NULL ELSE {} END AS before,
               r.value #>> '{{}}',
               coalesce(nullif(w.title, ''),
                        (SELECT t.value #>> '{{}}' FROM trezzolane_workspace.staged_set_rows t
                         WHERE t.set_id = r.set_id AND t.work_id = r.work_id AND t.op = 'fact' AND t.field = 'title'
                         ORDER BY t.n LIMIT 1),
                        nullif(w.source_id, ''),
                        (SELECT nullif(a.source_id, '') FROM trezzolane_workspace.staged_set_rows a
                         WHERE a.set_id = r.set_id AND a.work_id = r.work_id AND a.op = 'add_work'
                         ORDER BY a.n LIMIT 1),
                        'a new work')
        FROM chosen r
        LEFT JOIN art_works w ON w.id = r.work_id
        ORDER BY r.n)sql",
                                                    before_sql),
                                        {set_id}));
    // Ends the planner setting before the hash is taken, so that statement is planned in the
    // normal way.
    TC_TRY(transaction.commit());
    // A work is in the sample when it is among the first 12, or when the works before it have
    // fewer than 50 rows together. With 4 rows a work, the thirteenth has 48 before it and comes
    // in, the fourteenth has 52 and stays out: 13 works, 52 rows. With 10 rows a work the first 12
    // give 120 rows. Twelve works of 60 rows would be 720 and are cut at 600, so the last work
    // shown can be incomplete.
    for (int row = 0; row < sample.row_count(); ++row) {
        // Column 4 is never null, as its fallbacks end in a fixed text. It takes the library's
        // title, then the set's own first title fact, then the library's source_id, then that of
        // the set's add_work row. So a work the set is only about to add already shows under its
        // coming title.
        DiffEntry entry{.work_id = std::string(sample.text(row, 0)),
                        .work = common::label_text(sample.text(row, 4)),
                        .field = sample.value(row, 1),
                        .kind = "",
                        .before = sample.value(row, 2),
                        .after = sample.value(row, 3)};
        // Decided after the entry is built, from before alone. The query gives a null before for a
        // work the library does not hold, so the facts of a new work read as added.
        entry.kind = entry.before ? "overwritten" : "added";
        plan.sample.push_back(std::move(entry));
    }

    // Runs only when the counts and the sample were read without failure, so a plan that could not
    // be built records no hash.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows hash,
        connection.exec("SELECT trezzolane_workspace.set_plan_record($1)", {set_id}));
    plan.hash = std::string(hash.text(0, 0));
    // Unchanged rows and changed works are left out of this line. The plan of the example above
    // would read "2 facts added, 1 overwritten, 0 removed, 0 works withdrawn, 1 works added".
    plan.summary = fmt::format(
        "{} facts added, {} overwritten, {} removed, {} works withdrawn, {} works added",
        plan.facts_added,
        plan.facts_overwritten,
        plan.facts_removed,
        plan.works_withdrawn,
        plan.works_added);
    return plan;
}

RingResult<ProposalPage> set_proposals(const door::Pool& pool,
                                       std::string_view set_id,
                                       std::int64_t limit,
                                       std::optional<std::int64_t> after) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    return set_proposals(*lease, set_id, limit, after);
}

// Pages go by the row number n and not by an offset. Splitting or rejecting rows leaves the
// numbers of the others as they are, so a cursor taken before such an edit still continues at the
// right place.
RingResult<ProposalPage> set_proposals(door::pg::Connection& connection,
                                       std::string_view set_id,
                                       std::int64_t limit,
                                       std::optional<std::int64_t> after) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows set,
        connection.exec(
            "SELECT kind, label, state FROM trezzolane_workspace.staged_sets WHERE set_id = $1",
            {set_id}));
    // A known set without fact rows gives an empty page with total 0; only an unknown id is an
    // error.
    if (set.row_count() == 0) {
        return no_set(set_id);
    }
    ProposalPage page;
    page.set_id = std::string(set_id);
    page.kind = std::string(set.text(0, 0));
    page.label = common::label_text(set.text(0, 1));
    page.state = std::string(set.text(0, 2));
    // The total ignores the cursor and counts fact rows only, so it is the same on each page of an
    // unedited set and leaves out added works, withdrawals and removals.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows total,
        connection.exec(
            "SELECT count(*) FROM trezzolane_workspace.staged_set_rows WHERE set_id = $1 "
            "AND op = 'fact'",
            {set_id}));
    TC_ASSIGN_OR_RETURN(page.total, total.int64(0, 0));

    // A limit of 0 or less becomes 1, and 2000 becomes 500. The lower bound also matters below:
    // when a further row exists, at least one row has been kept, so back() has something to
    // answer.
    const std::int64_t size = std::clamp<std::int64_t>(limit, 1, 500);
    // No cursor and a cursor of 0 mean the same, the first page. As the comparison is strict, a
    // row must have an n above 0 to be listed.
    const std::int64_t cursor = after.value_or(0);
    // Asks for one row more than the page holds, to learn whether another page exists without a
    // second query. The two fragments are inserted as arguments, so fmt does not read the braces
    // inside before_sql, while those written in this text must be doubled. The fragments rely on
    // the aliases used here: r for the staged row and w for the work.
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        connection.exec(fmt::format(R"sql(
        SELECT r.n, r.work_id::text, w.title, r.field, {} AS before, r.value #>> '{{}}', {}
        FROM trezzolane_workspace.staged_set_rows r
        LEFT JOIN art_works w ON w.id = r.work_id
        WHERE r.set_id = $1 AND r.op = 'fact' AND r.n > $2
        ORDER BY r.n
        LIMIT $3)sql",
                                                    before_sql,
                                                    source_sql),
                                        {set_id, cursor, size + 1}));
    // Leaves out the extra row. With a limit of 50, 51 rows found keep 50, and 30 found keep 30.
    const int kept = static_cast<int>(std::min<std::int64_t>(rows.row_count(), size));
    for (int row = 0; row < kept; ++row) {
        TC_ASSIGN_OR_RETURN(const std::int64_t n, rows.int64(row, 0));
        // The title comes from the library through a left join, so it is absent for a work that
        // the library does not hold yet; the row is still listed.
        page.rows.push_back(Proposal{.n = n,
                                     .work_id = std::string(rows.text(row, 1)),
                                     .title = label_of(rows.value(row, 2)),
                                     .field = std::string(rows.text(row, 3)),
                                     .before = rows.value(row, 4),
                                     .after = rows.value(row, 5),
                                     .source = std::string(rows.text(row, 6))});
    }
    // The cursor is the n of the last row kept, not of the extra one. The next call asks for rows
    // strictly after it, so the extra row comes first there and nothing is repeated or missed.
    if (rows.row_count() > size) {
        page.next = page.rows.back().n;
    }
    // These counts read every fact row of the set, whatever the page size, so they are made for
    // the first page only. Equal counts are ordered by source name to keep the list stable. A
    // reference "ABC/12" counts under "ABC"; "/12" has nothing before its slash and counts under
    // its whole text.
    if (cursor == 0) {
        TC_ASSIGN_OR_RETURN(const door::pg::Rows counts,
                            connection.exec(fmt::format(R"sql(
            SELECT s.source, count(*)
            FROM (SELECT {} AS source FROM trezzolane_workspace.staged_set_rows r
                  WHERE r.set_id = $1 AND r.op = 'fact') s
            GROUP BY s.source
            ORDER BY count(*) DESC, s.source)sql",
                                                        source_sql),
                                            {set_id}));
        for (int row = 0; row < counts.row_count(); ++row) {
            TC_ASSIGN_OR_RETURN(const std::int64_t count, counts.int64(row, 1));
            page.source_counts.push_back(
                SourceCount{.source = std::string(counts.text(row, 0)), .count = count});
        }
    }
    return page;
}

// Copies the set's row under a new id, moves the chosen rows to it and renews both digests, all in
// one transaction. A failure on the way returns before the commit.
RingResult<std::string> set_split_rows(const door::Pool& pool,
                                       std::string_view set_id,
                                       const std::vector<std::int64_t>& rows) {
    // Answered before the set is looked up, so an empty list gives the empty text even for a set
    // that is unknown or no longer ready.
    if (rows.empty()) {
        return std::string();
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, lease->begin());
    // Must come before any change. It holds off other splits and rejects of this set until the
    // commit, so the digests below are taken from rows no such call is changing.
    TC_TRY(lock_ready(*lease, set_id, "can be split"));
    const std::string new_id = common::uuid_v4();
    // The digest is not copied, since the old one describes all the rows; it is worked out for the
    // new set once its rows have moved. The run_id is copied, and ready_sets relies on it to
    // recognise a set split off a trial's set.
    TC_TRY(lease->exec(
        "INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, run_id, actor, state) "
        "SELECT $2, kind, label, run_id, actor, 'ready' FROM trezzolane_workspace.staged_sets "
        "WHERE set_id = $1",
        {set_id, new_id}));
    // Moved rows keep their n: splitting off 3 and 7 gives a set with the rows 3 and 7, and the
    // old set keeps the gaps. Numbers that name no row, or a row that is not a fact, are passed
    // over, and a repeated number moves its row once. Rows that add or withdraw a work stay in the
    // old set.
    TC_ASSIGN_OR_RETURN(const door::pg::Rows moved,
                        lease->exec("UPDATE trezzolane_workspace.staged_set_rows SET set_id = $2 "
                                    "WHERE set_id = $1 AND op = 'fact' AND n = ANY($3::bigint[])",
                                    {set_id, new_id, array_text(rows)}));
    // The new set's row is already inserted at this point. The rollback takes it away again; a
    // commit would leave a ready set with no rows.
    if (moved.affected_rows() == 0) {
        TC_TRY(transaction.rollback());
        return std::string();
    }
    // Both sets have changed rows, so both digests are renewed, after the move and before the
    // commit. The explicit string_view gives the two list elements one type.
    for (const std::string_view id : {set_id, std::string_view(new_id)}) {
        TC_TRY(lease->exec("UPDATE trezzolane_workspace.staged_sets SET digest = "
                           "trezzolane_workspace.staged_set_digest($1) WHERE set_id = $1",
                           {id}));
    }
    TC_TRY(transaction.commit());
    return new_id;
}

// An empty list is no shortcut here, unlike in a split: the set must still exist and be ready, no
// row is deleted, and the answer is the present count of fact rows.
RingResult<std::int64_t> set_reject_rows(const door::Pool& pool,
                                         std::string_view set_id,
                                         const std::vector<std::int64_t>& rows) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, lease->begin());
    TC_TRY(lock_ready(*lease, set_id, "can have rows rejected"));
    // The rows are deleted, not marked, so a rejection cannot be taken back from the set itself.
    // Numbers that match nothing raise no error: of ten fact rows, rejecting 2, 2 and 99 when
    // there is no 99 leaves nine.
    TC_TRY(lease->exec(
        "DELETE FROM trezzolane_workspace.staged_set_rows WHERE set_id = $1 AND op = 'fact' "
        "AND n = ANY($2::bigint[])",
        {set_id, array_text(rows)}));
    // Has to follow the delete, or the digest would still cover the rejected rows.
    TC_TRY(lease->exec("UPDATE trezzolane_workspace.staged_sets SET digest = "
                       "trezzolane_workspace.staged_set_digest($1) "
                       "WHERE set_id = $1",
                       {set_id}));
    // Counted before the commit, while the set is still locked, so the answer is what this call
    // left behind and not the result of a later edit. At 0 the set stays ready and keeps its other
    // rows; discarding it is a separate call.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows left,
        lease->exec("SELECT count(*) FROM trezzolane_workspace.staged_set_rows WHERE set_id = $1 "
                    "AND op = 'fact'",
                    {set_id}));
    TC_ASSIGN_OR_RETURN(const std::int64_t remaining, left.int64(0, 0));
    TC_TRY(transaction.commit());
    return remaining;
}

RingResult<void> set_discard(const door::Pool& pool, std::string_view set_id) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    // One statement tests and changes the state, so no transaction or prior read is needed. When a
    // split or reject holds the set's row, this waits for it to finish. The staged rows themselves
    // stay. Finding no row to change is a success too, so repeating the call does no harm.
    TC_TRY(lease->exec("UPDATE trezzolane_workspace.staged_sets SET state = 'discarded' "
                       "WHERE set_id = $1 AND state IN ('filling','ready')",
                       {set_id}));
    return {};
}

RingResult<std::vector<ReadySet>> ready_sets(const door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    return ready_sets(*lease);
}

// Lists sets of the kind 'runner' only. The run is joined from the left, so a set that no run
// names is still listed, with an absent runner.
RingResult<std::vector<ReadySet>> ready_sets(door::pg::Connection& connection) {
    // A trial's set is never offered for review.
    const std::string_view with_runs = R"sql(
        SELECT s.set_id::text, s.label, r.runner,
               (SELECT count(*) FROM trezzolane_workspace.staged_set_rows x WHERE x.set_id = s.set_id AND x.op = 'fact'),
               s.created_at::text
        FROM trezzolane_workspace.staged_sets s
        LEFT JOIN runner_runs r ON r.set_id = s.set_id
        WHERE s.kind = 'runner' AND s.state = 'ready'
          AND NOT EXISTS (
              SELECT 1 FROM runner_runs t
              JOIN trezzolane_workspace.selections sel ON sel.selection_id::text = t.scope ->> 'selection_id'
              WHERE (t.set_id = s.set_id OR t.id = s.run_id) AND sel.filter ? 'trial')
        ORDER BY s.created_at DESC, s.set_id)sql";
    // A trial is looked for in both directions: a run that names this set, or the run the set
    // names. The second finds sets split off a trial's set, which have a new id but the copied
    // run_id. In the filter, ? is the jsonb test for a key and not a parameter, so the presence of
    // 'trial' is enough, whatever its value. The ids are compared as text, so a scope with some
    // other text matches nothing and raises no cast error.
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows, connection.exec(with_runs));
    std::vector<ReadySet> sets;
    for (int row = 0; row < rows.row_count(); ++row) {
        // Counts fact rows only, so it can be 0 for a set whose facts were all rejected; such a
        // set is still listed while it is ready.
        TC_ASSIGN_OR_RETURN(const std::int64_t facts, rows.int64(row, 3));
        sets.push_back(ReadySet{.set_id = std::string(rows.text(row, 0)),
                                .label = common::label_text(rows.text(row, 1)),
                                .runner = rows.value(row, 2),
                                .facts = facts,
                                .created_at = std::string(rows.text(row, 4))});
    }
    return sets;
}

} // namespace rings::sets
