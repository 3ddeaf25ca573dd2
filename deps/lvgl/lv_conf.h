// Build-time configuration of the graphics library for this device.
//
// Every value here is fixed for the image; nothing is configured at run time
// except what the display and theme calls set.
#pragma once

// Default refresh period of every display, in milliseconds.
#define LV_DEF_REFR_PERIOD 16

// Dots per inch reported by a new display (used for default object sizes).
#define LV_DPI_DEF 130

// Most invalid areas a display keeps before it joins them into one.
#define LV_INV_BUF_SIZE 8

// Messages at this level and above reach the log callback.
#define LV_LOG_LEVEL LV_LOG_LEVEL_WARN

// Font used when no style of an object or its ancestors sets one.
#define LV_FONT_DEFAULT (&lv_font_tiny5_8)

// The OS layer's record layouts (thread, mutex, thread sync).
#define LV_OS_CUSTOM_INCLUDE "lib/lvgl_addons/osal/lv_opal.h"

// The software renderer's thread.
#define LV_DRAW_SW_THREAD_NAME "swdraw"
#define LV_DRAW_SW_THREAD_STACK_SIZE 4096
#define LV_DRAW_SW_THREAD_PRIO LV_THREAD_PRIO_HIGH
