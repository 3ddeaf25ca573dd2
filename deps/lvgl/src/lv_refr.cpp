// Drawing object trees, and the software renderer's unit.
//
// An object draws its background, then its own content (text, image, bar
// indicator), then its children clipped to itself (unless it lets them
// overflow), then its scrollbar. With threads, the renderer runs in its own
// thread: the refreshing thread hands it one area at a time and waits until
// the area is drawn.
#include <string.h>

#include "lv_internal.h"

// Turns the object trees of a display into fill, image and label calls of the software renderer,
// limited to one area of the display's buffer. lv_draw_dispatch gets a task to
// lv_draw_task_render, either directly or through draw_thread_body; that clears the area and walks
// the root layers with lv_refr_draw_tree, whose clip narrows on the way down. The two threads
// share lv_global.draw_task and the draw_start and draw_done syncs, which lv_draw_sw_init sets up
// along with the flag that picks the route.
void lv_label_get_self_size(lv_obj_t* obj, int32_t content_w, lv_point_t* size);
void lv_image_get_self_size(lv_obj_t* obj, lv_point_t* size);
void lv_bar_get_indicator_area(const lv_obj_t* obj, lv_area_t* area);

namespace {

int32_t style(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) { return lv_obj_style_num(obj, part, prop); }

// Scales the part's opacity by the object's main opacity: 128 and 128 give 16384 / 255 = 64. That
// main opacity is not an inherited property, so a parent's value does not fade its children here.
lv_opa_t scaled_opa(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    return lv_opa_t(style(obj, part, prop) * style(obj, LV_PART_MAIN, LV_STYLE_OPA) / 255);
}

void draw_rect_part(const lv_draw_layer_t* layer, const lv_obj_t* obj, lv_part_t part, const lv_area_t* area) {
    lv_draw_rect_dsc_t d;
    d.opa = scaled_opa(obj, part, LV_STYLE_BG_OPA);
    // Read from the main part whichever part is drawn, and set before the opacity test because the
    // border reuses it.
    d.blend_mode = lv_blend_mode_t(style(obj, LV_PART_MAIN, LV_STYLE_BLEND_MODE));
    if (d.opa) {
        d.color = lv_obj_style_color(obj, part, LV_STYLE_BG_COLOR);
        d.radius = style(obj, part, LV_STYLE_RADIUS);
        d.grad_dir = lv_grad_dir_t(style(obj, part, LV_STYLE_BG_GRAD_DIR));
        d.grad_color = lv_obj_style_color(obj, part, LV_STYLE_BG_GRAD_COLOR);
        lv_draw_sw_fill(layer, area, &d);
    }
    int32_t bw = style(obj, part, LV_STYLE_BORDER_WIDTH);
    lv_opa_t bo = scaled_opa(obj, part, LV_STYLE_BORDER_OPA);
    if (bw > 0 && bo) {
        lv_draw_rect_dsc_t b = {lv_obj_style_color(obj, part, LV_STYLE_BORDER_COLOR), bo, 0, LV_GRAD_DIR_NONE,
            lv_color_black(), d.blend_mode};
        // The side strips leave out the rows of the top and bottom strips, so a translucent border
        // is not blended twice in the corners. For an area 0..9 both ways and a width of 2, the
        // top takes rows 0-1, the bottom 8-9 and the sides 2-7.
        lv_area_t s[4] = {{area->x1, area->y1, area->x2, area->y1 + bw - 1},
            {area->x1, area->y2 - bw + 1, area->x2, area->y2},
            {area->x1, area->y1 + bw, area->x1 + bw - 1, area->y2 - bw},
            {area->x2 - bw + 1, area->y1 + bw, area->x2, area->y2 - bw}};
        for (const lv_area_t& e : s) lv_draw_sw_fill(layer, &e, &b);
    }
}

void draw_image_content(const lv_draw_layer_t* layer, lv_obj_t* obj) {
    const lv_image_dsc_t* img = lv_image_get_dsc(obj);
    if (!img) return;
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    lv_draw_image_dsc_t d;
    d.opa = scaled_opa(obj, LV_PART_MAIN, LV_STYLE_IMAGE_OPA);
    d.recolor = lv_obj_style_color(obj, LV_PART_MAIN, LV_STYLE_IMAGE_RECOLOR);
    d.recolor_opa = lv_opa_t(style(obj, LV_PART_MAIN, LV_STYLE_IMAGE_RECOLOR_OPA));
    d.blend_mode = lv_blend_mode_t(style(obj, LV_PART_MAIN, LV_STYLE_BLEND_MODE));
    lv_draw_sw_image(layer, content.x1, content.y1, img, &d);
}

void draw_scrollbar(const lv_draw_layer_t* layer, lv_obj_t* obj) {
    if (!(obj->flags & LV_OBJ_FLAG_SCROLLABLE)) return;
    if (obj->scrollbar_mode != LV_SCROLLBAR_MODE_ON && obj->scrollbar_mode != LV_SCROLLBAR_MODE_AUTO) return;
    int32_t sw = style(obj, LV_PART_SCROLLBAR, LV_STYLE_WIDTH);
    if (sw <= 0) return;
    int32_t bottom = lv_obj_get_scroll_bottom(obj);
    if (bottom < 0) bottom = 0;
    int32_t top = obj->scroll_y;
    // Automatic mode shows no bar when there is nothing to scroll; the "on" mode goes on and gets
    // a bar of the full height.
    if (obj->scrollbar_mode == LV_SCROLLBAR_MODE_AUTO && top <= 0 && bottom <= 0) return;
    int32_t h = lv_obj_get_height(obj);
    int32_t total = h + top + bottom;
    // The bar's share of the height is the visible share of the content. With h = 100, top = 50
    // and bottom = 150, total is 300 and len 33; pos is then 67 * 50 / 200 = 16.
    int32_t len = total > 0 ? h * h / total : h;
    if (len < sw) len = sw;
    int32_t range = top + bottom;
    // Uses len after its minimum was applied, so that at the end of the scroll range (bottom = 0)
    // the bar stops exactly at the object's last row.
    int32_t pos = range > 0 ? (h - len) * top / range : 0;
    int32_t pad_r = style(obj, LV_PART_SCROLLBAR, LV_STYLE_PAD_RIGHT);
    lv_area_t bar = {
        obj->coords.x2 - pad_r - sw + 1, obj->coords.y1 + pos, obj->coords.x2 - pad_r, obj->coords.y1 + pos + len - 1};
    draw_rect_part(layer, obj, LV_PART_SCROLLBAR, &bar);
}

void draw_self(const lv_draw_layer_t* layer, lv_obj_t* obj) {
    draw_rect_part(layer, obj, LV_PART_MAIN, &obj->coords);
    const lv_obj_class_t* b = lv_obj_builtin_class(obj);
    if (b == &lv_label_class) {
        lv_label_draw(layer, obj);
    } else if (b == &lv_image_class || b == &lv_canvas_class) {
        draw_image_content(layer, obj);
    } else if (b == &lv_bar_class) {
        lv_area_t ind;
        lv_bar_get_indicator_area(obj, &ind);
        if (!lv_area_is_empty(&ind)) draw_rect_part(layer, obj, LV_PART_INDICATOR, &ind);
    }
}

// Loops until lv_draw_sw_deinit deletes the thread. Each start signal is answered by a done
// signal, even without a task, so a waiting dispatcher is released.
void draw_thread_body(void*) {
    for (;;) {
        lv_thread_sync_wait(&lv_global.draw_start);
        if (lv_global.draw_task) lv_draw_task_render(lv_global.draw_task);
        lv_thread_sync_signal(&lv_global.draw_done);
    }
}

} // namespace

