// The device's graphics library: objects with classes and events, styles with
// cascade and inheritance, flex layout, labels, images, bars, canvases,
// timers, displays rendered in software into full-frame buffers, the
// file-system driver interface, the OS interface and the log callback.
//
// The interface follows the LVGL 9 names and types for the subset this
// system uses; the implementation is our own and small.
//
// Rule for callers: every call is made either from the thread running
// lv_timer_handler (inside its callbacks) or between lv_lock and lv_unlock.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lv_conf.h"
#include LV_OS_CUSTOM_INCLUDE

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------

typedef enum : uint8_t {
    LV_RESULT_INVALID = 0, // the object was deleted, or the operation failed
    LV_RESULT_OK = 1,
} lv_result_t;

typedef struct {
    int32_t x;
    int32_t y;
} lv_point_t;

// Inclusive corners: a 1 x 1 area has x1 == x2 and y1 == y2.
typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} lv_area_t;

static inline int32_t lv_area_get_width(const lv_area_t* a) { return a->x2 - a->x1 + 1; }
static inline int32_t lv_area_get_height(const lv_area_t* a) { return a->y2 - a->y1 + 1; }

typedef uint8_t lv_opa_t;
enum : uint8_t {
    LV_OPA_TRANSP = 0,
    LV_OPA_0 = 0,
    LV_OPA_10 = 25,
    LV_OPA_20 = 51,
    LV_OPA_30 = 76,
    LV_OPA_40 = 102,
    LV_OPA_50 = 127,
    LV_OPA_60 = 153,
    LV_OPA_70 = 178,
    LV_OPA_80 = 204,
    LV_OPA_90 = 229,
    LV_OPA_100 = 255,
    LV_OPA_COVER = 255,
};

// A colour as the RGB888 frame stores it: blue, green, red.
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} lv_color_t;

// A colour with alpha as ARGB8888 pixels and palettes store it.
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
} lv_color32_t;

