// The museum road on a museum's own database of ROWS rows of real-length text: the list of museum
// databases, a preview of its table and a whole import of it into a library, each while two other
// clients keep writing into a database of their own. Each is set against the plain work beneath it,
// done by the login in the same run: the listing query on a fresh connection, a fresh connection
// reading the preview's rows, and one statement turning every row into JSON.
//
// usage: bench_museum_road [ROWS]   (default 20000) The server is the beside cluster:
// TC_TEST_PG_HOST, _PORT, _USER, _PASSWORD (defaults localhost, 5432, tc_test, tc-test-password);
// the role must be able to create databases. The "local" target reaches it as that role through
// PGUSER and PGPASSWORD, as a user's own set-up would.

#include "bench.hpp"
#include "common/environment.hpp"
#include "door/door.hpp"
#include "import/intake/engine.hpp"
#include "import/intake/museum_db.hpp"
#include "import/intake/preview.hpp"
#include "import/intake/runs.hpp"
#include "import/mapping/mapping.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An empty value is treated like a missing one.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Reads the environment on each call, also from the writer threads.
door::pg::ConnectParams server(const std::string& database) {
    return door::pg::ConnectParams{
        .host = env_or("TC_TEST_PG_HOST", "localhost"),
        .port = static_cast<std::uint16_t>(std::stoi(env_or("TC_TEST_PG_PORT", "5432"))),
        .user = env_or("TC_TEST_PG_USER", "tc_test"),
        .password = env_or("TC_TEST_PG_PASSWORD", "tc-test-password"),
        .dbname = database};
}

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "bench_museum_road: {}\n", what);
    std::exit(1);
}

