// LED driver encoding of the front panel (72 x 16 RGB, three cascaded LED
// driver chips with 24 scan lines each).
//
// The bus carries two bits per DCLK: in each byte bits 7, 5, 3, 1 are LE and
// bits 6, 4, 2, 0 are SDI, most significant pair first. A 16-bit word takes
// four bytes; the chips decode a command from the number of clocks LE is high
// at the end of a word. Pure functions over caller-owned tables; the encoded
// buffer must not be rewritten while a transfer reads it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kFrontDisplayWidth = 72;
constexpr uint32_t kFrontDisplayHeight = 16;
constexpr size_t kFrontDisplayPixels = kFrontDisplayWidth * kFrontDisplayHeight; // 1152
constexpr size_t kFrontDisplayFrameBytes = kFrontDisplayPixels * 3;              // 3456, B G R
constexpr size_t kFrontDisplayStreamBytes = 13824;                               // 384 latch groups of 36 bytes
constexpr size_t kFrontDisplayGroupBytes = 36;
constexpr size_t kLedDriverRegMessageBytes = 40;
constexpr int32_t kFrontDisplayBrightnessAuto = 255;

typedef enum : uint8_t {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

// One row of the register initialisation: the command and the words for the
// red, green and blue chain positions (val0, val1, val2).
typedef struct {
    LedDriverCommand command;
    uint16_t val0, val1, val2;
} LedDriverRegWrite;

constexpr size_t kLedDriverInitSteps = 5;
extern const LedDriverRegWrite led_driver_init_sequence[kLedDriverInitSteps];
extern const uint8_t interleave_lut[16];

// Brightness in percent from the light level (0..10, higher counts as 10).
uint8_t front_display_light_sensor_level_to_brightness(uint8_t level);
// The override unless it is 255 (automatic), else the light level mapping.
uint32_t front_display_get_brightness(uint32_t brightness_override, uint8_t sensor_level);
// The "brightness" setting as stored: 0..100 percent or 255 for automatic.
bool front_display_brightness_is_valid(int value);

// index_lut: 1152 entries, transmission slot to pixel index x + 72 y.
void front_display_index_lut_generate(uint16_t* index_lut);
// gamma_lut: 256 entries, gamma 0.35 scaled by brightness (0..100).
void front_display_gamma_lut_generate(uint16_t* gamma_lut, uint8_t brightness);

// Four bytes carrying `data`, with LE on its last n clocks (n <= 16).
void led_driver_encode_cmd_16(uint8_t* buf, uint8_t n, uint16_t data);
// Twelve bytes for one pixel (B, G, R channel bytes in), all zero for black.
void led_driver_encode_pixel(uint8_t* out, const uint8_t* bgr, const uint16_t* gamma_lut);
// A whole frame (3456 bytes) into the 13824-byte stream.
void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const uint16_t* index_lut, const uint16_t* gamma_lut);
void led_driver_encode_empty_buffer(uint8_t* out);
// The 40-byte register message: Preactive, then val2 val1 val0 for each of
// the three chips, LE on the last `command` clocks of the last chip's group.
void led_driver_encode_reg_message(uint8_t* out, LedDriverCommand command, uint16_t val0, uint16_t val1, uint16_t val2);
