// Hexadecimal text to bytes. A nibble character is 0-9, A-F or a-f.
// Stateless; safe from any thread. A null destination or text is a failed check.
#pragma once

#include <cstdint>

// Converts one hex character. false (and nothing written) for any other character.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);

// high x 16 + low. false (and nothing written) when either is not a hex character.
bool hex_char_to_uint8(char high, char low, uint8_t* value);

// Converts consecutive character pairs into consecutive bytes until a
// terminator in either position of a pair. Answers the result of the last pair
// converted: false for an empty text, false at once on a bad character (bytes
// before it are written); a trailing single character is ignored.
// The caller sizes `values` for strlen(text) / 2 bytes.
bool hex_chars_to_uint8(const char* text, uint8_t* values);