constexpr lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) { return lv_color_t{b, g, r}; }
constexpr lv_color_t lv_color_hex(uint32_t rgb) {
    return lv_color_t{uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16)};
}
constexpr lv_color_t lv_color_white() { return lv_color_hex(0xFFFFFF); }
constexpr lv_color_t lv_color_black() { return lv_color_hex(0x000000); }
constexpr lv_color32_t lv_color32_make(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return lv_color32_t{b, g, r, a}; }
constexpr bool lv_color_eq(lv_color_t a, lv_color_t b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
// Grey level of a colour (the L8 value it renders as); exact for greys.
uint8_t lv_color_luminance(lv_color_t c);
uint32_t lv_color_to_u32(lv_color_t c); // 0xFFRRGGBB

// Coordinates: plain pixels, or "special" values with bit 29 set that stand
// for a percentage of the parent's content size or for size-to-content.
#define LV_COORD_TYPE_SHIFT 29
#define LV_COORD_TYPE_MASK (3 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_TYPE_SPEC (1 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_MAX ((1 << LV_COORD_TYPE_SHIFT) - 1)
#define LV_COORD_MIN (-LV_COORD_MAX)
#define LV_COORD_IS_SPEC(x) ((((x)&LV_COORD_TYPE_MASK) == LV_COORD_TYPE_SPEC))
#define LV_COORD_SET_SPEC(x) ((x) | LV_COORD_TYPE_SPEC)
#define LV_COORD_PLAIN(x) ((x) & ~LV_COORD_TYPE_MASK)
#define LV_PCT_POS_MAX 1000
#define LV_SIZE_CONTENT LV_COORD_SET_SPEC(2001)
#define LV_COORD_IS_PCT(x) (LV_COORD_IS_SPEC(x) && LV_COORD_PLAIN(x) <= 2000)
#define LV_COORD_GET_PCT(x) \
    (LV_COORD_PLAIN(x) > LV_PCT_POS_MAX ? LV_PCT_POS_MAX - LV_COORD_PLAIN(x) : LV_COORD_PLAIN(x))

// A percentage (-1000 to 1000) of the parent's content size.
constexpr int32_t lv_pct(int32_t x) { return LV_COORD_SET_SPEC(x < 0 ? LV_PCT_POS_MAX - x : x); }
#define LV_PCT(x) lv_pct(x)

// ---------------------------------------------------------------------------
// Memory, assertions and the log
// ---------------------------------------------------------------------------

void* lv_malloc(size_t size);
void* lv_malloc_zeroed(size_t size);
void* lv_realloc(void* p, size_t size);
void lv_free(void* p);

typedef enum : int8_t {
    LV_LOG_LEVEL_TRACE = 0,
    LV_LOG_LEVEL_INFO = 1,
    LV_LOG_LEVEL_WARN = 2,
    LV_LOG_LEVEL_ERROR = 3,
    LV_LOG_LEVEL_USER = 4,
    LV_LOG_LEVEL_NONE = 5,
} lv_log_level_t;

// Receives one line of text ending in "\n".
typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
void lv_log_add(lv_log_level_t level, const char* func, const char* format, ...) __attribute__((format(printf, 3, 4)));

#define LV_LOG_TRACE(...) lv_log_add(LV_LOG_LEVEL_TRACE, __func__, __VA_ARGS__)
#define LV_LOG_INFO(...) lv_log_add(LV_LOG_LEVEL_INFO, __func__, __VA_ARGS__)
#define LV_LOG_WARN(...) lv_log_add(LV_LOG_LEVEL_WARN, __func__, __VA_ARGS__)
#define LV_LOG_ERROR(...) lv_log_add(LV_LOG_LEVEL_ERROR, __func__, __VA_ARGS__)
#define LV_LOG_USER(...) lv_log_add(LV_LOG_LEVEL_USER, __func__, __VA_ARGS__)

// Misuse (a null object, an unknown enumerator) is fatal: the message goes to
// the log callback and then to the assert handler, which must not return
// (the default one aborts).
typedef void (*lv_assert_handler_cb_t)(const char* expr, const char* func);
void lv_assert_set_handler(lv_assert_handler_cb_t cb);
[[noreturn]] void lv_assert_failed(const char* expr, const char* func);
#define LV_ASSERT(expr) ((expr) ? (void)0 : lv_assert_failed(#expr, __func__))
#define LV_ASSERT_NULL(p) LV_ASSERT((p) != nullptr)
#define LV_ASSERT_OBJ(obj, class_p) LV_ASSERT((obj) != nullptr)

// ---------------------------------------------------------------------------
// OS interface (implemented by the OS layer; record layouts from
// LV_OS_CUSTOM_INCLUDE)
// ---------------------------------------------------------------------------

typedef enum : uint8_t {
    LV_THREAD_PRIO_LOWEST = 0,
    LV_THREAD_PRIO_LOW,
    LV_THREAD_PRIO_MID,
    LV_THREAD_PRIO_HIGH,
    LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

// A layer without threads returns LV_RESULT_INVALID from lv_thread_init; the
// library then renders in the calling thread.
lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
    size_t stack_size, void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

// The library's general lock (created by lv_init, not recursive).
void lv_lock(void);
void lv_unlock(void);

// ---------------------------------------------------------------------------
// Start-up, tick, delay, timers
// ---------------------------------------------------------------------------

void lv_init(void);
// Frees every display, object and timer: for host programs without threads
// (deleting the render thread is fatal on the device).
void lv_deinit(void);
bool lv_is_initialized(void);

typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);
void lv_tick_inc(uint32_t tick_period);
void lv_tick_set_cb(lv_tick_get_cb_t cb);
uint32_t lv_tick_get(void);
uint32_t lv_tick_elaps(uint32_t prev_tick);
void lv_delay_set_cb(lv_delay_cb_t cb);
void lv_delay_ms(uint32_t ms);

typedef struct lv_timer_t lv_timer_t;
typedef void (*lv_timer_cb_t)(lv_timer_t* timer);
#define LV_NO_TIMER_READY 0xFFFFFFFF

lv_timer_t* lv_timer_create(lv_timer_cb_t cb, uint32_t period, void* user_data);
lv_timer_t* lv_timer_create_basic(void);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
bool lv_timer_get_paused(lv_timer_t* timer);
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t cb);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
void lv_timer_ready(lv_timer_t* timer);                                  // due on the next handler pass
void lv_timer_reset(lv_timer_t* timer);                                  // the period starts again now
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count); // -1: for ever
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete);
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data);
void* lv_timer_get_user_data(lv_timer_t* timer);
// Runs every due timer once (under the general lock); returns the time in ms
// until the next timer is due, or LV_NO_TIMER_READY.
uint32_t lv_timer_handler(void);
// Runs lv_timer_handler when the time it last returned has passed.
void lv_timer_periodic_handler(void);

// ---------------------------------------------------------------------------
// Fonts
// ---------------------------------------------------------------------------

typedef struct lv_font_t lv_font_t;

typedef enum : uint8_t {
    LV_FONT_GLYPH_FORMAT_NONE = 0,
    LV_FONT_GLYPH_FORMAT_A1 = 1,
} lv_font_glyph_format_t;

typedef enum : uint8_t {
    LV_FONT_SUBPX_NONE = 0,
} lv_font_subpx_t;

typedef enum : uint8_t {
    LV_FONT_KERNING_NORMAL = 0,
    LV_FONT_KERNING_NONE = 1,
} lv_font_kerning_t;

typedef struct {
    const lv_font_t* resolved_font; // the font that has the glyph
    uint16_t adv_w;                 // advance in whole pixels
    uint16_t box_w;                 // bitmap width
    uint16_t box_h;                 // bitmap height
    int16_t ofs_x;                  // bitmap left edge from the pen position
    int16_t ofs_y;                  // bitmap bottom edge above the base line
    lv_font_glyph_format_t format;
    uint32_t gid; // glyph index within the font
} lv_font_glyph_dsc_t;

