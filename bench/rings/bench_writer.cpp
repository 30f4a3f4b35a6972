// The one writer applying 10,000 fact changes in one batch, against a plain INSERT of the same
// rows into the facts table (same table, same indexes), statement by statement in one
// transaction, in the same run. Each side writes the facts of works of its own, so neither meets
// the other's rows.
//
// Needs the beside server: TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER and
// TC_TEST_PG_PASSWORD (a role that may create databases), as for the tests. The benchmark makes a
// database of its own and drops it at the end.
//
// usage: bench_writer [changes]   (default 10000)

#include "bench.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "rings/claim_writer.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using rings::ring1::AddWork;
using rings::ring1::Change;
using rings::ring1::UpsertFact;

// Ten fields a curator edits, three of them copied into the work's row.
constexpr std::array<std::string_view, 10> fields = {"title",
                                                     "artist_display",
                                                     "date_text",
                                                     "medium",
                                                     "dimensions",
                                                     "credit_line",
                                                     "inscription",
                                                     "provenance",
                                                     "object_number",
                                                     "department"};

bool fail(std::string_view step, const std::string& text) {
    fmt::print(stderr, "writer: {}: {}\n", step, text);
    return false;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string work_id(int round, int work) {
    return fmt::format("{:08x}-0000-4000-8000-{:012x}", round, work);
}

// The changes of one round: `count` upserts spread over works ten fields each.
std::vector<Change> fact_changes(int round, int count) {
    std::vector<Change> changes;
    changes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        changes.push_back(UpsertFact{.work_id = work_id(round, i / 10),
                                     .field = std::string(fields[static_cast<std::size_t>(i % 10)]),
                                     .value = fmt::format("Value {} of change {}", round, i),
                                     .citation = i % 3 == 0 ? std::optional<std::string>("cat. 12")
                                                            : std::nullopt});
    }
    return changes;
}

// The works the round's changes are about, added through the writer (not measured).
bool add_works(const door::Pool& pool, int round, int count) {
    std::vector<Change> works;
    for (int work = 0; work < (count + 9) / 10; ++work) {
        works.push_back(AddWork{.work_id = work_id(round, work),
                                .source = "bench",
                                .source_id = fmt::format("B-{}-{}", round, work),
                                .fields = {},
                                .citation = std::nullopt});
    }
    auto added = rings::ring1::apply_ops(
        pool, works, "curator:curator", fmt::format("bench-works-{}", round));
    return added ? true : fail("adding works", added.error().display());
}

// The same rows as the writer's facts, one INSERT each, in one transaction.
bool plain_insert(const door::Pool& pool, const std::vector<Change>& changes) {
    auto lease = pool.get();
    if (!lease) {
        return fail("lease", lease.error().text());
    }
    door::pg::Connection& connection = **lease;
    auto transaction = connection.begin();
    if (!transaction) {
        return fail("begin", transaction.error().text());
    }
    // The facts table refuses writes without the token and the lock.
    if (auto claimed = rings::claim_writer(connection, "bench"); !claimed) {
        return fail("claim", claimed.error().text());
    }
    if (auto locked = rings::take_writer_lock(connection); !locked) {
        return fail("lock", locked.error().text());
    }
    for (const Change& change : changes) {
        const auto& fact = std::get<UpsertFact>(change.value());
        auto inserted = connection.exec(
            R"sql(INSERT INTO art_facts (work_id, field, value, source_type, reference, confidence, layer)
                  VALUES ($1::uuid, $2, $3::jsonb, 'curator', $4, 'validated', 'curator'))sql",
            {fact.work_id, fact.field, nlohmann::json(fact.value).dump(), fact.citation});
        if (!inserted) {
            return fail("insert", inserted.error().text());
        }
    }
    auto committed = transaction->commit();
    return committed ? true : fail("commit", committed.error().text());
}

