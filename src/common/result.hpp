#pragma once

// Errors as values. A Failure holds one finished English sentence ("The library folder is
// missing.") or, for technical failures, "step: cause" ("reading /x/library.json: No such file or
// directory").

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <string>
#include <utility>

namespace common {

class Failure {
public:
    explicit Failure(std::string text)
        : text_(std::move(text)) {}

    [[nodiscard]] const std::string& text() const& { return text_; }

    [[nodiscard]] std::string text() && { return std::move(text_); }

    // Prefixes the step that failed: Failure("No such file").within("reading x") is
    // "reading x: No such file".
    [[nodiscard]] Failure within(std::string_view step) const {
        return Failure(fmt::format("{}: {}", step, text_));
    }

    friend bool operator==(const Failure&, const Failure&) = default;

private:
    std::string text_;
};

template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Failure> {
public:
    using tl::expected<T, Failure>::expected;

    Result(tl::expected<T, Failure> base)
        : tl::expected<T, Failure>(std::move(base)) {}

    // The failure's sentence; only meaningful when the result holds a failure.
    [[nodiscard]] const std::string& failure_text() const { return this->error().text(); }
};

[[nodiscard]] inline tl::unexpected<Failure> fail(std::string text) {
    return tl::unexpected<Failure>(Failure(std::move(text)));
}

template <typename... Args>
[[nodiscard]] tl::unexpected<Failure> fail(fmt::format_string<Args...> format, Args&&... args) {
    return tl::unexpected<Failure>(Failure(fmt::format(format, std::forward<Args>(args)...)));
}

[[nodiscard]] inline tl::unexpected<Failure> fail(Failure failure) {
    return tl::unexpected<Failure>(std::move(failure));
}

// The success value of a Result<void>.
[[nodiscard]] inline Result<void> ok() {
    return {};
}

} // namespace common

#define TC_DETAIL_CONCAT_INNER(a, b) a##b
#define TC_DETAIL_CONCAT(a, b) TC_DETAIL_CONCAT_INNER(a, b)

// Returns the failure of `expr` from the enclosing function, whose result type must accept that
// failure (a Result of any type for a Failure, a RingResult for a RingError).
#define TC_TRY(expr)                                                                               \
    do {                                                                                           \
        auto&& tc_try_result_ = (expr);                                                            \
        if (!tc_try_result_) {                                                                     \
            return ::tl::make_unexpected(std::move(tc_try_result_).error());                       \
        }                                                                                          \
    } while (false)

// Declares or assigns `lhs` from the value of `expr`, or returns its failure.
#define TC_ASSIGN_OR_RETURN(lhs, expr)                                                             \
    TC_DETAIL_ASSIGN_OR_RETURN(TC_DETAIL_CONCAT(tc_assign_result_, __LINE__), lhs, expr)
#define TC_DETAIL_ASSIGN_OR_RETURN(tmp, lhs, expr)                                                 \
    auto tmp = (expr);                                                                             \
    if (!tmp) {                                                                                    \
        return ::tl::make_unexpected(std::move(tmp).error());                                      \
    }                                                                                              \
    lhs = std::move(*tmp)