void lv_obj_get_self_size(lv_obj_t* obj, int32_t content_w, lv_point_t* size) {
    const lv_obj_class_t* b = lv_obj_builtin_class(obj);
    if (b == &lv_label_class) {
        lv_label_get_self_size(obj, content_w, size);
    } else if (b == &lv_image_class || b == &lv_canvas_class) {
        lv_image_get_self_size(obj, size);
    } else {
        size->x = -1;
        size->y = -1;
    }
}

void lv_refr_draw_tree(const lv_draw_layer_t* layer, lv_obj_t* obj) {
    if (obj->flags & LV_OBJ_FLAG_HIDDEN) return;
    // A copy, so narrowing the clip for this object leaves the caller's layer unchanged for its
    // siblings.
    lv_draw_layer_t own = *layer;
    bool visible = lv_area_intersect(&own.clip, &layer->clip, &obj->coords);
    if (visible) draw_self(&own, obj);
    const lv_draw_layer_t* child_layer = (obj->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE) ? layer : &own;
    // Children that may overflow are still visited when the object itself lies outside the clip;
    // otherwise the whole subtree is skipped.
    if (child_layer == &own && !visible) return;
    for (uint32_t i = 0; i < obj->child_cnt; i++) lv_refr_draw_tree(child_layer, obj->children[i]);
    if (visible) draw_scrollbar(&own, obj);
}

