// Parsed by clang with tidy_source_location.hpp read first (the tidy_source_location entry): the
// type clang-tidy is given must say where it is called from, as the standard library's does.
#include <source_location>
#include <string_view>

namespace {

constexpr std::source_location
where_called(std::source_location where = std::source_location::current()) {
    return where;
}

constexpr std::source_location called = where_called();
static_assert(called.line() + 1 == __LINE__);
static_assert(called.column() > 0);
static_assert(std::string_view(called.file_name()).ends_with("tidy_source_location_check.cpp"));

constexpr std::string_view function_here() {
    return std::source_location::current().function_name();
}

static_assert(function_here() == "function_here");

static_assert(std::source_location().line() == 0);
static_assert(std::string_view(std::source_location().file_name()).empty());

} // namespace
