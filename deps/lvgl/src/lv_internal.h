// Shared internals of the graphics library: global state, displays, timers,
// and the seams between objects, layout and rendering.
#pragma once

#include "../lvgl_private.h"

struct lv_timer_t {
    lv_timer_t* next;
    lv_timer_cb_t cb;
    void* user_data;
    uint32_t period;      // ms; 0 runs on every handler pass
    uint32_t last_run;    // tick of the last run (or of creation/reset)
    int32_t repeat_count; // -1 for ever
    uint32_t run_id;      // handler pass in which it last ran
    bool paused;
    bool auto_delete; // delete when the repeat count reaches 0 (else pause)
};

struct lv_group_t {
    lv_obj_t** objs;
    uint32_t obj_cnt;
    lv_obj_t* focused;
    bool wrap;
};

struct lv_display_t {
    lv_display_t* next;
    int32_t hor_res;
    int32_t ver_res;
    int32_t dpi;
    lv_color_format_t color_format;
    uint8_t* buf; // the whole frame, row-major, top row first
    uint32_t buf_size;
    lv_display_render_mode_t render_mode;
    lv_display_flush_cb_t flush_cb;
    void* user_data;
    lv_theme_t* theme;
    lv_obj_t* bottom_layer;
    lv_obj_t* act_scr;
    lv_obj_t* top_layer;
    lv_obj_t* sys_layer;
    lv_obj_t** screens; // every screen of the display (heap array)
    uint32_t screen_cnt;
    lv_timer_t* refr_timer;
    lv_area_t inv_areas[LV_INV_BUF_SIZE];
    uint32_t inv_cnt;
    lv_event_dsc_t* events;
    uint32_t event_cnt;
    bool layout_dirty; // some object's size, position or style changed
    bool flushing;     // flush_cb called, lv_display_flush_ready not yet
    bool flush_last;
    bool rendering; // inside a refresh: invalidation is recorded later
};

// One area of one display to render; handed to the render thread.
typedef struct {
    lv_display_t* disp;
    lv_area_t area;
} lv_draw_task_t;

typedef struct {
    bool initialized;
    lv_display_t* disp_head;
    lv_display_t* disp_default;
    lv_timer_t* timer_head;
    uint32_t timer_run_id;
    bool timer_list_changed;     // a timer was created or deleted in a callback
    uint32_t periodic_next_tick; // lv_timer_periodic_handler's next due tick
    uint32_t tick;
    lv_tick_get_cb_t tick_cb;
    lv_delay_cb_t delay_cb;
    lv_log_print_g_cb_t log_cb;
    lv_mutex_t lock;
    lv_group_t* group_default;
    lv_fs_drv_t* fs_drivers[LV_FS_MAX_DRIVERS];
    // The software renderer's unit: a thread (when the OS layer has threads)
    // woken with a task and signalling back when it is done.
    bool draw_thread_running;
    lv_thread_t draw_thread;
    lv_thread_sync_t draw_start;
    lv_thread_sync_t draw_done;
    lv_draw_task_t* draw_task;
} lv_global_t;

extern lv_global_t lv_global;

// Objects.
lv_obj_t* lv_obj_get_root(const lv_obj_t* obj);
bool lv_obj_is_on_screen_tree(const lv_obj_t* obj); // on a shown screen or a layer
// The object, its ancestors and the display need laying out again.
void lv_obj_mark_layout_dirty(const lv_obj_t* obj);
const lv_obj_class_t* lv_obj_builtin_class(const lv_obj_t* obj);
int32_t lv_obj_class_default_width(const lv_obj_class_t* c);
int32_t lv_obj_class_default_height(const lv_obj_class_t* c);
void lv_obj_area_invalidate(const lv_obj_t* obj, const lv_area_t* area);

