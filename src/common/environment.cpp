/*
 * Splits each entry of the process environment at its first equals sign into a map, once, and
 * answers lookups and filtered copies from that map.
 */
#include "common/environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace common {

Environment::Environment(Variables variables)
    : variables_(std::move(variables)) {}

Environment Environment::capture_at_start() {
    static const Environment captured = [] {
        Variables variables;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            // The first equals sign ends the name, so "A=b=c" gives the name "A" and the value
            // "b=c". An entry with no equals sign or an empty name is skipped.
            const std::size_t equals = text.find('=');
            if (equals == std::string_view::npos || equals == 0) {
                continue;
            }
            variables.emplace(std::string(text.substr(0, equals)),
                              std::string(text.substr(equals + 1)));
        }
        // The walk goes over the copy, not over environ, because unsetenv may shift the entries of
        // environ under a loop that is reading them.
        for (const auto& [name, value] : variables) {
            if (is_database_variable(name)) {
                ::unsetenv(name.c_str());
            }
        }
        return Environment(std::move(variables));
    }();
    return captured;
}

std::optional<std::string> Environment::get(std::string_view name) const {
    const auto found = variables_.find(name);
    if (found == variables_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool Environment::is_database_variable(std::string_view name) {
    return name.starts_with("PG") || name == "ART_DATABASE_URL";
}

Environment::Variables Environment::without_database_variables() const {
    Variables kept;
    for (const auto& [name, value] : variables_) {
        if (!is_database_variable(name)) {
            kept.emplace(name, value);
        }
    }
    return kept;
}

} // namespace common
