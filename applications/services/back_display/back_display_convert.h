// Back panel picture and brightness conversions: L8 frames to the
// controller's 4-bit format, brightness and light level to contrast.
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kBackDisplayWidth = 160;
constexpr uint32_t kBackDisplayHeight = 80;
constexpr size_t kBackDisplayL8Bytes = kBackDisplayWidth * kBackDisplayHeight; // 12800
constexpr size_t kBackDisplayPackedBytes = kBackDisplayL8Bytes / 2;            // 6400
constexpr int32_t kBackDisplayBrightnessAuto = 255;

uint32_t back_display_get_width(void);
uint32_t back_display_get_height(void);

// Each output byte holds a pixel pair: left pixel in the low nibble, right in
// the high nibble, each the upper four bits of its grey value.
void buffer_l8_to_l4(const uint8_t* l8, uint8_t* l4);

// 1 at 0 %, 59 at 50 %, 118 at 100 % and above.
uint8_t back_display_brightness_to_contrast(uint8_t brightness);
// Light levels 0..10 (higher ones count as 10) to contrast 7..118.
uint8_t back_display_sensor_level_to_contrast(uint8_t level);

// The "brightness" setting as stored: 0..100 percent or 255 for automatic.
bool back_display_brightness_is_valid(int value);
