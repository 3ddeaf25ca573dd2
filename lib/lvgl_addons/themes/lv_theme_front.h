// Theme of the front panel (72 x 16 colour LED matrix).
#pragma once

#include "deps/lvgl/lvgl.h"

// Allocates the theme of `disp` (never freed); the caller sets it on the
// display with lv_display_set_theme.
lv_theme_t* lv_theme_front_alloc(lv_display_t* disp);
