/*
 * Decides by one of two routes whether a named source may be opened: a database name is checked
 * for its form and then against the program's own libraries, and any other kind must match a
 * picked file.
 */
#include "import/intake/source_gate.hpp"

#include "library/picked.hpp"

namespace import::intake {

common::Result<void> source_gate(const library::picked::Picked* picked,
                                 const museum_db::Access& access,
                                 std::string_view kind,
                                 std::string_view location) {
    // The comparison is exact, so "Postgres" takes the file route.
    if (kind != "postgres") {
        if (!library::picked::file_was_picked(picked,
                                              std::filesystem::path(std::string(location)))) {
            return common::fail(std::string(not_picked_text));
        }
        return common::ok();
    }
    if (!door::name_ok(location)) {
        return common::fail("{} is not the name of a database on this computer; nothing was read.",
                            door::quoted(location));
    }
    if (museum_db::holds_a_library(access, location)) {
        return common::fail(std::string(own_library_text));
    }
    return common::ok();
}

} // namespace import::intake
