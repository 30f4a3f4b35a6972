#pragma once

// The schema scripts compiled into the programs (the .sql files under sql/), in the order opening a
// library applies them. A new script joins by adding its file under sql/ and its name to the list
// below at its place.

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace schema {

struct SchemaScript {
    std::string_view name; // the file name under sql/ without ".sql"
    std::string_view text; // the whole script, runnable as one multi-statement batch

    friend bool operator==(const SchemaScript&, const SchemaScript&) = default;
};

// The order of the scripts: each may use what the earlier ones made (library uses the archive
// script's writer trigger function; catalog, always last, the columns and workspace tables of
// facts and the group items of groups; release, the hidden columns of facts and the receipts of the
// workspace).
inline constexpr std::array<std::string_view, 8> schema_script_names = {
    "archive",
    "groups",
    "library",
    "facts",
    "import",
    "runs",
    "release",
    "catalog",
};

// Every script of schema_script_names with its text, in that order.
[[nodiscard]] std::span<const SchemaScript> schema_scripts();

// The text of one script by name; none when no script of that name is compiled in.
[[nodiscard]] std::optional<std::string_view> schema_script(std::string_view name);

namespace detail {
// Made from the files under sql/ at build time.
[[nodiscard]] std::optional<std::string_view> embedded_script_text(std::string_view name);
} // namespace detail

} // namespace schema
