// The load-error picture.

#include "applications/services/gui/modules/load_error_image.h"

namespace {

// Palette (blue, green, red, alpha: 0 transparent, 1 magenta), then nine rows
// of two bytes, leftmost pixel in the most significant bit.
// clang-format off
constexpr uint8_t kLoadErrorData[] = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, // palette
    0xFF, 0x80,
    0x80, 0x80,
    0xA2, 0x80,
    0x94, 0x80,
    0x88, 0x80,
    0x94, 0x80,
    0xA2, 0x80,
    0x80, 0x80,
    0xFF, 0x80,
};
// clang-format on

} // namespace

const lv_image_dsc_t load_error_image = {
    .header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 9, 9, 2, 0},
    .data_size = sizeof(kLoadErrorData),
    .data = kLoadErrorData,
    .reserved = nullptr,
};
