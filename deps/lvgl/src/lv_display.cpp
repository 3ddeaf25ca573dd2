// Displays: full-frame buffers in RGB888 or L8, invalid areas, the refresh
// timer and the flush callback.
//
// Each refresh lays the display out, redraws its invalid areas into the
// frame and calls the flush callback once with the frame and the joined
// area. Until the callback reports lv_display_flush_ready, later refreshes
// are skipped (their areas stay invalid).
#include <string.h>

#include "lv_internal.h"

// Each display keeps one frame buffer and a list of invalid rectangles, filled through
// lv_display_invalidate_area. The refresh timer or lv_refr_now runs refresh, which updates the
// layout, hands the rectangles one by one to lv_draw_dispatch and then starts the flush. The
// `flushing` flag ties the two sides together: refresh sets it, lv_display_flush_ready clears it.
// Displays form a linked list in lv_global, and a new screen joins whichever display is the
// default at that moment.
void lv_draw_dispatch(lv_draw_task_t* task);

namespace {

// The layer reaches the right display only because lv_display_create makes the new display the
// default beforehand; `disp` plays no part. Without styles the layer does not paint over what lies
// beneath it.
lv_obj_t* make_layer(lv_display_t* disp) {
    lv_obj_t* layer = lv_obj_create(nullptr);
    (void)disp;
    lv_obj_remove_style_all(layer);
    layer->flags &= ~(LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
    return layer;
}

// Uses the stride rather than the bare width, so row padding counts towards the size. It reads the
// current colour format, which lv_display_set_color_format relies on.
uint32_t frame_size(const lv_display_t* d) {
    return lv_draw_buf_width_to_stride(uint32_t(d->hor_res), d->color_format) * uint32_t(d->ver_res);
}

void invalidate_all(lv_display_t* d) {
    // Area edges are inclusive, hence the last column is hor_res - 1.
    lv_area_t all = {0, 0, d->hor_res - 1, d->ver_res - 1};
    lv_display_invalidate_area(d, &all);
}

void refresh(lv_display_t* d) {
    // Without a buffer or a flush callback only the layout is kept current. The invalid areas stay
    // listed and no refresh events are sent.
    if (!d->buf || !d->flush_cb) {
        if (d->layout_dirty) lv_layout_update_display(d);
        return;
    }
    if (d->flushing) return;
    lv_display_send_event(d, LV_EVENT_REFR_START, nullptr);
    // Runs after REFR_START, so that layout changes made by its handlers still count in this
    // refresh, and before inv_cnt is read, so that areas invalidated by the layout are drawn too.
    if (d->layout_dirty) lv_layout_update_display(d);
    if (d->inv_cnt > 0) {
        // Full mode widens any change to the whole frame, but with nothing invalid it still draws
        // nothing.
        if (d->render_mode == LV_DISPLAY_RENDER_MODE_FULL) {
            d->inv_areas[0] = lv_area_t{0, 0, d->hor_res - 1, d->ver_res - 1};
            d->inv_cnt = 1;
        }
        lv_area_t joined = d->inv_areas[0];
        uint32_t cnt = d->inv_cnt;
        d->inv_cnt = 0;
        d->rendering = true;
        for (uint32_t i = 0; i < cnt; i++) {
            lv_draw_task_t task = {d, d->inv_areas[i]};
            lv_area_join(&joined, &joined, &d->inv_areas[i]);
            lv_draw_dispatch(&task);
        }
        d->rendering = false;
        // Set before the callback, which may call lv_display_flush_ready itself. Setting it
        // afterwards would undo that call and block later refreshes.
        d->flushing = true;
        d->flush_last = true;
        d->flush_cb(d, &joined, d->buf);
    }
    // Sent even when nothing was drawn, and without waiting for the flush to finish.
    lv_display_send_event(d, LV_EVENT_REFR_READY, nullptr);
}

} // namespace

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
    LV_ASSERT(lv_global.initialized);
    LV_ASSERT(hor_res > 0 && ver_res > 0);
    auto* d = static_cast<lv_display_t*>(lv_malloc_zeroed(sizeof(lv_display_t)));
    d->hor_res = hor_res;
    d->ver_res = ver_res;
    d->dpi = LV_DPI_DEF;
    d->color_format = LV_COLOR_FORMAT_RGB888;
    d->render_mode = LV_DISPLAY_RENDER_MODE_DIRECT;
    // Appending at the tail keeps the list in order of creation.
    lv_display_t** tail = &lv_global.disp_head;
    while (*tail) tail = &(*tail)->next;
    *tail = d;
    d->refr_timer = lv_timer_create(lv_display_refr_timer_cb, LV_DEF_REFR_PERIOD, d);