struct lv_font_t {
    bool (*get_glyph_dsc)(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
    // Packed 1-bit rows, most significant bit first, no padding between rows.
    const uint8_t* (*get_glyph_bitmap)(const lv_font_glyph_dsc_t* dsc);
    int32_t line_height;       // height of one line in pixels
    int32_t base_line;         // base line measured from the bottom of the line
    uint8_t subpx;             // lv_font_subpx_t
    uint8_t kerning;           // lv_font_kerning_t
    int8_t underline_position; // distance of the underline from the base line
    int8_t underline_thickness;
    const void* dsc;           // the font's data
    const lv_font_t* fallback; // asked for glyphs this font lacks
    void* user_data;
};

// Text font format (1 bit a pixel).
typedef struct {
    uint32_t bitmap_index; // first byte of the glyph's bits in glyph_bitmap
    uint32_t adv_w;        // advance in 1/16 pixels
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;
    int8_t ofs_y;
} lv_font_fmt_txt_glyph_dsc_t;

typedef enum : uint8_t {
    LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY, // glyph = glyph_id_start + (letter - range_start)
    LV_FONT_FMT_TXT_CMAP_SPARSE_TINY,  // unicode_list: sorted offsets from range_start
} lv_font_fmt_txt_cmap_type_t;

typedef struct {
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_start;
    const uint16_t* unicode_list;
    const void* glyph_id_ofs_list; // unused in the tiny formats
    uint16_t list_length;
    lv_font_fmt_txt_cmap_type_t type;
} lv_font_fmt_txt_cmap_t;

typedef struct {
    const uint8_t* glyph_bitmap;
    const lv_font_fmt_txt_glyph_dsc_t* glyph_dsc; // entry 0 is reserved
    const lv_font_fmt_txt_cmap_t* cmaps;
    const void* kern_dsc; // no kerning: null
    uint16_t kern_scale;
    uint16_t cmap_num;
    uint8_t bpp; // 1
    uint8_t kern_classes;
    uint8_t bitmap_format; // 0: plain
} lv_font_fmt_txt_dsc_t;

bool lv_font_get_glyph_dsc_fmt_txt(
    const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
const uint8_t* lv_font_get_bitmap_fmt_txt(const lv_font_glyph_dsc_t* dsc);

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
const uint8_t* lv_font_get_glyph_bitmap(const lv_font_glyph_dsc_t* dsc);
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);
int32_t lv_font_get_line_height(const lv_font_t* font);
const lv_font_t* lv_font_get_default(void);

extern const lv_font_t lv_font_tiny5_8; // the default font (lib/lvgl_addons/fonts)

typedef enum : uint8_t {
    LV_TEXT_FLAG_NONE = 0,
    LV_TEXT_FLAG_EXPAND = 1, // no wrapping: lines end only at "\n"
} lv_text_flag_t;

// Size of a text laid out in lines no wider than max_width.
void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
    int32_t line_space, int32_t max_width, lv_text_flag_t flag);

// ---------------------------------------------------------------------------
// Styles
// ---------------------------------------------------------------------------

typedef uint8_t lv_style_prop_t;
enum : uint8_t {
    LV_STYLE_PROP_INV = 0,
    LV_STYLE_WIDTH,
    LV_STYLE_MIN_WIDTH,
    LV_STYLE_MAX_WIDTH,
    LV_STYLE_HEIGHT,
    LV_STYLE_MIN_HEIGHT,
    LV_STYLE_MAX_HEIGHT,
    LV_STYLE_X,
    LV_STYLE_Y,
    LV_STYLE_ALIGN,
    LV_STYLE_TRANSLATE_X,
    LV_STYLE_TRANSLATE_Y,
    LV_STYLE_PAD_TOP,
    LV_STYLE_PAD_BOTTOM,
    LV_STYLE_PAD_LEFT,
    LV_STYLE_PAD_RIGHT,
    LV_STYLE_PAD_ROW,
    LV_STYLE_PAD_COLUMN,
    LV_STYLE_MARGIN_TOP,
    LV_STYLE_MARGIN_BOTTOM,
    LV_STYLE_MARGIN_LEFT,
    LV_STYLE_MARGIN_RIGHT,
    LV_STYLE_BG_COLOR,
    LV_STYLE_BG_OPA,
    LV_STYLE_BG_GRAD_COLOR,
    LV_STYLE_BG_GRAD_DIR,
    LV_STYLE_BORDER_COLOR,
    LV_STYLE_BORDER_OPA,
    LV_STYLE_BORDER_WIDTH,
    LV_STYLE_IMAGE_OPA,
    LV_STYLE_IMAGE_RECOLOR,
    LV_STYLE_IMAGE_RECOLOR_OPA,
    LV_STYLE_TEXT_COLOR,
    LV_STYLE_TEXT_OPA,
    LV_STYLE_TEXT_FONT,
    LV_STYLE_TEXT_LETTER_SPACE,
    LV_STYLE_TEXT_LINE_SPACE,
    LV_STYLE_TEXT_ALIGN,
    LV_STYLE_RADIUS,
    LV_STYLE_OPA,
    LV_STYLE_BLEND_MODE,
    LV_STYLE_ANIM_DURATION,
    LV_STYLE_LAYOUT,
    LV_STYLE_FLEX_FLOW,
    LV_STYLE_FLEX_MAIN_PLACE,
    LV_STYLE_FLEX_CROSS_PLACE,
    LV_STYLE_FLEX_TRACK_PLACE,
    LV_STYLE_FLEX_GROW,
    LV_STYLE_PROP_ANY = 0xFF,
};
#define LV_STYLE_NUM_BUILT_IN (LV_STYLE_FLEX_GROW + 1)

