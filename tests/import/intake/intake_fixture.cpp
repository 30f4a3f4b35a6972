/*
 * Builds throwaway databases, CSV sources and finished runs for the intake tests, and reads back
 * what the runs wrote. A test creates a Library, writes a source file, then either drives the run
 * to its end with import_now or polls one driven elsewhere with wait_until_stopped. The import
 * works through the library's shared pool, while the query helpers take a connection of their own
 * for each call, so they see only what has been committed.
 */
#include "intake_fixture.hpp"

#include "common/environment.hpp"
#include "import/intake/engine.hpp"
#include "import/intake/runs.hpp"
#include "support/schema.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace intake_test {

import::mapping::Mapping csv_mapping(){
    auto parsed = import::mapping::Mapping::parse(csv_mapping_text);
EXPECT_TRUE(parsed) << parsed.failure_text();
return *parsed;
} // namespace intake_test

// The id alone decides a row's content, so two calls with the same arguments give the same bytes.
// Id 10 gives "10,Work 10,Artist 3,restricted", since 10 % 7 is 3 and 10 is a multiple of ten; id
// 11 gives "11,Work 11,Artist 4," with empty rights, which the mapping's default covers.
std::string csv_of(int rows, int first_id) {
    std::string text = "ID,Title,Artist,Rights\n";
    for (int i = 0; i < rows; ++i) {
        const int id = first_id + i;
        text += fmt::format(
            "{},Work {},Artist {},{}\n", id, id, id % 7, id % 10 == 0 ? "restricted" : "");
    }
    return text;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    // Binary mode keeps the line ends as given, and truncation lets a test replace an earlier
    // source at the same path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good());
}

std::unique_ptr<Library> Library::create() {
    auto library = std::make_unique<Library>();
    auto database = support::FreshDatabase::create_beside();
    EXPECT_TRUE(database) << database.failure_text();
    if (!database) {
        return nullptr;
    }
    library->database.emplace(std::move(*database));
    auto connection = library->database->connect();
    EXPECT_TRUE(connection) << connection.failure_text();
    auto applied = support::apply_schema_scripts(*connection);
    EXPECT_TRUE(applied) << applied.failure_text();
    // The pool is made only after the schema scripts have run, so its users find the tables in
    // place.
    library->pool = std::make_shared<door::Pool>(library->database->params(), 6);
    return library;
}

door::pg::Connection Library::connect() const {
    auto connection = database->connect();
    EXPECT_TRUE(connection) << connection.failure_text();
    return std::move(*connection);
}

std::vector<std::string> Library::rows(const std::string& sql,
                                       std::vector<door::pg::Param> params) const {
    door::pg::Connection connection = connect();
    auto result = connection.exec(sql, params);
    EXPECT_TRUE(result) << sql << ": " << result.failure_text();
    std::vector<std::string> out;
    // The failed expectation has already marked the test, so the empty list cannot pass for a
    // query without rows.
    if (!result) {
        return out;
    }
    for (int row = 0; row < result->row_count(); ++row) {
        std::string line;
        for (int column = 0; column < result->column_count(); ++column) {
            // The values 1, NULL and empty text become "1|NULL|", which keeps NULL apart from
            // empty text.
            line += column == 0 ? "" : "|";
            line += result->is_null(row, column) ? std::string("NULL")
                                                 : std::string(result->text(row, column));
        }
        out.push_back(std::move(line));
    }
    return out;
}

void Library::execute(const std::string& sql, std::vector<door::pg::Param> params) const {
    door::pg::Connection connection = connect();
    auto result = connection.exec(sql, params);
    EXPECT_TRUE(result) << sql << ": " << result.failure_text();
}

std::string Library::scalar(const std::string& sql, std::vector<door::pg::Param> params) const {
    door::pg::Connection connection = connect();
    auto result = connection.exec(sql, params);
    EXPECT_TRUE(result) << sql << ": " << result.failure_text();
    // A query that finds no row gives the same empty text as one that failed, but only the failure
    // marks the test.
    if (!result || result->row_count() == 0) {
        return {};
    }
    return std::string(result->text(0, 0));
}

std::vector<std::string> Library::staged_rows(const std::string& set_id) const {
    return rows("SELECT n, op, work_id, source, source_id, field, value::text, source_type, layer, "
                "reference, "
                "confidence FROM trezzolane_workspace.staged_set_rows WHERE set_id = $1 ORDER BY n",
                {set_id});
}

std::vector<std::string> Library::source_records() const {
    return rows(
        "SELECT source, source_id, version, raw::text, raw_sha256, row_no, work_id, held_reason "
        "FROM source_records ORDER BY source, source_id, version");
}

std::string import_now(Library& library,
                       const import::mapping::Mapping& mapping,
                       const std::filesystem::path& file) {
    auto run_id =
        import::intake::engine::import_start(*library.pool, mapping, file.string(), "import:test");
    EXPECT_TRUE(run_id) << run_id.failure_text();
    if (!run_id) {
        return {};
    }
    auto shared = std::make_shared<const import::mapping::Mapping>(mapping);
    // The null control means that no pause can be asked for. The id is returned even if the drive
    // fails, so the caller can still look at the run's rows.
    auto driven = import::intake::engine::run_loop(
        library.pool, *run_id, shared, file.string(), nullptr, common::Environment({}));
    EXPECT_TRUE(driven) << driven.failure_text();
    return *run_id;
}

void wait_until_stopped(const import::intake::Runs& drivers,
                        Library& library,
                        const std::string& run_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
        // Both conditions must hold, and the database is asked only once no driver is left.
        if (!drivers.driving(run_id) &&
            library.scalar("SELECT state FROM import_runs WHERE id = $1", {run_id}) != "reading") {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This marks the test as failed without ending it, so the caller's next checks still run.
    ADD_FAILURE() << "the run " << run_id << " did not stop";
}

} // namespace intake_test
