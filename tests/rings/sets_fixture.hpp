#pragma once

// A library database at the full schema with helpers to fill change sets as the fillers do, to
// seed the collection directly under the writer token, and to read the collection back whole.

#include "common/uuid.hpp"
#include "rings/maintenance.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/review.hpp"
#include "writer_fixture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace rings_test {

class SetsTest : public WriterTest {
protected:
    // An apply or undo starts the search catch-up after its commit; it must be done with this
    // test's database before the database is dropped.
    void TearDown() override {
        upkeep_.stop();
        WriterTest::TearDown();
    }

    // A new set of that kind and state; its id.
    std::string new_set(std::string_view kind = "import", std::string_view state = "ready") {
        const std::string id = common::uuid_v4();
        auto done = db().exec(
            "INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, state) "
            "VALUES ($1, $2, 'a test set', 'importer', $3)",
            {id, kind, state});
        EXPECT_TRUE(done) << done.failure_text();
        return id;
    }

    // A ready set adding `count` new works, each with a title.
    std::string staged_new_works(int count) {
        const std::string set_id = new_set();
        run(fmt::format(R"sql(
            INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, source, source_id)
            SELECT '{0}', g * 2, 'add_work', md5('w' || g)::uuid, 'museum', g::text FROM generate_series(1, {1}) g;
            INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, source_type, layer)
            SELECT '{0}', g * 2 + 1, 'fact', md5('w' || g)::uuid, 'title', to_jsonb('Work ' || g), 'museum', 'museum'
            FROM generate_series(1, {1}) g)sql",
                        set_id,
                        count));
        return set_id;
    }

    // Statements run as a writer of the collection would (token and lock), committed.
    void seed(std::string_view sql) {
        run(fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
                        "pg_advisory_xact_lock(7106060); {}; COMMIT;",
                        sql));
    }

    // Plans the set as the page does, then applies it with the hash shown.
    rings::maintenance::Upkeep upkeep_;

    rings::RingResult<rings::sets::Receipt> plan_and_apply(const std::string& set_id) {
        auto plan = rings::sets::set_plan(*pool(), set_id);
        if (!plan) {
            return tl::unexpected(plan.error());
        }
        return rings::sets::set_apply(upkeep_, pool(), set_id, plan->hash, actor());
    }

    // Every work row but its updated_at and the search columns the catalogue's upkeep derives from
    // it, and every fact row, in a stable order.
    std::string collection() {
        return scalar("SELECT coalesce((SELECT string_agg((to_jsonb(w) - 'updated_at' - "
                      "'cat_search' - 'cat_year' "
                      "- 'cat_fields')::text, E'\\n' ORDER BY w.id) "
                      "FROM art_works w), '') || E'\\n--\\n' || coalesce((SELECT "
                      "string_agg(to_jsonb(f)::text, "
                      "E'\\n' ORDER BY f.id) FROM art_facts f), '')");
    }
};

} // namespace rings_test
