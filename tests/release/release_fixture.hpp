#pragma once

// A library database at the full schema with helpers that put works, facts, groups and release rows
// in place the way the program's writers would leave them.

#include "rings/ring1/apply_ops.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/writer_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace release_test {

namespace ws = rings::workspace;

class ReleaseTest : public rings_test::WriterTest {
protected:
    // Runs `sql` in one transaction that holds the writer token and the collection's lock.
    void as_writer(std::string_view sql) {
        run(fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'test', true); "
                        "SELECT pg_advisory_xact_lock(7106060); {} COMMIT;",
                        sql));
    }

    // Runs `sql` in one transaction that holds the release writer token.
    void as_release_writer(std::string_view sql) {
        run(fmt::format(
            "BEGIN; SELECT set_config('trezzolane.release_apply', 'test', true); {} COMMIT;", sql));
    }

    struct Work {
        std::string id{};
        std::string title{};
        std::string rights = "public_domain";
        std::string rights_origin = "museum"; // the source type of the rights fact; "" for none
        bool basis = true;                    // a museum rights_basis fact
        std::string license = "Public domain";
    };

    // Adds the work's row and its facts.
    void add_work(const Work& work) {
        std::string sql =
            fmt::format("INSERT INTO art_works (id, title, source, source_id, license, rights) "
                        "VALUES ('{0}', '{1}', 'museum', 'M-{1}', nullif('{2}', '<null>'), '{3}');",
                        work.id,
                        work.title,
                        work.license,
                        work.rights);
        if (!work.rights_origin.empty()) {
            sql += fmt::format("INSERT INTO art_facts (work_id, field, value, source_type, layer) "
                               "VALUES ('{}', 'rights', to_jsonb('{}'::text), '{}', 'test');",
                               work.id,
                               work.rights,
                               work.rights_origin);
        }
        if (work.basis) {
            sql += fmt::format("INSERT INTO art_facts (work_id, field, value, source_type, layer) "
                               "VALUES ('{}', 'rights_basis', '\"died 1675\"', 'museum', 'test');",
                               work.id);
        }
        as_writer(sql);
    }

    // The group with its items, through the one writer.
    void add_group(const ws::GroupCore& group, const std::vector<std::string>& items) {
        const std::vector<ws::Change> changes{
            ws::GroupUpsert{.group = group},
            ws::GroupSetItems{.group_id = group.group_id, .work_ids_in_order = items}};
        auto applied =
            rings::ring1::apply_ops(*pool(), changes, actor(), "group-" + group.group_id);
        ASSERT_TRUE(applied) << applied.error().display();
    }

    rings::ring1::SourceDb source() { return rings::ring1::SourceDb(pool()); }
};

} // namespace release_test
