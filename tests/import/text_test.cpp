#include "import/text_internal.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReplaceNul, ReachesKeysAndStringsAtAnyDepth) {
    nlohmann::json value = {{std::string("k\0ey", 4), {{"inner", std::string("v\0", 2)}}},
                            {"list", {std::string("\0", 1), 1}}};
    import::detail::replace_nul(value);
    EXPECT_EQ(value,
              (nlohmann::json{{"k\xEF\xBF\xBD"
                               "ey",
                               {{"inner", "v\xEF\xBF\xBD"}}},
                              {"list", {"\xEF\xBF\xBD", 1}}}));
}

} // namespace
