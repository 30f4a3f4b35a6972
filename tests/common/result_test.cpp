/*
 * Checks that a Result hands a failure up through its callers with the text unchanged, using small
 * digit parsers as the chain.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

namespace {

common::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') {
        return common::fail("'{}' is not a digit.", c);
    }
    return c - '0';
}

common::Result<int> sum_digits(char a, char b) {
    // On failure the macro returns from sum_digits at once, so the second digit is not parsed.
    TC_ASSIGN_OR_RETURN(int first, parse_digit(a));
    TC_ASSIGN_OR_RETURN(int second, parse_digit(b));
    return first + second;
}

common::Result<void> check_digit(char c) {
    // Keeps the failure and drops the digit, which lets a Result<void> function call one that
    // returns int.
    TC_TRY(parse_digit(c));
    return common::ok();
}

TEST(Result, PropagatesTheFirstFailureUnchanged) {
    EXPECT_EQ(*sum_digits('3', '4'), 7);
    auto bad = sum_digits('3', 'x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.failure_text(), "'x' is not a digit.");
    EXPECT_TRUE(check_digit('1'));
    EXPECT_EQ(check_digit('y').failure_text(), "'y' is not a digit.");
}

TEST(Result, WithinNamesTheStep) {
    // within puts the step in front of the cause, joined by a colon and a space.
    common::Failure cause("No such file or directory");
    EXPECT_EQ(cause.within("reading /x/library.json").text(),
              "reading /x/library.json: No such file or directory");
}

} // namespace
