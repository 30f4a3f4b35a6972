#include "import/text_internal.hpp"

#include <gtest/gtest.h>

namespace {

using import::detail::lossy_utf8;

TEST(LossyUtf8, ReplacesEachInvalidSubpartAndEveryNul) {
    const struct {
        std::string_view bytes;
        std::string_view text;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xE6\xB5\xB7", "\xE6\xB5\xB7"},
        {"\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},
        {std::string_view("a\0b", 3), "a\xEF\xBF\xBD" "b"},
        {"\xFF" "A", "\xEF\xBF\xBD" "A"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xE6\xB5", "\xEF\xBF\xBD"},                           // cut short at the end
        {"\xE6\xB5" "x", "\xEF\xBF\xBD" "x"},                   // cut short in the middle
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        EXPECT_EQ(lossy_utf8(c.bytes), c.text);
    }
}

TEST(ReplaceNul, ReachesKeysAndStringsAtAnyDepth) {
    nlohmann::json value = {{std::string("k\0ey", 4), {{"inner", std::string("v\0", 2)}}},
                            {"list", {std::string("\0", 1), 1}}};
    import::detail::replace_nul(value);
    EXPECT_EQ(value, (nlohmann::json{{"k\xEF\xBF\xBD" "ey", {{"inner", "v\xEF\xBF\xBD"}}},
                                     {"list", {"\xEF\xBF\xBD", 1}}}));
}

} // namespace