int run(const door::pg::ConnectParams& params, int count) {
    door::Pool pool(params, 2);
    {
        auto lease = pool.get();
        if (!lease) {
            return fail("connect", lease.error().text()), 1;
        }
        for (const auto& script : schema::schema_scripts()) {
            if (auto applied = (*lease)->exec_script(script.text); !applied) {
                return fail(script.name, applied.error().text()), 1;
            }
        }
    }

    constexpr int runs = 3;
    int round = 0;
    std::vector<std::vector<Change>> writer_rounds;
    std::vector<std::vector<Change>> plain_rounds;
    for (int i = 0; i < runs; ++i) {
        for (auto* rounds : {&writer_rounds, &plain_rounds}) {
            ++round;
            if (!add_works(pool, round, count)) {
                return 1;
            }
            rounds->push_back(fact_changes(round, count));
        }
    }
    int plain_run = 0;
    const double plain_ms = bench::median_ms(runs, [&] {
        return plain_insert(pool, plain_rounds[static_cast<std::size_t>(plain_run++)]);
    });
    int writer_run = 0;
    const double writer_ms = bench::median_ms(runs, [&] {
        const auto& changes = writer_rounds[static_cast<std::size_t>(writer_run)];
        auto receipt = rings::ring1::apply_ops(
            pool, changes, "curator:curator", fmt::format("bench-{}", writer_run++));
        if (!receipt) {
            return fail("apply", receipt.error().display());
        }
        if (receipt->facts_written != changes.size()) {
            return fail(
                "apply",
                fmt::format("{} facts written of {}", receipt->facts_written, changes.size()));
        }
        return true;
    });
    if (plain_ms < 0 || writer_ms < 0) {
        return 1;
    }
    bench::report(fmt::format("writer, {} fact changes in one batch (aim: at most 4x)", count),
                  writer_ms,
                  "plain INSERT of the same rows in one transaction",
                  plain_ms);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int count = 10000;
    if (argc > 1) {
        const std::string_view text = argv[1];
        if (std::from_chars(text.data(), text.data() + text.size(), count).ec != std::errc() ||
            count <= 0) {
            fmt::print(stderr, "usage: bench_writer [changes]\n");
            return 2;
        }
    }
    const auto host = env("TC_TEST_PG_HOST");
    const auto port = env("TC_TEST_PG_PORT");
    const auto user = env("TC_TEST_PG_USER");
    const auto password = env("TC_TEST_PG_PASSWORD");
    if (!host || !port || !user || !password) {
        fmt::print(stderr,
                   "writer: set TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER and "
                   "TC_TEST_PG_PASSWORD\n");
        return 1;
    }
    // The actor is read from the support folder's settings; an empty folder gives the default.
    std::string support = "/tmp/tc-bench-writer-XXXXXX";
    if (::mkdtemp(support.data()) == nullptr) {
        return 1;
    }
    ::setenv("TREZZOLANE_APP_SUPPORT", support.c_str(), 1);

    door::pg::ConnectParams admin{.host = *host,
                                  .port = static_cast<std::uint16_t>(std::atoi(port->c_str())),
                                  .user = *user,
                                  .password = *password,
                                  .dbname = "postgres"};
    door::pg::ConnectParams params = admin;
    params.dbname = fmt::format("tc_bench_writer_{}", ::getpid());
    auto connection = door::pg::Connection::connect(admin);
    if (!connection) {
        return fail("connect", connection.error().text()), 1;
    }
    auto quoted = connection->quote_identifier(params.dbname);
    if (!quoted || !connection->exec_script(fmt::format(
                       "CREATE DATABASE {} ENCODING 'UTF8' TEMPLATE template0", *quoted))) {
        return fail("create database", params.dbname), 1;
    }
    const int status = run(params, count);
    if (!connection->exec_script(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", *quoted))) {
        fail("drop database", params.dbname);
    }
    ::rmdir(support.c_str());
    return status;
}
