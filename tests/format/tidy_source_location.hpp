// Read before every file that clang-tidy checks (check_tidy.sh adds it with -include), never by the
// compiler. GCC's standard library declares std::source_location only when the compiler has
// __builtin_source_location, which clang 14 lacks, so a file that names the type does not parse
// under clang-tidy. This gives clang the type, built on the builtins clang has (file, function,
// line, column); the build itself keeps the library's own. current() is constexpr rather than
// consteval: clang 14 refuses a consteval call as a default argument, which is how the type is
// used.
#pragma once
#pragma clang system_header

#include <source_location>

#if defined(__clang__) && !defined(__cpp_lib_source_location) &&                                   \
    !__has_builtin(__builtin_source_location)
namespace std {
struct source_location {
    static constexpr source_location
    current(const char* file = __builtin_FILE(),
            const char* function = __builtin_FUNCTION(),
            __UINT_LEAST32_TYPE__ line = __builtin_LINE(),
            __UINT_LEAST32_TYPE__ column = __builtin_COLUMN()) noexcept {
        source_location where;
        where.file_ = file;
        where.function_ = function;
        where.line_ = line;
        where.column_ = column;
        return where;
    }

    constexpr source_location() noexcept = default;

    [[nodiscard]] constexpr __UINT_LEAST32_TYPE__ line() const noexcept { return line_; }

    [[nodiscard]] constexpr __UINT_LEAST32_TYPE__ column() const noexcept { return column_; }

    [[nodiscard]] constexpr const char* file_name() const noexcept { return file_; }

    [[nodiscard]] constexpr const char* function_name() const noexcept { return function_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    __UINT_LEAST32_TYPE__ line_ = 0;
    __UINT_LEAST32_TYPE__ column_ = 0;
};
} // namespace std
#endif