typedef union {
    int32_t num;
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

typedef struct {
    lv_style_prop_t prop;
    lv_style_value_t value;
} lv_style_const_prop_t;

// A set of property values. Initialise with lv_style_init before use; a
// style added to objects must outlive them.
typedef struct {
    lv_style_const_prop_t* values; // heap array, `count` entries
    uint16_t count;
    uint16_t sentinel;  // set by lv_style_init
    uint32_t prop_bits; // bit (prop % 32) set for every prop in `values`
} lv_style_t;

void lv_style_init(lv_style_t* style);
void lv_style_reset(lv_style_t* style);
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop);
bool lv_style_prop_is_inherited(lv_style_prop_t prop);
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop);

// Parts and states of an object, or-ed into a selector.
typedef uint32_t lv_part_t;
typedef uint16_t lv_state_t;
typedef uint32_t lv_style_selector_t;
// Plain constants (not enumerators) so that parts and states combine with |.
constexpr lv_part_t LV_PART_MAIN = 0x000000;
constexpr lv_part_t LV_PART_SCROLLBAR = 0x010000;
constexpr lv_part_t LV_PART_INDICATOR = 0x020000;
constexpr lv_part_t LV_PART_KNOB = 0x030000;
constexpr lv_part_t LV_PART_SELECTED = 0x040000;
constexpr lv_part_t LV_PART_ITEMS = 0x050000;
constexpr lv_part_t LV_PART_CURSOR = 0x060000;
constexpr lv_part_t LV_PART_ANY = 0x0F0000;
constexpr lv_state_t LV_STATE_DEFAULT = 0x0000;
constexpr lv_state_t LV_STATE_CHECKED = 0x0001;
constexpr lv_state_t LV_STATE_FOCUSED = 0x0002;
constexpr lv_state_t LV_STATE_FOCUS_KEY = 0x0004;
constexpr lv_state_t LV_STATE_EDITED = 0x0008;
constexpr lv_state_t LV_STATE_HOVERED = 0x0010;
constexpr lv_state_t LV_STATE_PRESSED = 0x0020;
constexpr lv_state_t LV_STATE_SCROLLED = 0x0040;
constexpr lv_state_t LV_STATE_DISABLED = 0x0080;
constexpr lv_state_t LV_STATE_ANY = 0xFFFF;

typedef enum : uint8_t {
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
} lv_align_t;

typedef enum : uint8_t {
    LV_GRAD_DIR_NONE = 0,
    LV_GRAD_DIR_VER = 1,
    LV_GRAD_DIR_HOR = 2,
} lv_grad_dir_t;

typedef enum : uint8_t {
    LV_BLEND_MODE_NORMAL = 0,
    LV_BLEND_MODE_ADDITIVE = 1,
    LV_BLEND_MODE_SUBTRACTIVE = 2,
} lv_blend_mode_t;

typedef enum : uint8_t {
    LV_TEXT_ALIGN_AUTO = 0,
    LV_TEXT_ALIGN_LEFT,
    LV_TEXT_ALIGN_CENTER,
    LV_TEXT_ALIGN_RIGHT,
} lv_text_align_t;

typedef enum : uint8_t {
    LV_LAYOUT_NONE = 0,
    LV_LAYOUT_FLEX = 1,
} lv_layout_t;

typedef enum : uint8_t {
    LV_FLEX_ALIGN_START = 0,
    LV_FLEX_ALIGN_END = 1,
    LV_FLEX_ALIGN_CENTER = 2,
    LV_FLEX_ALIGN_SPACE_EVENLY = 3,
    LV_FLEX_ALIGN_SPACE_AROUND = 4,
    LV_FLEX_ALIGN_SPACE_BETWEEN = 5,
} lv_flex_align_t;

