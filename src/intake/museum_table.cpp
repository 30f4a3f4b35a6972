#include "intake/museum_table.hpp"

// Reading museum databases is built by the museum-database module, which replaces this file. Until
// then no database is taken for a museum's, so the gate refuses every "postgres" source.

namespace import::engine {

common::Result<std::unique_ptr<TableSource>> open_table_source(const TableOpen& open) {
    return common::fail("reading the museum database " + open.database + " is not available in this build");
}

} // namespace import::engine

namespace import::museum_db {

bool holds_a_library(const std::string& /*database*/) { return true; }

} // namespace import::museum_db