void lv_draw_task_render(const lv_draw_task_t* task) {
    lv_display_t* d = task->disp;
    lv_draw_layer_t layer;
    layer.buf = d->buf;
    layer.cf = d->color_format;
    layer.w = d->hor_res;
    layer.h = d->ver_res;
    layer.stride = int32_t(lv_draw_buf_width_to_stride(uint32_t(d->hor_res), d->color_format));
    lv_area_t frame = {0, 0, d->hor_res - 1, d->ver_res - 1};
    // Keeps the clearing below within the buffer when the task's area reaches past the display; an
    // area wholly outside draws nothing.
    if (!lv_area_intersect(&layer.clip, &task->area, &frame)) return;
    // What lies behind every layer is black.
    uint32_t bpp = lv_color_format_get_bpp(d->color_format) / 8;
    for (int32_t y = layer.clip.y1; y <= layer.clip.y2; y++) {
        memset(layer.buf + y * layer.stride + layer.clip.x1 * bpp, 0, size_t(lv_area_get_width(&layer.clip)) * bpp);
    }
    // Drawn in this order, so later roots cover earlier ones.
    lv_obj_t* roots[] = {d->bottom_layer, d->act_scr, d->top_layer, d->sys_layer};
    for (lv_obj_t* r : roots) {
        if (r) lv_refr_draw_tree(&layer, r);
    }
}

void lv_draw_sw_init(void) {
    // Both syncs must exist before the thread starts, since it waits on draw_start at once.
    lv_thread_sync_init(&lv_global.draw_start);
    lv_thread_sync_init(&lv_global.draw_done);
    // If the thread can't be started the flag stays false and lv_draw_dispatch renders in the
    // calling thread.
    lv_global.draw_thread_running =
        lv_thread_init(&lv_global.draw_thread, LV_DRAW_SW_THREAD_NAME, LV_DRAW_SW_THREAD_PRIO, draw_thread_body,
            LV_DRAW_SW_THREAD_STACK_SIZE, nullptr) == LV_RESULT_OK;
}

void lv_draw_sw_deinit(void) {
    // The thread goes first, because it uses the syncs deleted next.
    if (lv_global.draw_thread_running) lv_thread_delete(&lv_global.draw_thread);
    lv_thread_sync_delete(&lv_global.draw_start);
    lv_thread_sync_delete(&lv_global.draw_done);
}

// Renders one area, in the render thread when there is one.
void lv_draw_dispatch(lv_draw_task_t* task) {
    if (!lv_global.draw_thread_running) {
        lv_draw_task_render(task);
        return;
    }
    // Stored before the signal, so the render thread finds the task when it wakes.
    lv_global.draw_task = task;
    lv_thread_sync_signal(&lv_global.draw_start);
    // Blocking here keeps the caller's task valid while it is drawn and lets a single task slot
    // suffice. It also keeps this thread away from the table of resolved style values, which
    // lookups during drawing write without a lock.
    lv_thread_sync_wait(&lv_global.draw_done);
    lv_global.draw_task = nullptr;
}
