// Back panel conversions (see back_display_convert.h).

#include "back_display_convert.h"

#include <algorithm>
#include <cmath>

namespace {

// Packs 8-bit grey pixels two to a byte and maps a percentage or a light level to a contrast of
// 1..118, limiting the input first so that the result fits a byte.
constexpr uint8_t kContrastMin = 1;
constexpr uint8_t kContrastMax = 118;
constexpr uint8_t kSensorLevelMax = 10;

} // namespace

uint32_t back_display_get_width(void) { return kBackDisplayWidth; }
uint32_t back_display_get_height(void) { return kBackDisplayHeight; }

void buffer_l8_to_l4(const uint8_t* l8, uint8_t* l4) {
    for (size_t i = 0; i < kBackDisplayPackedBytes; i++) {
        // Grey values 0xAB (left) and 0xCD (right) pack to 0xCA.
        l4[i] = static_cast<uint8_t>((l8[2 * i + 1] & 0xF0) | (l8[2 * i] >> 4));
    }
}

uint8_t back_display_brightness_to_contrast(uint8_t brightness) {
    // The added 1 keeps 0 % from giving contrast 0; 25 % gives 2925 / 100 + 1 = 30.
    return static_cast<uint8_t>(std::min<uint32_t>(brightness, 100) * 117 / 100 + 1);
}

uint8_t back_display_sensor_level_to_contrast(uint8_t level) {
    level = std::min(level, kSensorLevelMax);
    // Each level multiplies the contrast by about 1.32: level 0 gives 7, level 5 gives 29, level
    // 10 gives 118.
    const float value = 7.1433773f * std::pow(1.3242648f, static_cast<float>(level));
    uint32_t contrast = static_cast<uint32_t>(value);
    if (contrast == 0) contrast = kContrastMin;
    return static_cast<uint8_t>(std::min<uint32_t>(contrast, kContrastMax));
}

bool back_display_brightness_is_valid(int value) {
    return (value >= 0 && value <= 100) || value == kBackDisplayBrightnessAuto;
}
