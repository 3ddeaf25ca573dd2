// Record layouts of the graphics library's objects, for classes derived from
// the built-in ones: a derived instance starts with the record of its base
// class (`lv_obj_t obj;`, `lv_label_t label;`, ...). Code that only uses the
// objects includes lvgl.h alone.
#pragma once

#include "lvgl.h"

typedef struct {
    const lv_style_t* style; // shared style, or the object's own local style
    lv_style_selector_t selector;
    bool is_local;
} lv_obj_style_t;

typedef struct {
    lv_event_cb_t cb;
    lv_event_code_t filter;
    void* user_data;
} lv_event_dsc_t;

// Invariants: every child's `parent` is this object and it appears once in
// `children`; only screens (parent null) carry `disp`; an object whose
// layout is valid has only descendants whose layout is valid too.
struct lv_obj_t {
    const lv_obj_class_t* class_p;
    lv_obj_t* parent;
    lv_obj_t** children; // heap array of child_cnt entries, in child order
    uint32_t child_cnt;
    lv_display_t* disp;     // screens and layers only
    lv_obj_style_t* styles; // heap array, later entries take precedence
    uint32_t style_cnt;
    lv_event_dsc_t* events; // heap array of user event callbacks
    uint32_t event_cnt;
    lv_group_t* group;
    void* user_data;
    lv_area_t coords; // screen coordinates after the last layout
    int32_t scroll_x; // content offset: children move left by scroll_x
    int32_t scroll_y;
    uint32_t flags; // lv_obj_flag_t
    lv_state_t state;
    uint8_t scrollbar_mode; // lv_scrollbar_mode_t
    uint8_t scroll_snap_x;
    uint8_t scroll_snap_y;
    bool being_deleted;
    // Nothing in this object's subtree changed since it was last laid out:
    // its coordinates and its last measured size still hold.
    bool layout_valid;
    // Changes whenever the object's styles or state (or an ancestor's, for
    // inherited properties) change: resolved properties of another epoch
    // are looked up afresh.
    uint8_t style_epoch;
    // The last size measured, for the parent's content size it was measured
    // against (measuring is asked again and again for nested content-sized
    // objects); `measured` is cleared whenever the size may have changed.
    uint32_t measured;
    int32_t measure_pcw;
    int32_t measure_pch;
    int32_t measure_w;
    int32_t measure_h;
};

struct lv_event_t {
    lv_obj_t* current_target;
    lv_obj_t* original_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
};

typedef struct {
    lv_obj_t obj;
    char* text; // owned copy, or the caller's buffer when static_txt
    bool static_txt;
    uint8_t long_mode;        // lv_label_long_mode_t
    lv_timer_t* scroll_timer; // redraws a scrolling label (scroll modes only)
    uint32_t scroll_start;    // tick at which the scroll started
    int32_t scroll_ofs;       // offset drawn last, in pixels
} lv_label_t;

typedef struct {
    lv_obj_t obj;
    const void* src;          // descriptor pointer, own path copy, or null
    lv_image_dsc_t* file_dsc; // decoded file (owned), when src is a path
    uint8_t src_type;         // lv_image_src_t
} lv_image_t;

typedef struct {
    lv_image_t img;
    lv_image_dsc_t dsc; // describes the caller's buffer
} lv_canvas_t;

typedef struct {
    lv_obj_t obj;
    int32_t cur_value;
    int32_t min_value;
    int32_t max_value;
} lv_bar_t;
