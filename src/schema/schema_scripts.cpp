#include "schema/schema_scripts.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace schema {

std::span<const SchemaScript> schema_scripts() {
    static const std::vector<SchemaScript> scripts = [] {
        std::vector<SchemaScript> list;
        for (std::string_view name : schema_script_names) {
            auto text = detail::embedded_script_text(name);
            if (!text) {
                // The build embeds every file under sql/; a listed name without its file is a
                // build fault that must not reach a library database half-applied.
                std::fprintf(stderr,
                             "schema scripts: %.*s.sql is not compiled in\n",
                             static_cast<int>(name.size()),
                             name.data());
                std::abort();
            }
            list.push_back(SchemaScript{.name = name, .text = *text});
        }
        return list;
    }();
    return scripts;
}

std::optional<std::string_view> schema_script(std::string_view name) {
    return detail::embedded_script_text(name);
}

} // namespace schema
