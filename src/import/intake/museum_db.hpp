#pragma once

// The museum databases on this computer's own PostgreSQL server, kept apart from the program's own
// library databases, which live on the same server.

#include "common/environment.hpp"
#include "common/result.hpp"
#include "door/door.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace import::intake::museum_db {

// How long a preview or an inspection may read a source the page names. A museum's file or database
// can hold a view that never answers (a recursive query); such a read is stopped, and the command
// answers too_slow_text.
inline constexpr std::chrono::seconds read_time_limit{30};

// "The source took longer than {} seconds to read, so reading stopped; nothing was read."
[[nodiscard]] std::string too_slow_text(std::chrono::seconds limit);

// What reaching the local server and telling libraries apart needs: the connection door's set-up,
// the application-support folder whose registry names the libraries, and how long a preview or an
// inspection may read.
struct Access {
    door::Setup door;
    std::filesystem::path app_support;
    std::chrono::seconds read_limit = read_time_limit;
};

// From the environment the program captured at its start (TREZZOLANE_APP_SUPPORT honoured).
[[nodiscard]] Access access_at_start();
// From the given environment (TREZZOLANE_APP_SUPPORT honoured).
[[nodiscard]] Access access_from(const common::Environment& environment);

// The database of every library in the registry of `app_support`, in its order; empty when the
// registry is missing or cannot be read. Never fails.
[[nodiscard]] std::vector<std::string>
registered_libraries(const std::filesystem::path& app_support);

// True for "postgres", a registered library, a database the door refuses or that cannot be reached,
// one whose tables cannot be counted, one whose public schema holds both art_works and
// archive_events, and one that carries the mark of a database the program made
// (door::marked_as_made). A database the program cannot look into counts as one of its own.
[[nodiscard]] bool holds_a_library(const Access& access, std::string_view database);

// The museum databases of the local server, in name order: names of a-z, 0-9 and "_" only of
// databases that take connections and carry no mark of the program's, for which holds_a_library is
// false; up to eight are tested at once. Fails with the door's refusal,
// not_answering_text or the client's text of the listing query.
[[nodiscard]] common::Result<std::vector<std::string>> list(const Access& access);

inline constexpr std::string_view not_answering_text =
    "The database server on this computer is not answering.";

} // namespace import::intake::museum_db
