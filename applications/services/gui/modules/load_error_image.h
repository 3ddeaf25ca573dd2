// The built-in picture shown where an image or animation file cannot be
// used: a 9 x 9 magenta frame with both diagonals, 1-bit indexed.
#pragma once

#include "deps/lvgl/lvgl.h"

extern const lv_image_dsc_t load_error_image;