    // The new objects are screens of this display.
    lv_display_t* old_default = lv_global.disp_default;
    lv_global.disp_default = d;
    d->bottom_layer = make_layer(d);
    d->act_scr = lv_obj_create(nullptr);
    d->top_layer = make_layer(d);
    d->sys_layer = make_layer(d);
    // Puts the earlier default back; only when there was none does the new display keep the role.
    lv_global.disp_default = old_default ? old_default : d;
    d->layout_dirty = true;
    invalidate_all(d);
    return d;
}

// Deletes the screens, layers included, from last to first. The loop ends only because deleting a
// screen lowers screen_cnt, which is the work of lv_display_remove_screen. The frame buffer is the
// caller's and is not freed.
void lv_display_delete(lv_display_t* d) {
    LV_ASSERT_NULL(d);
    while (d->screen_cnt) lv_obj_delete(d->screens[d->screen_cnt - 1]);
    lv_free(d->screens);
    lv_free(d->events);
    if (d->refr_timer) lv_timer_delete(d->refr_timer);
    // Walking the links rather than the nodes lets the head be unlinked like any other entry.
    for (lv_display_t** p = &lv_global.disp_head; *p; p = &(*p)->next) {
        if (*p == d) {
            *p = d->next;
            break;
        }
    }
    // The oldest remaining display takes over as default, or null when none is left.
    if (lv_global.disp_default == d) lv_global.disp_default = lv_global.disp_head;
    lv_free(d);
}

void lv_display_remove_screen(lv_display_t* d, lv_obj_t* scr) {
    for (uint32_t i = 0; i < d->screen_cnt; i++) {
        if (d->screens[i] == scr) {
            // Closes the gap and keeps the order: removing entry 1 of 4 moves two pointers down.
            memmove(&d->screens[i], &d->screens[i + 1], sizeof(lv_obj_t*) * (d->screen_cnt - i - 1));
            d->screen_cnt--;
            break;
        }
    }
    // Clears the role the screen had, so no dangling pointer remains. The active screen can
    // therefore be null until another is set.
    if (d->act_scr == scr) d->act_scr = nullptr;
    if (d->top_layer == scr) d->top_layer = nullptr;
    if (d->sys_layer == scr) d->sys_layer = nullptr;
    if (d->bottom_layer == scr) d->bottom_layer = nullptr;
}

void lv_display_set_default(lv_display_t* disp) { lv_global.disp_default = disp; }
lv_display_t* lv_display_get_default(void) { return lv_global.disp_default; }
// Null starts the walk at the first display; the last one returns null.
lv_display_t* lv_display_get_next(lv_display_t* disp) { return disp ? disp->next : lv_global.disp_head; }

void lv_display_set_color_format(lv_display_t* d, lv_color_format_t cf) {
    LV_ASSERT_NULL(d);
    if (cf != LV_COLOR_FORMAT_RGB888 && cf != LV_COLOR_FORMAT_L8) {
        LV_LOG_ERROR("display colour format 0x%02x is not supported", cf);
        return;
    }
    lv_color_format_t old = d->color_format;
    // Set on trial, because frame_size works from the stored format. If the present buffer cannot
    // hold the new frame, the old format returns; with no buffer yet, the check waits for
    // lv_display_set_buffers.
    d->color_format = cf;
    if (d->buf && d->buf_size < frame_size(d)) {
        LV_LOG_ERROR("the buffer is too small for the new colour format");
        d->color_format = old;
        return;
    }
    invalidate_all(d);
}

lv_color_format_t lv_display_get_color_format(lv_display_t* d) { return d->color_format; }

void lv_display_set_buffers(
    lv_display_t* d, void* buf1, void* buf2, uint32_t buf_size, lv_display_render_mode_t render_mode) {
    LV_ASSERT_NULL(d);
    LV_ASSERT_NULL(buf1);
    if (render_mode == LV_DISPLAY_RENDER_MODE_PARTIAL) {
        LV_LOG_ERROR("partial render mode is not supported");
        return;
    }
    // A refused buffer leaves the previous one in use, as the fields are assigned only after the
    // checks.
    if (buf_size < frame_size(d)) {
        LV_LOG_ERROR("buffer of %lu bytes is smaller than the frame (%lu)", (unsigned long)buf_size,
            (unsigned long)frame_size(d));
        return;
    }
    if (buf2) LV_LOG_WARN("a second buffer is not supported; rendering into the first only");
    // The pointer is kept, not copied, so the caller's memory must outlive its use by the display.
    d->buf = static_cast<uint8_t*>(buf1);
    d->buf_size = buf_size;
    d->render_mode = render_mode;
    invalidate_all(d);
}