#define LV_FLEX_COLUMN (1 << 0)
#define LV_FLEX_WRAP (1 << 2)
#define LV_FLEX_REVERSE (1 << 3)
typedef enum : uint8_t {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN,
    LV_FLEX_FLOW_ROW_WRAP = LV_FLEX_WRAP,
    LV_FLEX_FLOW_ROW_REVERSE = LV_FLEX_REVERSE,
    LV_FLEX_FLOW_ROW_WRAP_REVERSE = LV_FLEX_WRAP | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP = LV_FLEX_COLUMN | LV_FLEX_WRAP,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_COLUMN | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = LV_FLEX_COLUMN | LV_FLEX_WRAP | LV_FLEX_REVERSE,
} lv_flex_flow_t;

#define LV_STYLE_SETTER_NUM(name, prop, type)                                                     \
    void lv_style_set_##name(lv_style_t* style, type value);                                      \
    void lv_obj_set_style_##name(struct lv_obj_t* obj, type value, lv_style_selector_t selector); \
    type lv_obj_get_style_##name(const struct lv_obj_t* obj, lv_part_t part);
#include "src/lv_style_props.inc"
#undef LV_STYLE_SETTER_NUM

void lv_style_set_pad_all(lv_style_t* style, int32_t value);
void lv_style_set_pad_hor(lv_style_t* style, int32_t value);
void lv_style_set_pad_ver(lv_style_t* style, int32_t value);
void lv_style_set_pad_gap(lv_style_t* style, int32_t value);
void lv_style_set_margin_all(lv_style_t* style, int32_t value);
void lv_style_set_margin_hor(lv_style_t* style, int32_t value);
void lv_style_set_margin_ver(lv_style_t* style, int32_t value);
void lv_style_set_size(lv_style_t* style, int32_t width, int32_t height);

// ---------------------------------------------------------------------------
// Objects, classes, events
// ---------------------------------------------------------------------------

typedef struct lv_obj_t lv_obj_t;
typedef struct lv_obj_class_t lv_obj_class_t;
typedef struct lv_display_t lv_display_t;
typedef struct lv_event_t lv_event_t;
typedef struct lv_group_t lv_group_t;

typedef enum : uint16_t {
    LV_EVENT_ALL = 0,
    LV_EVENT_PRESSED,
    LV_EVENT_CLICKED,
    LV_EVENT_KEY,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_SCROLL_BEGIN,
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_VALUE_CHANGED,
    LV_EVENT_DRAW_MAIN,
    LV_EVENT_CHILD_CHANGED, // param: the child
    LV_EVENT_CHILD_CREATED, // param: the new child
    LV_EVENT_CHILD_DELETED, // param: the child (its memory is still valid)
    LV_EVENT_SIZE_CHANGED,  // param: the previous coordinates (lv_area_t*)
    LV_EVENT_STYLE_CHANGED,
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE, // param: lv_point_t* to fill (-1: none)
    LV_EVENT_DELETE,
    LV_EVENT_REFR_START, // display events
    LV_EVENT_REFR_READY,
    LV_EVENT_LAST,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

typedef enum : uint8_t {
    LV_OBJ_CLASS_EDITABLE_INHERIT = 0,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

typedef enum : uint8_t {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT = 0,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

typedef enum : uint8_t {
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE = 0,
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

// A class record. Constructors run base first, destructors most derived
// first; an event callback usually calls lv_obj_event_base first. Fields not
// set (0) are taken from the nearest base class: default size, instance size.
struct lv_obj_class_t {
    const lv_obj_class_t* base_class;
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    const char* name;
    int32_t width_def;
    int32_t height_def;
    uint32_t instance_size;
    uint8_t theme_inheritable; // lv_obj_class_theme_inheritable_t
    uint8_t editable;          // lv_obj_class_editable_t
    uint8_t group_def;         // lv_obj_class_group_def_t
};

extern const lv_obj_class_t lv_obj_class;
extern const lv_obj_class_t lv_label_class;
extern const lv_obj_class_t lv_image_class;
extern const lv_obj_class_t lv_bar_class;
extern const lv_obj_class_t lv_canvas_class;

lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);

typedef uint32_t lv_obj_flag_t;
enum : uint32_t {
    LV_OBJ_FLAG_HIDDEN = 1u << 0,
    LV_OBJ_FLAG_CLICKABLE = 1u << 1,
    LV_OBJ_FLAG_CLICK_FOCUSABLE = 1u << 2,
    LV_OBJ_FLAG_CHECKABLE = 1u << 3,
    LV_OBJ_FLAG_SCROLLABLE = 1u << 4,
    LV_OBJ_FLAG_SCROLL_ELASTIC = 1u << 5,
    LV_OBJ_FLAG_SCROLL_MOMENTUM = 1u << 6,
    LV_OBJ_FLAG_SCROLL_ONE = 1u << 7,
    LV_OBJ_FLAG_SCROLL_CHAIN_HOR = 1u << 8,
    LV_OBJ_FLAG_SCROLL_CHAIN_VER = 1u << 9,
    LV_OBJ_FLAG_SCROLL_CHAIN = (1u << 8) | (1u << 9),
    LV_OBJ_FLAG_SCROLL_ON_FOCUS = 1u << 10,
    LV_OBJ_FLAG_SCROLL_WITH_ARROW = 1u << 11,
    LV_OBJ_FLAG_SNAPPABLE = 1u << 12,
    LV_OBJ_FLAG_PRESS_LOCK = 1u << 13,
    LV_OBJ_FLAG_EVENT_BUBBLE = 1u << 14,
    LV_OBJ_FLAG_GESTURE_BUBBLE = 1u << 15,
    LV_OBJ_FLAG_IGNORE_LAYOUT = 1u << 17,    // positioned by align, not by the parent's layout
    LV_OBJ_FLAG_FLOATING = 1u << 18,         // ignore layout and scrolling
    LV_OBJ_FLAG_OVERFLOW_VISIBLE = 1u << 20, // children are not clipped to this object
    LV_OBJ_FLAG_USER_1 = 1u << 27,
    LV_OBJ_FLAG_USER_2 = 1u << 28,
};

typedef enum : uint8_t {
    LV_SCROLLBAR_MODE_OFF = 0,
    LV_SCROLLBAR_MODE_ON,
    LV_SCROLLBAR_MODE_ACTIVE,
    LV_SCROLLBAR_MODE_AUTO,
} lv_scrollbar_mode_t;

typedef enum : uint8_t {
    LV_SCROLL_SNAP_NONE = 0,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

typedef enum : uint8_t {
    LV_ANIM_OFF = 0,
    LV_ANIM_ON = 1,
} lv_anim_enable_t;

lv_obj_t* lv_obj_create(lv_obj_t* parent);
void lv_obj_delete(lv_obj_t* obj);
void lv_obj_clean(lv_obj_t* obj); // deletes every child
bool lv_obj_is_valid(const lv_obj_t* obj);

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p); // exact class
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);  // class or derived

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx); // negative: from the end
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj);

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v);
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);

