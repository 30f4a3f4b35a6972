#pragma once

// The process environment, read once at start. Worker threads read this copy and never call getenv.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace common {

class Environment {
public:
    using Variables = std::map<std::string, std::string, std::less<>>;

    // Reads the environment of the process, then removes every variable whose name starts with "PG"
    // and ART_DATABASE_URL from it, so that libpq never follows them; the copy still holds them, so
    // the program can tell that they were set. The first call captures; later calls give the same
    // copy. Call it from main before any other thread starts: it changes the process environment.
    static Environment capture_at_start();

    // An environment made from given variables, for tests and for child processes.
    explicit Environment(Variables variables);

    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;

    [[nodiscard]] const Variables& variables() const { return variables_; }

    // Whether libpq or the program would take `name` as a database setting: "PG..." or
    // ART_DATABASE_URL.
    [[nodiscard]] static bool is_database_variable(std::string_view name);

    // This environment without the database variables: what PostgreSQL programs are started with.
    [[nodiscard]] Variables without_database_variables() const;

private:
    Variables variables_;
};

} // namespace common
