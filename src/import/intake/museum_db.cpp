#include "import/intake/museum_db.hpp"

#include "common/app_support.hpp"
#include "common/environment.hpp"
#include "library/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>

namespace import::intake::museum_db {

namespace {

constexpr std::size_t concurrent_tests = 8;

bool plain_database_name(std::string_view name) {
    return door::name_ok(name);
}

} // namespace

Access access_at_start() {
    return access_from(common::Environment::capture_at_start());
}

Access access_from(const common::Environment& environment) {
    return Access{.door =
                      door::Setup{.real_app_support_dir = common::real_app_support_dir(environment),
                                  .environment = environment.variables(),
                                  .app_password = {}},
                  .app_support = common::app_support_dir(environment),
                  .read_limit = read_time_limit};
}

std::string too_slow_text(std::chrono::seconds limit) {
    return fmt::format(
        "The source took longer than {} seconds to read, so reading stopped; nothing was read.",
        limit.count());
}

std::vector<std::string> registered_libraries(const std::filesystem::path& app_support) {
    auto registry = library::registry::load_registry(app_support);
    std::vector<std::string> names;
    if (!registry) {
        return names;
    }
    for (const library::registry::RegistryEntry& entry : registry->libraries) {
        names.push_back(entry.database);
    }
    return names;
}

bool holds_a_library(const Access& access, std::string_view database) {
    if (database == "postgres") {
        return true;
    }
    const std::vector<std::string> libraries = registered_libraries(access.app_support);
    if (std::find(libraries.begin(), libraries.end(), database) != libraries.end()) {
        return true;
    }
    // The museum database's own search_path must not choose the function or operator that runs as
    // the login here: its names resolve in the system catalogue only.
    auto pool =
        door::open_for(access.door, door::Target::local, database, door::Ownership::foreign);
    if (!pool) {
        return true;
    }
    auto lease = pool->get();
    if (!lease) {
        return true;
    }
    auto counted = (*lease)->exec(
        "SELECT pg_catalog.count(*) FROM pg_catalog.pg_tables WHERE schemaname = 'public' AND "
        "tablename IN ('art_works', 'archive_events')");
    if (!counted || counted->text(0, 0) == "2") {
        return true;
    }
    // A database the program makes carries its mark before anyone can connect to it.
    auto comment =
        (*lease)->exec("SELECT pg_catalog.shobj_description(d.oid, 'pg_database') FROM "
                       "pg_catalog.pg_database d WHERE d.datname = pg_catalog.current_database()");
    return !comment || comment->row_count() != 1 ||
           (!comment->is_null(0, 0) && door::marked_as_made(comment->text(0, 0)));
}

common::Result<std::vector<std::string>> list(const Access& access) {
    TC_ASSIGN_OR_RETURN(
        door::Pool pool,
        door::open_for(access.door, door::Target::local, "postgres", door::Ownership::foreign));
    std::vector<std::string> names;
    {
        auto lease = pool.get();
        if (!lease) {
            return common::fail(std::string(not_answering_text));
        }
        // A database the program is making is closed until it carries its mark: neither is ever
        // connected to here, so a making or a drop of the program's own never meets this session.
        TC_ASSIGN_OR_RETURN(door::pg::Rows rows,
                            (*lease)->exec("SELECT datname, pg_catalog.shobj_description(oid, "
                                           "'pg_database') FROM pg_catalog.pg_database WHERE "
                                           "datallowconn AND NOT datistemplate ORDER BY datname"));
        for (int row = 0; row < rows.row_count(); ++row) {
            if (rows.is_null(row, 1) || !door::marked_as_made(rows.text(row, 1))) {
                names.emplace_back(rows.text(row, 0));
            }
        }
    }

    // Each test opens its own pool; the answers are gathered in the order of the names.
    std::vector<char> keep(names.size(), 0);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < names.size(); i = next++) {
            keep[i] = plain_database_name(names[i]) && !holds_a_library(access, names[i]) ? 1 : 0;
        }
    };
    std::vector<std::thread> workers;
    const std::size_t count = std::min(concurrent_tests, names.size());
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        workers.emplace_back(work);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::vector<std::string> museums;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (keep[i] != 0) {
            museums.push_back(std::move(names[i]));
        }
    }
    return museums;
}

} // namespace import::intake::museum_db