void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(lv_obj_t* obj);

// Position and size (local styles of the main part).
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
void lv_obj_set_flex_align(
    lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place, lv_flex_align_t track_cross_place);
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);

// Geometry after the last layout (call lv_obj_update_layout first when
// something changed since).
void lv_obj_update_layout(const lv_obj_t* obj);
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
int32_t lv_obj_get_x(const lv_obj_t* obj); // relative to the parent's content area
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area);

// Styles of an object.
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
void lv_obj_set_local_style_prop(
    lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value, lv_style_selector_t selector);
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
void lv_obj_report_style_change(lv_style_t* style); // a shared style changed
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_size(lv_obj_t* obj, int32_t w, int32_t h, lv_style_selector_t selector);

// Scrolling (content offset; the children move, the object stays).
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj);
// Moves the children by dx, dy; the bounded form stops where the content
// would leave its scrollable range.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim);
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim);
void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim);
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_top(lv_obj_t* obj);
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj);

void lv_obj_invalidate(const lv_obj_t* obj);

// Events.
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t code, void* param);
void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t cb, lv_event_code_t filter, void* user_data);
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t cb);
lv_event_code_t lv_event_get_code(lv_event_t* e);
void* lv_event_get_target(lv_event_t* e);
void* lv_event_get_current_target(lv_event_t* e);
lv_obj_t* lv_event_get_target_obj(lv_event_t* e);
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e);
void* lv_event_get_param(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);

// The animation of a scroll that is beginning (LV_EVENT_SCROLL_BEGIN), so
// that a handler can change its duration. Scrolling in this library is
// always immediate: there is never an animation, and the result is null.
typedef struct {
    uint32_t duration; // ms
} lv_anim_t;
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e);

// Screens and layers of the default display.
lv_obj_t* lv_screen_active(void);
void lv_screen_load(lv_obj_t* scr);
lv_obj_t* lv_layer_top(void);
lv_obj_t* lv_layer_sys(void);
lv_obj_t* lv_layer_bottom(void);

// ---------------------------------------------------------------------------
// Focus groups
// ---------------------------------------------------------------------------

lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_focus_obj(lv_obj_t* obj);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
void lv_group_set_wrap(lv_group_t* group, bool en);
bool lv_group_get_wrap(lv_group_t* group);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
uint32_t lv_group_get_obj_count(lv_group_t* group);
lv_group_t* lv_obj_get_group(const lv_obj_t* obj);

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

typedef enum : uint8_t {
    LV_COLOR_FORMAT_UNKNOWN = 0x00,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_I1 = 0x07,
    LV_COLOR_FORMAT_I2 = 0x08,
    LV_COLOR_FORMAT_I4 = 0x09,
    LV_COLOR_FORMAT_I8 = 0x0A,
    LV_COLOR_FORMAT_A8 = 0x0E,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
    LV_COLOR_FORMAT_XRGB8888 = 0x11,
    LV_COLOR_FORMAT_RGB565 = 0x12,
} lv_color_format_t;