// Layout: lays out every tree of the display; returns after the size-changed
// handlers have run and the layout is clean again.
void lv_layout_update_display(lv_display_t* disp);
void lv_layout_obj_deleted(lv_obj_t* obj);
// Drop what the layout kept of an object (its measured sizes, the validity
// of its coordinates): of one object, of a subtree, or of every object when a
// shared style changed.
void lv_layout_forget(lv_obj_t* obj);
void lv_layout_forget_tree(lv_obj_t* obj);
void lv_layout_forget_all(void);
// Natural size of an object's own content (label text, image), or -1.
void lv_obj_get_self_size(lv_obj_t* obj, int32_t content_w, lv_point_t* size);

// Styles.
int32_t lv_obj_style_num(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
lv_color_t lv_obj_style_color(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
const void* lv_obj_style_ptr(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
void lv_obj_style_free_all(lv_obj_t* obj);
void lv_obj_style_changed(lv_obj_t* obj);
// Something resolved properties depend on changed: a shared style or the
// tree (every object's properties are looked up afresh), or an object's
// style list or state (the object's and its subtree's).
void lv_style_forget_resolved(void);
void lv_style_forget_resolved_tree(lv_obj_t* obj);

// Rendering: a target buffer and a clip rectangle (screen coordinates).
typedef struct {
    uint8_t* buf;
    int32_t stride;
    int32_t w;
    int32_t h;
    lv_color_format_t cf;
    lv_area_t clip;
} lv_draw_layer_t;

typedef struct {
    lv_color_t color;
    lv_opa_t opa;
    int32_t radius;
    lv_grad_dir_t grad_dir;
    lv_color_t grad_color;
    lv_blend_mode_t blend_mode;
} lv_draw_rect_dsc_t;

void lv_draw_sw_fill(const lv_draw_layer_t* layer, const lv_area_t* coords, const lv_draw_rect_dsc_t* dsc);
void lv_draw_sw_glyph(const lv_draw_layer_t* layer, int32_t x, int32_t y, const lv_font_glyph_dsc_t* g,
    const uint8_t* bitmap, lv_color_t color, lv_opa_t opa);
typedef struct {
    lv_opa_t opa;
    lv_color_t recolor;
    lv_opa_t recolor_opa;
    lv_blend_mode_t blend_mode;
} lv_draw_image_dsc_t;
void lv_draw_sw_image(
    const lv_draw_layer_t* layer, int32_t x, int32_t y, const lv_image_dsc_t* img, const lv_draw_image_dsc_t* dsc);

// Draws one object tree into the layer (clipped to layer->clip).
void lv_refr_draw_tree(const lv_draw_layer_t* layer, lv_obj_t* obj);
void lv_label_draw(const lv_draw_layer_t* layer, lv_obj_t* obj);
void lv_draw_task_render(const lv_draw_task_t* task);
void lv_draw_sw_init(void);
void lv_draw_sw_deinit(void);

// Areas.
bool lv_area_intersect(lv_area_t* res, const lv_area_t* a, const lv_area_t* b);
bool lv_area_is_in(const lv_area_t* inner, const lv_area_t* outer);
void lv_area_join(lv_area_t* res, const lv_area_t* a, const lv_area_t* b);
static inline bool lv_area_is_empty(const lv_area_t* a) { return a->x2 < a->x1 || a->y2 < a->y1; }

// Text.
const lv_font_t* lv_obj_get_font(const lv_obj_t* obj);
uint32_t lv_text_utf8_next(const char* txt, uint32_t* i);
// Length in bytes of the next line of `txt` that fits max_width.
uint32_t lv_text_get_next_line(const char* txt, const lv_font_t* font, int32_t letter_space, int32_t max_width,
    lv_text_flag_t flag, int32_t* line_width);
int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font, int32_t letter_space);

// Timers, displays, groups, fs: teardown.
void lv_timer_core_deinit(void);
void lv_display_refr_timer_cb(lv_timer_t* timer);
void lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param);
void lv_display_remove_screen(lv_display_t* disp, lv_obj_t* scr);
void lv_group_obj_deleted(lv_obj_t* obj);
