#pragma once

// Matchers for results: EXPECT_THAT(reply, Holds()), EXPECT_THAT(reply, FailsWith("the sentence")).
// They take any result whose failure has a text (common::Result) or a display text
// (rings::RingResult).

#include <gmock/gmock.h>

#include <string>

namespace support {

namespace detail {

template <typename Failure>
std::string failure_text(const Failure& failure) {
    if constexpr (requires { failure.display(); }) {
        return std::string(failure.display());
    } else {
        return std::string(failure.text());
    }
}

} // namespace detail

MATCHER(Holds, negation ? "fails" : "holds a value") {
    if (!arg) {
        *result_listener << "fails with \"" << detail::failure_text(arg.error()) << "\"";
        return false;
    }
    return true;
}

MATCHER_P(FailsWith,
          sentence,
          (negation ? "does not fail with \"" : "fails with \"") + std::string(sentence) + "\"") {
    if (arg) {
        *result_listener << "holds a value";
        return false;
    }
    const std::string text = detail::failure_text(arg.error());
    *result_listener << "fails with \"" << text << "\"";
    return text == sentence;
}

} // namespace support
