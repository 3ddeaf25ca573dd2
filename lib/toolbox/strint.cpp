// Text to integer parsing: one 64-bit core with separate limits for negative
// and positive values, wrapped per result type.
#include "lib/toolbox/strint.h"

#include "lib/opal/core/check.h"

namespace {

bool strint_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Digit value of `c`, or 36 (above every base) for anything else.
uint8_t strint_digit(char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 10);
    return 36;
}

// `neg_limit` is the largest magnitude a negative result may have (0: no
// negative values), `pos_limit` the largest positive value.
StrintParseError strint_to_uint64_internal(const char* text, char** end, uint64_t* magnitude, bool* negative,
    uint8_t base, uint64_t neg_limit, uint64_t pos_limit) {
    opal_check(text);
    const char* p = text;
    while (strint_is_space(*p)) p++;

    bool is_negative = false;
    if (*p == '+' || *p == '-') {
        is_negative = *p == '-';
        p++;
        if (*p == '+' || *p == '-') return StrintParseSignError;
        if (is_negative && neg_limit == 0) return StrintParseSignError;
    }

    uint8_t implied_base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        implied_base = 16;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        p += 2;
        implied_base = 2;
    } else if (p[0] == '0') {
        p += 1;
        implied_base = 8;
    }
    if (base == 0) base = implied_base;

    const uint64_t limit = is_negative ? neg_limit : pos_limit;
    uint64_t result = 0;
    bool has_digits = false;
    for (;; p++) {
        const uint8_t digit = strint_digit(*p);
        if (digit >= base) break;
        if (result > limit / base) return StrintParseOverflowError;
        result *= base;
        if (result > limit - digit) return StrintParseOverflowError;
        result += digit;
        has_digits = true;
    }
    // A lone "0" was taken as the octal prefix: it is the number 0.
    if (!has_digits && implied_base != 8) return StrintParseAbsentError;

    *magnitude = result;
    *negative = is_negative;
    if (end) *end = const_cast<char*>(p);
    return StrintParseNoError;
}

} // namespace

StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* value, uint8_t base) {
    uint64_t magnitude = 0;
    bool negative = false;
    const StrintParseError error = strint_to_uint64_internal(text, end, &magnitude, &negative, base, 0, UINT32_MAX);
    if (error == StrintParseNoError && value) *value = uint32_t(magnitude);
    return error;
}

StrintParseError strint_to_int32(const char* text, char** end, int32_t* value, uint8_t base) {
    uint64_t magnitude = 0;
    bool negative = false;
    const StrintParseError error =
        strint_to_uint64_internal(text, end, &magnitude, &negative, base, uint64_t(INT32_MAX) + 1, INT32_MAX);
    if (error == StrintParseNoError && value) {
        *value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
    }
    return error;
}
