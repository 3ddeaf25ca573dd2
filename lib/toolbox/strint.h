// Text to integer parsing with explicit errors (no errno, no locale).
//
// Accepted: leading white space, one optional sign, an optional prefix
// ("0x"/"0X" base 16, "0b"/"0B" base 2, "0" base 8), then digits 0-9, A-Z,
// a-z. The prefix is skipped whatever base is asked for; base 0 uses the base
// the prefix implies (10 without a prefix). On any error nothing is stored.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,     // two signs, or "-" for an unsigned result
    StrintParseAbsentError = 2,   // no digits
    StrintParseOverflowError = 3, // the value does not fit the result type
} StrintParseError;

// `end` (when given) receives the first character not consumed; `value`
// (when given) the parsed number. A null `text` is a failed check.
StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* value, uint8_t base);
StrintParseError strint_to_int32(const char* text, char** end, int32_t* value, uint8_t base);
