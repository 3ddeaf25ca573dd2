// Hexadecimal text to bytes.
#include "lib/toolbox/hex.h"

#include "lib/opal/core/check.h"

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    opal_check(nibble);
    if (c >= '0' && c <= '9') {
        *nibble = uint8_t(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        *nibble = uint8_t(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        *nibble = uint8_t(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

bool hex_char_to_uint8(char high, char low, uint8_t* value) {
    opal_check(value);
    uint8_t high_nibble = 0;
    uint8_t low_nibble = 0;
    if (!hex_char_to_hex_nibble(high, &high_nibble) || !hex_char_to_hex_nibble(low, &low_nibble)) {
        return false;
    }
    *value = uint8_t(high_nibble * 16 + low_nibble);
    return true;
}

bool hex_chars_to_uint8(const char* text, uint8_t* values) {
    opal_check(text);
    opal_check(values);
    bool result = false;
    while (text[0] != '\0' && text[1] != '\0') {
        result = hex_char_to_uint8(text[0], text[1], values);
        if (!result) {
            break;
        }
        text += 2;
        values++;
    }
    return result;
}