uint8_t lv_color_format_get_bpp(lv_color_format_t cf); // 0: unknown format
bool lv_color_format_is_indexed(lv_color_format_t cf);
uint32_t lv_color_format_get_palette_size(lv_color_format_t cf); // entries
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf);

#define LV_IMAGE_HEADER_MAGIC 0x19
#define LV_IMAGE_FLAGS_COMPRESSED 0x0008

// The 12-byte header of image descriptors and of binary image files (all
// fields little-endian in the file).
typedef struct {
    uint8_t magic; // LV_IMAGE_HEADER_MAGIC
    uint8_t cf;    // lv_color_format_t
    uint16_t flags;
    uint16_t w;
    uint16_t h;
    uint16_t stride; // bytes a row
    uint16_t reserved_2;
} lv_image_header_t;

// Pixel data of indexed formats starts with the palette (4 bytes an entry,
// blue, green, red, alpha), followed by the rows.
typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
    const void* reserved;
} lv_image_dsc_t;

typedef enum : uint8_t {
    LV_IMAGE_SRC_VARIABLE = 0, // a const lv_image_dsc_t*
    LV_IMAGE_SRC_FILE = 1,     // a path (const char*)
    LV_IMAGE_SRC_SYMBOL = 2,
    LV_IMAGE_SRC_UNKNOWN = 3,
} lv_image_src_t;

lv_image_src_t lv_image_src_get_type(const void* src);

lv_obj_t* lv_image_create(lv_obj_t* parent);
// A descriptor (kept by pointer) or a binary image file (read at once through
// the file-system drivers). A source that cannot be used leaves the image
// without source (lv_image_get_src returns null) and logs why.
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);
// The decoded descriptor the image draws, or null.
const lv_image_dsc_t* lv_image_get_dsc(lv_obj_t* obj);

// Reads a binary image file into a new descriptor (header and data in one
// block; free with lv_free). Null when the file is missing, unreadable, of an
// unknown format, or its size does not match its header.
lv_image_dsc_t* lv_image_decoder_load_file(const char* path);

// ---------------------------------------------------------------------------
// Labels, bars, canvases
// ---------------------------------------------------------------------------

typedef enum : uint8_t {
    LV_LABEL_LONG_WRAP = 0,            // wrap lines, grow in height when content-sized
    LV_LABEL_LONG_DOT = 1,             // wrap; end with "..." when the text does not fit
    LV_LABEL_LONG_SCROLL = 2,          // one line, scroll back and forth when too long
    LV_LABEL_LONG_SCROLL_CIRCULAR = 3, // one line, scroll round when too long
    LV_LABEL_LONG_CLIP = 4,            // wrap and cut what does not fit
} lv_label_long_mode_t;
#define LV_LABEL_LONG_MODE_WRAP LV_LABEL_LONG_WRAP
#define LV_LABEL_LONG_MODE_DOTS LV_LABEL_LONG_DOT
#define LV_LABEL_LONG_MODE_SCROLL LV_LABEL_LONG_SCROLL
#define LV_LABEL_LONG_MODE_SCROLL_CIRCULAR LV_LABEL_LONG_SCROLL_CIRCULAR
#define LV_LABEL_LONG_MODE_CLIP LV_LABEL_LONG_CLIP

lv_obj_t* lv_label_create(lv_obj_t* parent);
void lv_label_set_text(lv_obj_t* obj, const char* text);        // copied
void lv_label_set_text_static(lv_obj_t* obj, const char* text); // shown from the caller's buffer
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
char* lv_label_get_text(const lv_obj_t* obj);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);

lv_obj_t* lv_bar_create(lv_obj_t* parent);
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
int32_t lv_bar_get_value(const lv_obj_t* obj);
int32_t lv_bar_get_min_value(const lv_obj_t* obj);
int32_t lv_bar_get_max_value(const lv_obj_t* obj);

lv_obj_t* lv_canvas_create(lv_obj_t* parent);
// Shows `buf` (palette first for indexed formats) as a w x h image; the
// buffer must outlive the canvas or the next call.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_palette(lv_obj_t* obj, uint8_t index, lv_color32_t color);
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
void* lv_canvas_get_buf(lv_obj_t* obj);
const lv_image_dsc_t* lv_canvas_get_image(lv_obj_t* obj);

// QR codes: byte strings up to 213 bytes (error correction level M), drawn
// in whole pixels a module, centred in a square of `size` pixels; the quiet
// zone around the symbol is left to the parent.
extern const lv_obj_class_t lv_qrcode_class;
lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color);
// LV_RESULT_INVALID (and an empty square) when the data does not fit, or
// when the size is smaller than the symbol's modules.
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);

// ---------------------------------------------------------------------------
// Displays
// ---------------------------------------------------------------------------

