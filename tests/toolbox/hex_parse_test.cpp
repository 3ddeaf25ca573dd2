// Hexadecimal text to bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "lib/toolbox/hex.h"

namespace {

// Tests hexadecimal conversion at three levels: one character to a nibble, two characters to a
// byte, and a whole text to a byte array. Each output is preset to a marker value, so the tests
// see what was written as well as what was returned. A rejected nibble or byte must leave its
// output alone, while a text that fails midway keeps the bytes converted before the bad pair.
TEST(HexParse, NibbleAcceptsDigitsAndBothLetterCases) {
    const char* accepted = "0123456789abcdefABCDEF";
    const uint8_t values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < strlen(accepted); i++) {
        uint8_t nibble = 0xEE;
        EXPECT_TRUE(hex_char_to_hex_nibble(accepted[i], &nibble)) << accepted[i];
        EXPECT_EQ(nibble, values[i]) << accepted[i];
    }
    // '/' and ':' border the digits in ASCII, '@' and '`' come just before 'A' and 'a', and 'G'
    // and 'g' just after 'F' and 'f', so a range check off by one shows up here.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', 'x'}) {
        uint8_t nibble = 0xEE;
        EXPECT_FALSE(hex_char_to_hex_nibble(c, &nibble)) << int(c);
        EXPECT_EQ(nibble, 0xEE) << "nothing written for " << int(c);
    }
}

TEST(HexParse, ByteFromTwoCharacters) {
    uint8_t value = 0;
    EXPECT_TRUE(hex_char_to_uint8('F', '0', &value));
    EXPECT_EQ(value, 0xF0);
    value = 0x55;
    // The first character is valid, so this proves that no half-built byte is stored.
    EXPECT_FALSE(hex_char_to_uint8('0', 'z', &value));
    EXPECT_EQ(value, 0x55);
}

struct HexCharsCase {
    const char* text;
    bool result;
    std::vector<uint8_t> bytes; // bytes written, in order
};

TEST(HexParse, TextToBytes) {
    const HexCharsCase cases[] = {
        {"0aFf", true, {0x0A, 0xFF}},
        {"0g", false, {}},
        {"abc", true, {0xAB}}, // the trailing single character is ignored
        {"", false, {}},
        {"a", false, {}},          // no complete pair: nothing converted
        {"12zz34", false, {0x12}}, // stops at the bad pair
        {"DEADBEEF", true, {0xDE, 0xAD, 0xBE, 0xEF}},
    };
    for (const auto& c : cases) {
        // Must stay longer than the longest expected result, as the check after the loop reads one
        // element past the converted bytes: out[4] for "DEADBEEF".
        std::array<uint8_t, 8> out;
        out.fill(0xEE);
        EXPECT_EQ(hex_chars_to_uint8(c.text, out.data()), c.result) << c.text;
        for (size_t i = 0; i < c.bytes.size(); i++) EXPECT_EQ(out[i], c.bytes[i]) << c.text << " byte " << i;
        EXPECT_EQ(out[c.bytes.size()], 0xEE) << c.text << ": no byte beyond the converted pairs";
    }
}

} // namespace
