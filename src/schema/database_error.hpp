#pragma once

// The one place the "database error: " prefix is written. A failure of the connection door carries
// the server's primary message alone (or the client's own text); where a command shows it as a
// database error, it shows it through this function. Replies that carry the text alone (the audit
// commands) do not use it. The import engine words its own failures differently ("db error: ...",
// import::intake::engine::pg_err).

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace schema {

// "database error: " and the detail.
[[nodiscard]] inline std::string database_error_text(std::string_view detail) {
    return fmt::format("database error: {}", detail);
}

} // namespace schema
