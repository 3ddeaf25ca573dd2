// Text to integer parsing, checked against strtoul where the two agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "lib/toolbox/strint.h"

namespace {

// Tests text to integer parsing for unsigned and signed 32-bit results. Rows of this type give a
// text, a base and the expected outcome; base 0 lets the prefix choose the base. Outputs are
// preset to marker values, which must survive any error, so value and end pointer count only on
// success. Smaller tests cover null outputs and the signed limits, and random numbers are compared
// with strtoul.
struct StrintCase {
    const char* text;
    uint8_t base;
    StrintParseError error;
    uint32_t value;  // when no error
    size_t consumed; // characters before the end pointer, when no error
    const char* note;
};

TEST(StrintParse, Uint32Cases) {
    const StrintCase cases[] = {
        {"0x1F", 0, StrintParseNoError, 31, 4, "hex prefix"},
        {"0X1f", 0, StrintParseNoError, 31, 4, "upper-case prefix, lower-case digit"},
        {"0b101", 0, StrintParseNoError, 5, 5, "binary prefix"},
        {"017", 0, StrintParseNoError, 15, 3, "octal prefix"},
        {"0", 0, StrintParseNoError, 0, 1, "a lone zero"},
        {"", 0, StrintParseAbsentError, 0, 0, "empty"},
        {"   ", 0, StrintParseAbsentError, 0, 0, "white space only"},
        {"-1", 0, StrintParseSignError, 0, 0, "negative for unsigned"},
        {"+-1", 0, StrintParseSignError, 0, 0, "two signs"},
        {"++1", 0, StrintParseSignError, 0, 0, "two signs"},
        {"4294967296", 0, StrintParseOverflowError, 0, 0, "one above the limit"},
        {"4294967295", 0, StrintParseNoError, 4294967295u, 10, "the limit"},
        {"99999999999999999999999", 10, StrintParseOverflowError, 0, 0, "far above the limit"},
        {"0xFFFFFFFF", 0, StrintParseNoError, 0xFFFFFFFFu, 10, "hex limit"},
        {"0x100000000", 0, StrintParseOverflowError, 0, 0, "hex above the limit"},
        {"0x12", 10, StrintParseNoError, 12, 4, "prefix skipped, asked base kept"},
        {"12abc", 10, StrintParseNoError, 12, 2, "stops at the first non-digit"},
        {" \t\n\v\f\r+42", 10, StrintParseNoError, 42, 9, "white space and plus sign"},
        {"0x", 0, StrintParseAbsentError, 0, 0, "prefix without digits"},
        {"zz", 36, StrintParseNoError, 35 * 36 + 35, 2, "base 36"},
        {"19", 8, StrintParseNoError, 1, 1, "9 is no octal digit"},
    };
    for (const auto& c : cases) {
        uint32_t value = 0xDEADBEEF;
        // A marker address that is neither null nor inside the text. It is only compared, never
        // dereferenced.
        char* end = reinterpret_cast<char*>(1);
        const StrintParseError error = strint_to_uint32(c.text, &end, &value, c.base);
        EXPECT_EQ(error, c.error) << '"' << c.text << "\": " << c.note;
        if (c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << '"' << c.text << "\": " << c.note;
            // Compares addresses, not text. The count includes all that was skipped before the
            // digits: six white-space characters, the plus sign and "42" make 9.
            EXPECT_EQ(end, c.text + c.consumed) << '"' << c.text << "\": " << c.note;
        } else {
            EXPECT_EQ(value, 0xDEADBEEFu) << '"' << c.text << "\": nothing stored on error";
            EXPECT_EQ(end, reinterpret_cast<char*>(1)) << '"' << c.text << "\": nothing stored on error";
        }
    }
}

TEST(StrintParse, OutputsAreOptional) { EXPECT_EQ(strint_to_uint32("77", nullptr, nullptr, 10), StrintParseNoError); }

// The signed range is uneven: 2147483648 overflows, yet the same digits after a minus sign are
// INT32_MIN. Base 0 lets "-0x10" show that a prefix may follow the sign.
TEST(StrintParse, Int32LimitsAndSign) {
    struct {
        const char* text;
        StrintParseError error;
        int32_t value;
    } cases[] = {
        {"-2147483648", StrintParseNoError, INT32_MIN},
        {"-2147483649", StrintParseOverflowError, 0},
        {"2147483647", StrintParseNoError, INT32_MAX},
        {"2147483648", StrintParseOverflowError, 0},
        {"-0x10", StrintParseNoError, -16},
        {"--5", StrintParseSignError, 0},
    };
    for (const auto& c : cases) {
        int32_t value = 12345;
        EXPECT_EQ(strint_to_int32(c.text, nullptr, &value, 0), c.error) << c.text;
        // On an error the preset 12345 must still be there, so the 0 in the table's error rows is
        // not used.
        EXPECT_EQ(value, c.error == StrintParseNoError ? c.value : 12345) << c.text;
    }
}

// Where the two parsers agree by definition (plain decimal and hex digits
// without prefix), the C library is an independent reference.
TEST(StrintParse, AgreesWithStrtoulOnRandomNumbers) {
    std::mt19937 rng(42);
    for (int i = 0; i < 2000; i++) {
        // The generator yields 32-bit values, so each number fits and overflow cannot occur in
        // this test.
        const uint32_t n = rng();
        for (int base : {10, 16}) {
            // The longest text is ten decimal digits plus the terminator, 11 characters.
            char text[16];
            snprintf(text, sizeof text, base == 10 ? "%u" : "%x", n);
            // Neither format pads with zeros, so this skips only the number 0 itself.
            if (text[0] == '0') continue; // a leading zero is a prefix here
            uint32_t value = 0;
            // The base is given outright because hex text such as "12" has no prefix to tell it
            // from decimal.
            ASSERT_EQ(strint_to_uint32(text, nullptr, &value, uint8_t(base)), StrintParseNoError) << text;
            EXPECT_EQ(value, strtoul(text, nullptr, base)) << text;
        }
    }
}

} // namespace