typedef enum : uint8_t {
    LV_DISPLAY_RENDER_MODE_PARTIAL = 0, // not supported
    LV_DISPLAY_RENDER_MODE_DIRECT = 1,  // the buffer is the frame; only invalid areas are redrawn
    LV_DISPLAY_RENDER_MODE_FULL = 2,    // the buffer is the frame; every refresh redraws it all
} lv_display_render_mode_t;

typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
void lv_display_delete(lv_display_t* disp);
void lv_display_set_default(lv_display_t* disp);
lv_display_t* lv_display_get_default(void);
lv_display_t* lv_display_get_next(lv_display_t* disp);
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t cf); // RGB888 or L8
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
// buf_size in bytes; the buffer must hold a whole frame (stride x height).
void lv_display_set_buffers(
    lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size, lv_display_render_mode_t render_mode);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
void lv_display_flush_ready(lv_display_t* disp);
bool lv_display_flush_is_last(lv_display_t* disp);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
void lv_display_set_dpi(lv_display_t* disp, int32_t dpi);
int32_t lv_display_get_dpi(const lv_display_t* disp);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp);
void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t cb, lv_event_code_t filter, void* user_data);
// Joins `area` (screen coordinates) into the display's invalid areas.
void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area);
// Lays out, redraws what is invalid and flushes now (null: every display).
void lv_refr_now(lv_display_t* disp);

// ---------------------------------------------------------------------------
// Themes
// ---------------------------------------------------------------------------

typedef struct lv_theme_t lv_theme_t;
typedef void (*lv_theme_apply_cb_t)(lv_theme_t* theme, lv_obj_t* obj);

struct lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    lv_theme_t* parent; // applied before this theme
    void* user_data;
    lv_display_t* disp;
    lv_color_t color_primary;
    lv_color_t color_secondary;
    const lv_font_t* font_small;
    const lv_font_t* font_normal;
    const lv_font_t* font_large;
    uint32_t flags;
};

// The display's theme is applied to every object created on it afterwards
// and, at once, to its active screen.
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
// Removes the object's shared styles and applies its display's theme.
void lv_theme_apply(lv_obj_t* obj);
void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent);
void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb);
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj);

// ---------------------------------------------------------------------------
// File system
// ---------------------------------------------------------------------------

typedef enum : uint8_t {
    LV_FS_RES_OK = 0,
    LV_FS_RES_HW_ERR,
    LV_FS_RES_FS_ERR,
    LV_FS_RES_NOT_EX,
    LV_FS_RES_FULL,
    LV_FS_RES_LOCKED,
    LV_FS_RES_DENIED,
    LV_FS_RES_BUSY,
    LV_FS_RES_TOUT,
    LV_FS_RES_NOT_IMP,
    LV_FS_RES_OUT_OF_MEM,
    LV_FS_RES_INV_PARAM,
    LV_FS_RES_UNKNOWN,
} lv_fs_res_t;

typedef enum : uint8_t {
    LV_FS_MODE_WR = 0x01,
    LV_FS_MODE_RD = 0x02,
} lv_fs_mode_t;

typedef enum : uint8_t {
    LV_FS_SEEK_SET = 0x00,
    LV_FS_SEEK_CUR = 0x01,
    LV_FS_SEEK_END = 0x02,
} lv_fs_whence_t;

typedef struct lv_fs_drv_t lv_fs_drv_t;
struct lv_fs_drv_t {
    char letter;
    uint32_t cache_size; // read cache of the library; this library keeps none
    bool (*ready_cb)(lv_fs_drv_t* drv);
    void* (*open_cb)(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
    lv_fs_res_t (*close_cb)(lv_fs_drv_t* drv, void* file_p);
    lv_fs_res_t (*read_cb)(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br);
    lv_fs_res_t (*write_cb)(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw, uint32_t* bw);
    lv_fs_res_t (*seek_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence);
    lv_fs_res_t (*tell_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p);
    void* (*dir_open_cb)(lv_fs_drv_t* drv, const char* path);
    lv_fs_res_t (*dir_read_cb)(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len);
    lv_fs_res_t (*dir_close_cb)(lv_fs_drv_t* drv, void* rddir_p);
    void* user_data;
};

typedef struct {
    void* file_d;
    lv_fs_drv_t* drv;
} lv_fs_file_t;

typedef struct {
    void* dir_d;
    lv_fs_drv_t* drv;
} lv_fs_dir_t;

#define LV_FS_DEFAULT_DRIVE_LETTER 'C'
#define LV_FS_MAX_DRIVERS 4

void lv_fs_drv_init(lv_fs_drv_t* drv);
// The driver record is kept by pointer; registering a letter again replaces
// the older driver.
void lv_fs_drv_register(lv_fs_drv_t* drv);
lv_fs_drv_t* lv_fs_get_drv(char letter);
bool lv_fs_is_ready(char letter);

// A path "X:rest" goes to the driver of letter X as "rest"; any other path
// goes to the default driver (letter C) unchanged.
lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode);
lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p);
lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br);
lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw);
lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence);
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos);
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path);
lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len);
lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p);
