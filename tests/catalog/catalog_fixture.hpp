#pragma once

// A library database at the full schema, with the ways a test writes the collection: statements
// under the writer token and lock, and facts through archive_apply as the single writer writes
// them.

#include "commands/app_state.hpp"
#include "support/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace catalog_test {

class CatalogTest : public support::LibraryDatabaseTest {
protected:
    // Statements run as a writer of the collection would (token and lock), committed.
    void as_writer(std::string_view sql) {
        run(fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
                        "pg_advisory_xact_lock(7106060); {}; COMMIT;",
                        sql));
    }

    // The work md5(key)::uuid from `source`, with no facts and no search data.
    void add_bare_work(std::string_view key, std::string_view source = "museum") {
        auto done = db().exec("BEGIN");
        ASSERT_TRUE(done) << done.failure_text();
        done = db().exec(
            "SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060)");
        ASSERT_TRUE(done) << done.failure_text();
        done = db().exec(
            "INSERT INTO art_works (id, source, source_id) VALUES (md5($1)::uuid, $2, $1)",
            {key, source});
        ASSERT_TRUE(done) << done.failure_text();
        done = db().exec("COMMIT");
        ASSERT_TRUE(done) << done.failure_text();
    }

    // One fact of the work md5(key)::uuid as the single writer writes it: archive_apply with the
    // batch, which ends with the catalogue's upkeep for that batch.
    void put_fact(std::string_view key,
                  std::string_view field,
                  std::string_view value,
                  std::string_view batch = "batch-1",
                  std::string_view reference = "catalogue card") {
        auto done = db().exec(
            "SELECT archive_apply(md5($1)::uuid, $2, to_jsonb($3::text), 'assert', 'tester', "
            "'curator', 'curator', $4, 'validated', NULL, $5)",
            {key, field, value, reference, batch});
        ASSERT_TRUE(done) << done.failure_text();
    }

    // The test's library taken into `state` as the open library, so commands read it.
    void open_in(commands::AppState& state) {
        state.adopt(commands::OpenLibrary{.pool = pool(),
                                          .workspace = nullptr,
                                          .target = "local",
                                          .database = "x",
                                          .library = nullptr,
                                          .opened_ms = 1});
    }

    std::string of_work(std::string_view expression, std::string_view key) {
        return scalar(fmt::format(
            "SELECT ({})::text FROM art_works w WHERE w.id = md5('{}')::uuid", expression, key));
    }
};

} // namespace catalog_test
