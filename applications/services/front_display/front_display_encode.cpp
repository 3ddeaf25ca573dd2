// Front panel LED driver encoding (see front_display_encode.h).

#include "front_display_encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Converts frames and register writes into the two-bit-per-clock stream of the LED drivers. A
// pixel is looked up through the index table, its channels pass through the gamma table, and
// encode_word spreads each 16-bit result over four bytes. LE bits are ORed in afterwards, because
// encoding a word overwrites its bytes. Both tables must be generated before a frame is encoded.
const uint8_t interleave_lut[16] = {
    0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15, 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

const LedDriverRegWrite led_driver_init_sequence[kLedDriverInitSteps] = {
    // data_mapping_en 3, scan_line 23: 24 scan lines.
    {LedDriverCmdWriteCfg1, 0x1730, 0x1730, 0x1730},
    // text_ghost_opt_dis 1, igain 255, i_div4n 1; blanking 31, 28, 23.
    {LedDriverCmdWriteCfg2, 0x7FFF, 0x73FF, 0x5FFF},
    // test_cfg 3, up_sel 1, pwm_add 15, reg_en 1, test_12_14 4.
    {LedDriverCmdWriteCfg3, 0x41F7, 0x41F7, 0x41F7},
    // mapping_en 1, pwm_add_en 1.
    {LedDriverCmdWriteCfg4, 0x4001, 0x4001, 0x4001},
    {LedDriverCmdEnOp, 0, 0, 0},
};

namespace {

constexpr uint8_t kSensorLevelMax = 10;
constexpr float kGamma = 0.35f;
constexpr size_t kWordBytes = 4;
constexpr size_t kPixelBytes = 12;
constexpr size_t kGroups = kFrontDisplayStreamBytes / kFrontDisplayGroupBytes;
constexpr uint8_t kPreactiveClocks = 14;

// Sets LE on the last n clocks of the 4-byte word at buf (LE of the last clock
// is bit 1 of byte 3).
void word_set_le(uint8_t* buf, uint8_t n) {
    // n must not exceed 16, or the index leaves the word. The bits fill from the end backwards: n
    // = 3 gives 0x2A in byte 3, and a fifth clock moves on to bit 1 of byte 2.
    for (uint8_t k = 0; k < n; k++) {
        const uint32_t bit = 2u * k + 1;
        buf[3 - bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
}

// Each nibble, highest first, becomes one byte with its bits in the SDI positions and LE clear:
// 0x41F7 gives 10 01 55 15 in hex.
void encode_word(uint8_t* buf, uint16_t data) {
    buf[0] = interleave_lut[(data >> 12) & 0xF];
    buf[1] = interleave_lut[(data >> 8) & 0xF];
    buf[2] = interleave_lut[(data >> 4) & 0xF];
    buf[3] = interleave_lut[data & 0xF];
}

} // namespace

uint8_t front_display_light_sensor_level_to_brightness(uint8_t level) {
    level = std::min(level, kSensorLevelMax);
    // Rises with the square of the level, in integer steps: level 5 gives 25 + 1875 / 100 = 43,
    // level 10 gives 100.
    const uint32_t value = 25 + (uint32_t{level} * level * 75) / 100;
    return static_cast<uint8_t>(std::clamp<uint32_t>(value, 25, 100));
}

uint32_t front_display_get_brightness(uint32_t brightness_override, uint8_t sensor_level) {
    if (brightness_override == kFrontDisplayBrightnessAuto)
        return front_display_light_sensor_level_to_brightness(sensor_level);
    return brightness_override;
}

bool front_display_brightness_is_valid(int value) {
    return (value >= 0 && value <= 100) || value == kFrontDisplayBrightnessAuto;
}

// Each group of three slots holds one pixel per 24-column third, rightmost third first. Sixteen
// groups share a column offset: channels 0 to 7 map to rows 15 down to 8, channels 8 to 15 to rows
// 0 to 7. Slot 0 gives x 48, y 15, index 1128; slot 50 gives x 1, y 15, index 1081.
void front_display_index_lut_generate(uint16_t* index_lut) {
    for (uint32_t t = 0; t < kFrontDisplayPixels; t++) {
        const uint32_t q = t / 3, r = t % 3;
        const uint32_t x = t / 48 + (2 - r) * 24;
        const uint32_t channel = q % 16;
        const uint32_t y = channel >= 8 ? channel - 8 : 15 - channel;
        index_lut[t] = static_cast<uint16_t>(x + kFrontDisplayWidth * y);
    }
}

void front_display_gamma_lut_generate(uint16_t* gamma_lut, uint8_t brightness) {
    const uint32_t scale = std::min<uint32_t>(brightness, 100) * 65535 / 100;
    for (int i = 0; i < 256; i++) {
        // The exponent is 1 / 0.35, about 2.86, which darkens mid greys: at full brightness 128
        // gives about 9150 of 65535. Truncation turns greys 1 to 5 into 0 even then.
        const float v = static_cast<float>(scale) * std::pow(static_cast<float>(i) / 255.0f, 1.0f / kGamma);
        gamma_lut[i] = static_cast<uint16_t>(v);
    }
}

void led_driver_encode_cmd_16(uint8_t* buf, uint8_t n, uint16_t data) {
    encode_word(buf, data);
    word_set_le(buf, std::min<uint8_t>(n, 16));
}

void led_driver_encode_pixel(uint8_t* out, const uint8_t* bgr, const uint16_t* gamma_lut) {
    if ((bgr[0] | bgr[1] | bgr[2]) == 0) {
        std::memset(out, 0, kPixelBytes);
        return;
    }
    for (int c = 0; c < 3; c++) encode_word(out + c * kWordBytes, gamma_lut[bgr[c]]);
}

void led_driver_encode_buffer(
    uint8_t* out, const uint8_t* frame, const uint16_t* index_lut, const uint16_t* gamma_lut) {
    for (size_t g = 0; g < kGroups; g++) {
        uint8_t* group = out + g * kFrontDisplayGroupBytes;
        for (size_t k = 0; k < 3; k++) {
            led_driver_encode_pixel(group + k * kPixelBytes, frame + 3 * size_t{index_lut[3 * g + k]}, gamma_lut);
        }
        // Set after the three pixels, since encoding them rewrites this byte.
        group[kFrontDisplayGroupBytes - 1] |= 0x02; // DataLatch: LE on the group's last clock
    }
}

void led_driver_encode_empty_buffer(uint8_t* out) {
    std::memset(out, 0, kFrontDisplayStreamBytes);
    // Blank data still needs the latch in each group; a stream of zeros alone would carry no
    // command.
    for (size_t g = 0; g < kGroups; g++) out[g * kFrontDisplayGroupBytes + kFrontDisplayGroupBytes - 1] = 0x02;
}

void led_driver_encode_reg_message(
    uint8_t* out, LedDriverCommand command, uint16_t val0, uint16_t val1, uint16_t val2) {
    std::memset(out, 0, kLedDriverRegMessageBytes);
    led_driver_encode_cmd_16(out, kPreactiveClocks, 0);
    const uint16_t words[3] = {val2, val1, val0};
    for (int chip = 0; chip < 3; chip++) {
        for (int w = 0; w < 3; w++) encode_word(out + kWordBytes * (1 + chip * 3 + w), words[w]);
    }
    // The command's LE span covers the last `command` clocks of the last
    // chip's 48: val0 takes up to 16 of them, val1 the next 16, val2 the rest.
    const uint32_t c = command;
    uint8_t* last = out + kWordBytes * 7;
    // WriteCfg4, value 10, marks four clocks in each of the last two bytes and two in the byte
    // before. The named commands end at 15 and so stay within val0's word; a value above 48 would
    // not fit the three words.
    word_set_le(last + 2 * kWordBytes, static_cast<uint8_t>(std::min<uint32_t>(c, 16)));
    if (c > 16) word_set_le(last + kWordBytes, static_cast<uint8_t>(std::min<uint32_t>(c, 32) - 16));
    if (c > 32) word_set_le(last, static_cast<uint8_t>(c - 32));
}
