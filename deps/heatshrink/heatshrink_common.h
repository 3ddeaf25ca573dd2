#pragma once
// Heatshrink: LZSS compression for small devices, our own implementation of
// the published bitstream.
//
// The stream is a sequence of MSB-first bit fields, with no header:
//   1, then 8 bits                     a literal byte
//   0, then W bits, then L bits        a back reference: copy (count + 1) bytes
//                                      starting (index + 1) bytes back
// where W is the window size and L the lookahead size, both as powers of two.
// The last byte is padded with zero bits. The window starts out zero-filled,
// so a reference that reaches back before the start of the stream yields
// zeros.

#include <cstdint>

inline constexpr uint8_t HEATSHRINK_MIN_WINDOW_BITS = 4;
inline constexpr uint8_t HEATSHRINK_MAX_WINDOW_BITS = 15;
inline constexpr uint8_t HEATSHRINK_MIN_LOOKAHEAD_BITS = 3;

// True when the window and lookahead sizes form a valid stream configuration:
// window 4 to 15, lookahead at least 3 and below the window.
inline constexpr bool heatshrink_params_valid(uint8_t window_sz2, uint8_t lookahead_sz2) {
    return window_sz2 >= HEATSHRINK_MIN_WINDOW_BITS && window_sz2 <= HEATSHRINK_MAX_WINDOW_BITS &&
           lookahead_sz2 >= HEATSHRINK_MIN_LOOKAHEAD_BITS && lookahead_sz2 < window_sz2;
}
