/*
 * Checks that random_wire_text returns strings of the requested length with bytes in 1..127, that
 * 500 draws are all distinct, and that the draws spread over most of that range.
 */
#include "support/random.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(RandomWireText, BytesStayWithinOneTo127AndDiffer) {
    std::set<unsigned char> seen;
    std::set<std::string> texts;
    for (int i = 0; i < 500; ++i) {
        auto text = zyl::random_wire_text(18);
        ASSERT_EQ(text.size(), 18u);
        for (unsigned char c : text) {
            ASSERT_GE(c, 1);
            ASSERT_LE(c, 127);
            seen.insert(c);
        }
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 500u);
    EXPECT_GT(seen.size(), 120u);  // 9000 draws cover nearly every value
}

}  // namespace
