// Apply rules shared by both themes: one row per object class, tested top
// to bottom, the first match adds its styles (and runs its special step).
#pragma once

#include "deps/lvgl/lvgl.h"

namespace lv_theme_rules {

// Steps some rows take besides adding styles.
enum Special : uint8_t {
    SpecialNone,
    SpecialScrollSnapCenter, // vertical scroll snap centre
    SpecialLongModeScroll,   // the object is a label: long mode scroll
    SpecialLongModeWrap,     // the object is a label: long mode wrap
};

// Matches objects without parent instead of a class. (Not null: a widget
// class that is not linked has a null address, and must match nothing.)
inline const lv_obj_class_t screen_rule_marker = {};
inline const lv_obj_class_t* const screen_rule = &screen_rule_marker;

// Every style of a theme's style record, which holds lv_style_t fields only.
template <class Styles>
void init_all(Styles* styles) {
    static_assert(sizeof(Styles) % sizeof(lv_style_t) == 0, "a style record holds styles only");
    auto* all = reinterpret_cast<lv_style_t*>(styles);
    for (size_t i = 0; i < sizeof(Styles) / sizeof(lv_style_t); i++) lv_style_init(&all[i]);
}

template <class Styles>
struct Add {
    lv_style_t Styles::*style;
    lv_style_selector_t selector;
};

template <class Styles>
struct Rule {
    const lv_obj_class_t* cls; // screen_rule: an object without parent
    Special special;
    Add<Styles> adds[4]; // unused entries have a null style
};

template <class Styles, size_t N>
void apply(const Rule<Styles> (&rules)[N], Styles* styles, lv_obj_t* obj) {
    for (const Rule<Styles>& r : rules) {
        bool match = r.cls == screen_rule ? lv_obj_get_parent(obj) == nullptr
                                          : lv_obj_get_parent(obj) != nullptr && lv_obj_check_type(obj, r.cls);
        if (!match) continue;
        if (r.special == SpecialScrollSnapCenter) lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        if (r.special == SpecialLongModeScroll) lv_label_set_long_mode(obj, LV_LABEL_LONG_SCROLL);
        if (r.special == SpecialLongModeWrap) lv_label_set_long_mode(obj, LV_LABEL_LONG_WRAP);
        for (const Add<Styles>& a : r.adds) {
            if (a.style) lv_obj_add_style(obj, &(styles->*a.style), a.selector);
        }
        return;
    }
}

// Initialises every style of the record and fills the three both themes
// share: a black screen, the normal text (grey, the normal font) and the
// focused text (white).
template <class Theme>
void init_shared_styles(Theme* theme, lv_color_t normal_grey) {
    auto& s = theme->styles;
    init_all(&s);
    lv_style_set_bg_opa(&s.screen, LV_OPA_COVER);
    lv_style_set_bg_color(&s.screen, lv_color_black());
    lv_style_set_text_opa(&s.normal, LV_OPA_COVER);
    lv_style_set_text_color(&s.normal, normal_grey);
    lv_style_set_text_font(&s.normal, theme->base.font_normal);
    lv_style_set_text_opa(&s.focused, LV_OPA_COVER);
    lv_style_set_text_color(&s.focused, lv_color_white());
}

// Allocates a theme record (zeroed, never freed) whose first field is the
// lv_theme_t, sets its display, fonts and apply callback, and initialises
// its styles.
template <class Theme>
lv_theme_t* alloc(lv_display_t* disp, lv_theme_apply_cb_t apply_cb, const lv_font_t* small, const lv_font_t* normal,
    const lv_font_t* large, void (*style_init)(Theme*)) {
    LV_ASSERT_NULL(disp);
    auto* theme = static_cast<Theme*>(lv_malloc_zeroed(sizeof(Theme)));
    theme->base.apply_cb = apply_cb;
    theme->base.disp = disp;
    theme->base.font_small = small;
    theme->base.font_normal = normal;
    theme->base.font_large = large;
    style_init(theme);
    return &theme->base;
}

constexpr lv_style_selector_t kMain = LV_PART_MAIN | LV_STATE_DEFAULT;
constexpr lv_style_selector_t kScrollbar = LV_PART_SCROLLBAR | LV_STATE_DEFAULT;
constexpr lv_style_selector_t kIndicator = LV_PART_INDICATOR | LV_STATE_DEFAULT;
constexpr lv_style_selector_t kFocused = LV_PART_MAIN | LV_STATE_FOCUSED;
constexpr lv_style_selector_t kEdited = LV_PART_MAIN | LV_STATE_EDITED;
constexpr lv_style_selector_t kDisabled = LV_PART_MAIN | LV_STATE_DISABLED;

} // namespace lv_theme_rules