void lv_display_set_flush_cb(lv_display_t* d, lv_display_flush_cb_t flush_cb) { d->flush_cb = flush_cb; }
void lv_display_flush_ready(lv_display_t* d) { d->flushing = false; }
bool lv_display_flush_is_last(lv_display_t* d) { return d->flush_last; }
void lv_display_set_user_data(lv_display_t* d, void* user_data) { d->user_data = user_data; }
void* lv_display_get_user_data(lv_display_t* d) { return d->user_data; }
int32_t lv_display_get_horizontal_resolution(const lv_display_t* d) {
    // Null stands for the default display, and without one the result is 0.
    d = d ? d : lv_global.disp_default;
    return d ? d->hor_res : 0;
}
int32_t lv_display_get_vertical_resolution(const lv_display_t* d) {
    d = d ? d : lv_global.disp_default;
    return d ? d->ver_res : 0;
}
void lv_display_set_dpi(lv_display_t* d, int32_t dpi) { d->dpi = dpi; }
// Unlike the resolution getters, null gives LV_DPI_DEF here and not the default display's value.
int32_t lv_display_get_dpi(const lv_display_t* d) { return d ? d->dpi : LV_DPI_DEF; }
lv_obj_t* lv_display_get_screen_active(lv_display_t* d) { return d ? d->act_scr : nullptr; }
lv_obj_t* lv_display_get_layer_top(lv_display_t* d) { return d ? d->top_layer : nullptr; }
lv_obj_t* lv_display_get_layer_sys(lv_display_t* d) { return d ? d->sys_layer : nullptr; }
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* d) { return d ? d->bottom_layer : nullptr; }
lv_timer_t* lv_display_get_refr_timer(lv_display_t* d) { return d->refr_timer; }

void lv_display_add_event_cb(lv_display_t* d, lv_event_cb_t cb, lv_event_code_t filter, void* user_data) {
    d->events = static_cast<lv_event_dsc_t*>(lv_realloc(d->events, sizeof(lv_event_dsc_t) * (d->event_cnt + 1)));
    d->events[d->event_cnt++] = lv_event_dsc_t{cb, filter, user_data};
}

void lv_display_send_event(lv_display_t* d, lv_event_code_t code, void* param) {
    // The array and its count are read afresh on each pass, so a callback may add another one even
    // if the array moves; the new one then also gets this event.
    for (uint32_t i = 0; i < d->event_cnt; i++) {
        if (d->events[i].filter != LV_EVENT_ALL && d->events[i].filter != code) continue;
        lv_event_t e = {nullptr, nullptr, code, d->events[i].user_data, param};
        // Handlers have to cast the target back to lv_display_t and must not use it as an object.
        e.original_target = reinterpret_cast<lv_obj_t*>(d); // the target of a display event is the display
        e.current_target = e.original_target;
        d->events[i].cb(&e);
    }
}

void lv_display_invalidate_area(lv_display_t* d, const lv_area_t* area) {
    if (!d) return;
    lv_area_t frame = {0, 0, d->hor_res - 1, d->ver_res - 1};
    lv_area_t a;
    // Parts outside the frame are cut off, and an area wholly outside is dropped.
    if (!lv_area_intersect(&a, area, &frame)) return;
    for (uint32_t i = 0; i < d->inv_cnt; i++) {
        // Already covered by a listed area, so listing it again would only draw the same pixels
        // twice.
        if (lv_area_is_in(&a, &d->inv_areas[i])) return;
    }
    if (d->inv_cnt == LV_INV_BUF_SIZE) {
        // Too many areas: one that covers them all.
        for (uint32_t i = 1; i < d->inv_cnt; i++) lv_area_join(&d->inv_areas[0], &d->inv_areas[0], &d->inv_areas[i]);
        // The new area got no slot of its own; without this join its change would not be redrawn.
        lv_area_join(&d->inv_areas[0], &d->inv_areas[0], &a);
        d->inv_cnt = 1;
        return;
    }
    d->inv_areas[d->inv_cnt++] = a;
}

void lv_display_refr_timer_cb(lv_timer_t* timer) { refresh(static_cast<lv_display_t*>(lv_timer_get_user_data(timer))); }

void lv_refr_now(lv_display_t* disp) {
    if (disp) {
        refresh(disp);
        return;
    }
    for (lv_display_t* d = lv_global.disp_head; d; d = d->next) refresh(d);
}

void lv_display_set_theme(lv_display_t* d, lv_theme_t* th) {
    LV_ASSERT_NULL(d);
    d->theme = th;
    // Only the active screen is restyled at once. A null theme is stored but leaves the present
    // styles alone.
    if (th && d->act_scr) lv_theme_apply(d->act_scr);
}

lv_theme_t* lv_display_get_theme(lv_display_t* d) { return d ? d->theme : nullptr; }