// One overload for the door's results and one below for the common ones; both end the program with
// the step's name and the error, or hand out the value.
template <typename T>
T must(door::pg::Result<T> result, std::string_view what) {
    if (!result) {
        die(fmt::format("{}: {}", what, result.failure_text()));
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

template <typename T>
T must(common::Result<T> result, std::string_view what) {
    if (!result) {
        die(fmt::format("{}: {}", what, result.failure_text()));
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// A database of its own, dropped at the end.
struct Database {
    // Creates the database through postgres, then runs the scripts in the given order on a
    // connection to the new one. Both connections close as the constructor ends.
    Database(std::string database_name, const std::vector<std::string>& scripts)
        : name(std::move(database_name)) {
        auto admin = must(door::pg::Connection::connect(server("postgres")), "connecting");
        must(admin.exec(fmt::format("CREATE DATABASE {}", name)), "creating a database");
        auto connection = must(door::pg::Connection::connect(server(name)), "connecting");
        for (const std::string& script : scripts) {
            must(connection.exec_script(script), "filling a database");
        }
    }

    // A copy would drop the same database a second time when destroyed.
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Connects to postgres because a database cannot be dropped from a session inside it; FORCE
    // ends sessions still connected.
    ~Database() {
        auto admin = door::pg::Connection::connect(server("postgres"));
        if (admin) {
            (void)admin->exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
        }
    }

    std::string name;
};

// Every value follows from the row number g, so equal row counts give equal tables. Row 7 gets the
// number 197.7, Painter 7, c. 1607, 7 x 7 cm and a credit line ending in 1907. As g closes the
// number, no two rows share one. The description is the long text: works_mapping does not map it,
// but the JSON baselines carry it. ANALYZE gives the planner its statistics before anything is
// timed.
std::string museum_script(std::int64_t rows) {
    return fmt::format(
        "CREATE TABLE works (id int PRIMARY KEY, number text NOT NULL, title text NOT NULL, maker "
        "text, dated text, medium text, dimensions text, credit text, description text);"
        "INSERT INTO works SELECT g, '19' || (g % 100) || '.' || g, 'Still life with lemons and a "
        "silver beaker, number ' || g, 'Painter ' || (g % 5000), 'c. ' || (1600 + g % 300), 'Oil "
        "on "
        "canvas', (g % 300) || ' x ' || (g % 200) || ' cm', 'Gift of the Friends of the Museum, ' "
        "|| (1900 + g % 120), repeat('A table laid with lemons, a beaker and a knife, the light "
        "falling from the left. ', 5) || g FROM generate_series(1, {}) g;"
        "ANALYZE",
        rows);
}

// Two clients writing into a database of their own, one short transaction after another, until
// stopped.
class Writers {
public:
    // Each thread has a connection of its own and updates only the counter row with its own
    // number, so the two never wait for each other's row lock. The threads hold a pointer to this
    // object, which must stay in place until they are joined.
    explicit Writers(const std::string& database) {
        for (int i = 0; i < 2; ++i) {
            // The database name is captured by value, as the thread runs on after the constructor
            // has returned.
            threads_.emplace_back([this, database, i] {
                auto connection =
                    must(door::pg::Connection::connect(server(database)), "a writer connecting");
                // The flag is looked at between transactions only, so one that has begun is
                // carried through to its commit.
                for (std::int64_t n = 0; !stop_.load(); ++n) {
                    must(connection.exec_script(fmt::format(
                             "BEGIN; UPDATE counters SET n = n + 1 WHERE id = {}; INSERT INTO "
                             "changes (writer, note) VALUES ({}, repeat('change ', 20)); COMMIT",
                             i,
                             i)),
                         "writing");
                    // Reached only after the script succeeded, so the count holds committed
                    // transactions.
                    ++transactions_;
                }
            });
        }
    }

    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    // Asks the threads to stop and waits for them: destroying a thread that was not joined would
    // end the program. The count is printed after the joins, when it can no longer change.
    ~Writers() {
        stop_.store(true);
        for (std::thread& thread : threads_) {
            thread.join();
        }
        fmt::print("the other clients committed {} transactions meanwhile\n", transactions_.load());
    }

private:
    // Atomic because the main thread sets the flag while both writers read it, and both writers
    // add to the one count.
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> transactions_{0};
    std::vector<std::thread> threads_;
};

import::mapping::Mapping works_mapping(const std::string& source){
    // Builds the mapping as JSON and reads it back from text. The same string serves as id and
    // source, so a caller that wants its records kept apart passes another one. The museum's
    // number identifies a work.
    auto mapping = import::mapping::Mapping::read(
        nlohmann::json({{"format", "trezzolane.mapping/1"},
                        {"id", source},
                        {"source", source},
                        {"name", "Museum"},
                        {"reader", {{"kind", "postgres"}, {"table", "works"}}},
                        {"identifier", {{"from", "number"}}},
                        {"fields",
                         {{"title", {{"from", "title"}}},
                          {"artist_display", {{"from", "maker"}}},
                          {"date_text", {{"from", "dated"}}},
                          {"medium", {{"from", "medium"}}},
                          {"dimensions", {{"from", "dimensions"}}},
                          {"credit_line", {{"from", "credit"}}}}}})
            .dump());
return must(std::move(mapping), "the mapping");
} // namespace

} // namespace

int main(int argc, char** argv) {
    const std::int64_t rows = argc > 1 ? std::stoll(argv[1]) : 20'000;
    // The variables are set before any writer thread exists: the writers read the environment
    // through server(), and setenv must not run while another thread does so.
    const door::pg::ConnectParams login = server("postgres");
    ::setenv("PGUSER", login.user.c_str(), 1);
    ::setenv("PGPASSWORD", login.password.c_str(), 1);

    const std::string stem = fmt::format("tc_bench_museum_{}", getpid());
    const Database museum(stem, {museum_script(rows)});
    std::vector<std::string> library_scripts;
    for (const schema::SchemaScript& script : schema::schema_scripts()) {
        library_scripts.emplace_back(script.text);
    }
    const Database library(stem + "_library", library_scripts);
    // Rows 0 and 1 must be there, one for each writer; an update of a missing row would change
    // nothing and still succeed.
    const Database busy(stem + "_busy",
                        {"CREATE TABLE counters (id int PRIMARY KEY, n bigint NOT NULL);"
                         "INSERT INTO counters VALUES (0, 0), (1, 0);"
                         "CREATE TABLE changes (id bigserial PRIMARY KEY, writer int, note text)"});

    const common::Environment environment({});
    import::intake::museum_db::Access access = import::intake::museum_db::access_from(environment);
    // Runs until main returns, so all the measurements below have the same load beside them.
    // Declared after busy and therefore destroyed before it: the writers stop before their
    // database is dropped.
    const Writers writers(busy.name);

    // The list of museum databases.
    const double listed = bench::median_ms(5, [&] {
        auto names = import::intake::museum_db::list(access);
        if (!names) {
            die("listing: " + names.failure_text());
        }
        return true;
    });
    // Connects within the timed step, so the cost of a new connection is part of the baseline. The
    // conditions leave out templates and databases that refuse connections.
    const double listing = bench::median_ms(5, [&] {
        auto connection = must(door::pg::Connection::connect(login), "connecting");
        must(connection.exec("SELECT datname FROM pg_catalog.pg_database WHERE datallowconn AND "
                             "NOT datistemplate ORDER BY datname"),
             "the listing query");
        return true;
    });
    bench::report("museum_databases", listed, "the listing query on a fresh connection", listing);

    // The preview of the museum's table.
    const import::mapping::Mapping previewed = works_mapping("museum-works");
    // An empty preview counts as a failure, since a fast answer without records would be worthless
    // as a figure; ROWS must therefore be at least 1.
    const double preview = bench::median_ms(9, [&] {
        auto records = import::intake::preview_source(
            access.door, previewed, museum.name, import::intake::museum_db::read_time_limit);
        if (!records || records->empty()) {
            die("previewing: " + (records ? std::string("no record") : records.failure_text()));
        }
        return true;
    });
    const double preview_base = bench::median_ms(9, [&] {
        auto connection = must(door::pg::Connection::connect(server(museum.name)), "connecting");
        // Takes whole rows as JSON, the long description included, and stops at 50 as the report's
        // label says.
        must(connection.exec("SELECT row_to_json(t.*) FROM public.works t LIMIT 50"),
             "the preview's rows");
        return true;
    });
    bench::report(
        "import_preview", preview, "a fresh connection reading its 50 rows", preview_base);

    // The whole import, start to ready, three times into the same library under distinct sources.
    auto pool = std::make_shared<door::Pool>(server(library.name), 2);
    // Kept outside the lambda, so the rounds use museum-works-0, museum-works-1 and
    // museum-works-2. Under one shared source the later rounds would bring in works the library
    // already has from it.
    int round = 0;
    const double imported = bench::median_ms(3, [&] {
        const std::string source = fmt::format("museum-works-{}", round++);
        auto mapping = std::make_shared<const import::mapping::Mapping>(works_mapping(source));
        // import_start gives the run's id and run_loop then carries that run out; both are in the
        // measured time, as is making the mapping.
        auto run_id = must(
            import::intake::engine::import_start(*pool, *mapping, museum.name, "import:" + source),
            "starting the import");
        must(import::intake::engine::run_loop(
                 pool, run_id, mapping, museum.name, nullptr, common::Environment({})),
             "importing");
        return true;
    });
    // Reads the table once in primary key order on a fresh connection and writes nothing, so the
    // distance to the import shows the cost of mapping, staging and storing.
    const double read_base = bench::median_ms(3, [&] {
        auto connection = must(door::pg::Connection::connect(server(museum.name)), "connecting");
        must(connection.exec("SELECT row_to_json(t.*) FROM public.works t ORDER BY t.id"),
             "reading every row");
        return true;
    });
    bench::report(fmt::format("import of {} rows from a museum database", rows),
                  imported,
                  "one statement reading every row as JSON",
                  read_base);
    return 0;
}
