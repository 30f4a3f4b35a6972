# Writes a C++ source holding the text of each schema script as a raw string literal, so the
# programs carry their scripts and nothing is read from disk at run time.
#
# Run as: cmake -DOUTPUT=<file.cpp> -DSCRIPTS=<a.sql;b.sql;...> -P embed_sql.cmake
set(delimiter "tc_sql")
set(body "")
foreach(script IN LISTS SCRIPTS)
    get_filename_component(name ${script} NAME_WE)
    file(READ ${script} text)
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${script} holds the raw-string delimiter )${delimiter}\"")
    endif()
    string(APPEND body "        {\"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated from the files in sql/ by cmake/embed_sql.cmake; edit the .sql files instead.
#include \"schema/schema_scripts.hpp\"

#include <array>
#include <utility>

namespace schema::detail {

std::optional<std::string_view> embedded_script_text(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> scripts[] = {
${body}    };
    for (const auto& [script_name, text] : scripts) {
        if (script_name == name) {
            return text;
        }
    }
    return std::nullopt;
}

} // namespace schema::detail
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
