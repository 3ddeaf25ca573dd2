// Library start-up and teardown, memory, the log, assertions, the general
// lock, the tick and delay sources, areas and colours.
//
// lv_init must run before any other call; it creates the general lock and
// the software renderer's thread through the OS layer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lv_internal.h"

// Holds the one global record that the rest of the library shares, with small services built on
// it. lv_init clears the record, sets up its lock and then starts the renderer; lv_deinit takes
// down displays and groups first, then the renderer and the timers, and clears the record last.
// The log callback is carried across both resets, while the assertion handler sits outside the
// record and neither touches it. The allocation, area and colour helpers keep no state here.
lv_global_t lv_global;

namespace {

lv_assert_handler_cb_t assert_handler;

const char* const log_level_names[] = {"Trace", "Info", "Warn", "Error", "User"};

} // namespace

// --- memory: the system heap ---------------------------------------------

void* lv_malloc(size_t size) { return malloc(size ? size : 1); }

// For size 0 the block is one byte long and stays uncleared, so its content must not be read.
void* lv_malloc_zeroed(size_t size) {
    void* p = lv_malloc(size);
    if (p) memset(p, 0, size);
    return p;
}

// Asking for at least one byte keeps size 0 from acting as a free, so null means failure; the old
// block then still belongs to the caller.
void* lv_realloc(void* p, size_t size) { return realloc(p, size ? size : 1); }

void lv_free(void* p) { free(p); }

// --- log and assertions ----------------------------------------------------

void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) { lv_global.log_cb = print_cb; }

void lv_log_add(lv_log_level_t level, const char* func, const char* format, ...) {
    if (level < LV_LOG_LEVEL || level >= LV_LOG_LEVEL_NONE || !lv_global.log_cb) return;
    char msg[160];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 159 characters plus the terminator.
    vsnprintf(msg, sizeof(msg), format, args);
    va_end(args);
    char line[200];
    snprintf(line, sizeof(line), "[%s] %s: %s\n", log_level_names[level], func, msg);
    lv_global.log_cb(level, line);
}

void lv_assert_set_handler(lv_assert_handler_cb_t cb) { assert_handler = cb; }

void lv_assert_failed(const char* expr, const char* func) {
    lv_log_add(LV_LOG_LEVEL_ERROR, func, "assertion failed: %s", expr);
    // A handler that returns does not save the program: abort follows regardless.
    if (assert_handler) assert_handler(expr, func);
    abort();
}

// --- start-up --------------------------------------------------------------

void lv_init(void) {
    if (lv_global.initialized) {
        LV_LOG_WARN("already initialised");
        return;
    }
    lv_log_print_g_cb_t log_cb = lv_global.log_cb; // may be registered before lv_init
    // The tick and delay callbacks are wiped here, so they have to be registered after lv_init.
    memset(&lv_global, 0, sizeof(lv_global));
    lv_global.log_cb = log_cb;
    lv_mutex_init(&lv_global.lock);
    lv_global.initialized = true;
    lv_draw_sw_init();
}

void lv_deinit(void) {
    if (!lv_global.initialized) return;
    while (lv_global.disp_head) lv_display_delete(lv_global.disp_head);
    while (lv_global.group_default) lv_group_delete(lv_global.group_default);
    // Deleting the displays has already removed their refresh timers, so nothing asks for drawing
    // once the renderer stops.
    lv_draw_sw_deinit();
    lv_timer_core_deinit();
    lv_log_print_g_cb_t log_cb = lv_global.log_cb;
    memset(&lv_global, 0, sizeof(lv_global));
    lv_global.log_cb = log_cb;
}

bool lv_is_initialized(void) { return lv_global.initialized; }

void lv_lock(void) { lv_mutex_lock(&lv_global.lock); }

void lv_unlock(void) { lv_mutex_unlock(&lv_global.lock); }

// --- tick and delay ----------------------------------------------------------

void lv_tick_inc(uint32_t tick_period) { lv_global.tick += tick_period; }

void lv_tick_set_cb(lv_tick_get_cb_t cb) { lv_global.tick_cb = cb; }

uint32_t lv_tick_get(void) { return lv_global.tick_cb ? lv_global.tick_cb() : lv_global.tick; }

// Unsigned subtraction stays right across a wrap of the counter: from 0xFFFFFFF0 to 0x10 gives 32.
uint32_t lv_tick_elaps(uint32_t prev_tick) { return lv_tick_get() - prev_tick; }

void lv_delay_set_cb(lv_delay_cb_t cb) { lv_global.delay_cb = cb; }

void lv_delay_ms(uint32_t ms) {
    if (lv_global.delay_cb) {
        lv_global.delay_cb(ms);
        return;
    }
    // Busy wait: the tick must advance through the tick callback or from another context calling
    // lv_tick_inc, or this loop never ends.
    uint32_t start = lv_tick_get();
    while (lv_tick_elaps(start) < ms) {}
}

// --- areas and colours ---------------------------------------------------------

bool lv_area_intersect(lv_area_t* res, const lv_area_t* a, const lv_area_t* b) {
    // Built in a local so that `res` may be `a` or `b`. It is stored even when nothing overlaps: x
    // ranges 0..9 and 20..29 give x1 = 20, x2 = 9, and the result is false.
    lv_area_t r = {a->x1 > b->x1 ? a->x1 : b->x1, a->y1 > b->y1 ? a->y1 : b->y1, a->x2 < b->x2 ? a->x2 : b->x2,
        a->y2 < b->y2 ? a->y2 : b->y2};
    *res = r;
    return !lv_area_is_empty(&r);
}

bool lv_area_is_in(const lv_area_t* inner, const lv_area_t* outer) {
    // Edges are inclusive, so an area lies inside itself.
    return inner->x1 >= outer->x1 && inner->y1 >= outer->y1 && inner->x2 <= outer->x2 && inner->y2 <= outer->y2;
}

void lv_area_join(lv_area_t* res, const lv_area_t* a, const lv_area_t* b) {
    // The bounding box also covers any gap: x ranges 0..9 and 20..29 join to 0..29.
    lv_area_t r = {a->x1 < b->x1 ? a->x1 : b->x1, a->y1 < b->y1 ? a->y1 : b->y1, a->x2 > b->x2 ? a->x2 : b->x2,
        a->y2 > b->y2 ? a->y2 : b->y2};
    *res = r;
}

// Weights sum to 256 so that a grey keeps its level exactly.
uint8_t lv_color_luminance(lv_color_t c) { return uint8_t((c.red * 77u + c.green * 150u + c.blue * 29u) >> 8); }

uint32_t lv_color_to_u32(lv_color_t c) {
    return 0xFF000000u | (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
}
