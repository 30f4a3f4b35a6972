/*
 * Checks that quoting a text for a message escapes control, invisible and private-use characters
 * but keeps ordinary accented and CJK letters.
 */
#include "library/text_internal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QuotedForm, EscapesWhatCouldHideOrBreakAMessage) {
    struct Case {
        std::string text;
        std::string quoted;
    };

    // The length 7 keeps the text after the embedded null byte. The invalid byte ff comes out as
    // the replacement character U+FFFD, written as three bytes.
    const Case cases[] = {
        {"Packed", R"("Packed")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\x", R"("C:\\x")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"it's", R"("it's")"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
        {"no\xc2\xa0"
         "break",
         R"("no\u{a0}break")"},
        {"zero\xe2\x80\x8bwidth", R"("zero\u{200b}width")"},
        {"line\xe2\x80\xa8sep", R"("line\u{2028}sep")"},
        {"private\xee\x80\x80", R"("private\u{e000}")"},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(library::detail::quoted(c.text), c.quoted);
    }
}

} // namespace
