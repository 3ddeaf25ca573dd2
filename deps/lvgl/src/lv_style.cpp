// Styles and the cascade.
//
// An object's style list holds shared styles and its own local styles (one
// per selector, always after the shared ones). A property of a part is taken
// from the matching style whose state is most specific (the larger state
// value), the later entry winning a tie; text properties not set anywhere on
// the object are inherited from its parent's main part; everything else falls
// back to the property's default.
//
// Resolved values are remembered, so that the cascade and the inheritance
// chain are walked once per object, part and property until something
// changes. A change of an object's styles or state moves the style epoch of
// the object and of its subtree (lv_style_forget_resolved_tree); a change of
// a shared style, or of the tree, starts a new generation for every object
// (lv_style_forget_resolved). Entries of another epoch or generation no
// longer count.
#include <string.h>

#include <type_traits>

#include "lv_internal.h"

namespace {

constexpr uint32_t part_mask = 0xFF0000;
constexpr uint32_t state_mask = 0x00FFFF;

bool selector_matches(lv_style_selector_t have, lv_style_selector_t want) {
    uint32_t wp = want & part_mask, ws = want & state_mask;
    return (wp == LV_PART_ANY || (have & part_mask) == wp) && (ws == LV_STATE_ANY || (have & state_mask) == ws);
}

template <class T>
lv_style_value_t to_value(T v) {
    lv_style_value_t out;
    memset(&out, 0, sizeof(out));
    if constexpr (std::is_same_v<T, lv_color_t>)
        out.color = v;
    else if constexpr (std::is_pointer_v<T>)
        out.ptr = v;
    else
        out.num = int32_t(v);
    return out;
}

template <class T>
T from_value(lv_style_value_t v) {
    if constexpr (std::is_same_v<T, lv_color_t>)
        return v.color;
    else if constexpr (std::is_pointer_v<T>)
        return static_cast<T>(v.ptr);
    else
        return static_cast<T>(v.num);
}

lv_style_value_t num_value(int32_t n) { return to_value(n); }

struct Resolved {
    const lv_obj_t* obj;
    lv_style_value_t value;
    // Generation (bits 31..18, 0: never filled), the object's style epoch
    // (17..10), part number (9..6) and property (5..0) it was resolved for.
    uint32_t tag;
};
static_assert(LV_STYLE_NUM_BUILT_IN <= 64 && (LV_PART_ANY >> 16) < 16, "a tag holds every property and part");
// Direct-mapped, 512 entries (6 KB on the device): most of what the two
// panels' scenes look up between two changes.
constexpr uint32_t resolved_bits = 9;
constexpr uint32_t resolved_gen_limit = 1u << 14;
Resolved resolved[1u << resolved_bits];
uint32_t resolved_gen = 1;

uint32_t resolved_tag(const lv_obj_t* obj, uint32_t part_no, lv_style_prop_t prop) {
    return resolved_gen << 18 | uint32_t(obj->style_epoch) << 10 | part_no << 6 | prop;
}

Resolved& resolved_slot(const lv_obj_t* obj, uint32_t tag) {
    uint32_t key = uint32_t(uintptr_t(obj) >> 3) << 10 ^ (tag & 0x3FFu);
    return resolved[(key * 2654435761u) >> (32 - resolved_bits)];
}

// A style's quick "may it hold this property" test: a clear bit rules the
// property out without a search (props 32 apart share a bit).
uint32_t prop_bit(lv_style_prop_t prop) { return 1u << (prop & 31u); }

// Sets a property; returns false when it already had that value.
bool style_put(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    LV_ASSERT(style && style->sentinel == 0xAA55); // used before lv_style_init
    LV_ASSERT(prop != LV_STYLE_PROP_INV && prop < LV_STYLE_NUM_BUILT_IN);
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->values[i].prop == prop) {
            if (memcmp(&style->values[i].value, &value, sizeof(value)) == 0) return false;
            style->values[i].value = value;
            return true;
        }
    }
    style->values = static_cast<lv_style_const_prop_t*>(
        lv_realloc(style->values, sizeof(lv_style_const_prop_t) * (style->count + 1u)));
    style->values[style->count].prop = prop;
    style->values[style->count].value = value;
    style->count++;
    style->prop_bits |= prop_bit(prop);
    return true;
}

void style_clear(lv_style_t* style) {
    lv_free(style->values);
    lv_style_init(style);
}

// Looks the property up on this object only.
bool obj_find_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop, lv_style_value_t* out) {
    int32_t best_state = -1;
    for (int32_t i = int32_t(obj->style_cnt) - 1; i >= 0; i--) {
        const lv_obj_style_t& os = obj->styles[i];
        if ((os.selector & part_mask) != part) continue;
        lv_state_t st = lv_state_t(os.selector & state_mask);
        if (st & ~obj->state) continue;
        if (int32_t(st) <= best_state) continue;
        lv_style_value_t v;
        if (lv_style_get_prop(os.style, prop, &v)) {
            *out = v;
            best_state = st;
        }
    }
    return best_state >= 0;
}

lv_style_value_t resolve(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    lv_style_value_t v;
    if (obj_find_prop(obj, part, prop, &v)) return v;
    if (lv_style_prop_is_inherited(prop)) {
        for (const lv_obj_t* p = obj->parent; p; p = p->parent) {
            if (obj_find_prop(p, LV_PART_MAIN, prop, &v)) return v;
        }
    }
    if (part == LV_PART_MAIN && prop == LV_STYLE_WIDTH) return num_value(lv_obj_class_default_width(obj->class_p));
    if (part == LV_PART_MAIN && prop == LV_STYLE_HEIGHT) return num_value(lv_obj_class_default_height(obj->class_p));
    return lv_style_prop_get_default(prop);
}

} // namespace

// --- style records ----------------------------------------------------------

void lv_style_init(lv_style_t* style) {
    lv_style_forget_resolved();
    style->values = nullptr;
    style->count = 0;
    style->sentinel = 0xAA55;
    style->prop_bits = 0;
}

// Shared styles may be in use anywhere: changing one lays every display
// out afresh. (An object's own local style goes through lv_obj_style_changed.)
void lv_style_reset(lv_style_t* style) {
    style_clear(style);
    lv_style_forget_resolved();
    lv_layout_forget_all();
}

void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    style_put(style, prop, value);
    lv_style_forget_resolved();
    lv_layout_forget_all();
}

bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value) {
    if (!(style->prop_bits & prop_bit(prop))) return false;
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->values[i].prop == prop) {
            *value = style->values[i].value;
            return true;
        }
    }
    return false;
}

bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop) {
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->values[i].prop == prop) {
            memmove(&style->values[i], &style->values[i + 1], sizeof(lv_style_const_prop_t) * (style->count - i - 1u));
            style->count--;
            style->prop_bits = 0;
            for (uint16_t k = 0; k < style->count; k++) style->prop_bits |= prop_bit(style->values[k].prop);
            lv_style_forget_resolved();
            lv_layout_forget_all();
            return true;
        }
    }
    return false;
}

bool lv_style_prop_is_inherited(lv_style_prop_t prop) {
    switch (prop) {
    case LV_STYLE_TEXT_COLOR:
    case LV_STYLE_TEXT_OPA:
    case LV_STYLE_TEXT_FONT:
    case LV_STYLE_TEXT_LETTER_SPACE:
    case LV_STYLE_TEXT_LINE_SPACE:
    case LV_STYLE_TEXT_ALIGN: return true;
    default: return false;
    }
}

lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop) {
    switch (prop) {
    case LV_STYLE_MAX_WIDTH:
    case LV_STYLE_MAX_HEIGHT: return num_value(LV_COORD_MAX);
    case LV_STYLE_BG_COLOR: return to_value(lv_color_white());
    case LV_STYLE_BG_GRAD_COLOR:
    case LV_STYLE_TEXT_COLOR:
    case LV_STYLE_BORDER_COLOR:
    case LV_STYLE_IMAGE_RECOLOR: return to_value(lv_color_black());
    case LV_STYLE_TEXT_OPA:
    case LV_STYLE_IMAGE_OPA:
    case LV_STYLE_BORDER_OPA:
    case LV_STYLE_OPA: return num_value(LV_OPA_COVER);
    case LV_STYLE_TEXT_FONT: return to_value(lv_font_get_default());
    default: return num_value(0);
    }
}

// --- styles of objects -----------------------------------------------------------

void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    LV_ASSERT_NULL(obj);
    LV_ASSERT_NULL(style);
    uint32_t at = 0;
    while (at < obj->style_cnt && !obj->styles[at].is_local) at++;
    obj->styles = static_cast<lv_obj_style_t*>(lv_realloc(obj->styles, sizeof(lv_obj_style_t) * (obj->style_cnt + 1)));
    memmove(&obj->styles[at + 1], &obj->styles[at], sizeof(lv_obj_style_t) * (obj->style_cnt - at));
    obj->styles[at] = lv_obj_style_t{style, selector, false};
    obj->style_cnt++;
    lv_obj_style_changed(obj);
}

void lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    LV_ASSERT_NULL(obj);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        lv_obj_style_t os = obj->styles[i];
        bool match = selector_matches(os.selector, selector) && (style == nullptr ? true : os.style == style);
        if (!match) {
            obj->styles[kept++] = os;
            continue;
        }
        if (os.is_local) {
            lv_style_t* local = const_cast<lv_style_t*>(os.style);
            style_clear(local);
            lv_free(local);
        }
    }
    obj->style_cnt = kept;
    lv_obj_style_changed(obj);
}

void lv_obj_remove_style_all(lv_obj_t* obj) { lv_obj_remove_style(obj, nullptr, LV_PART_ANY | LV_STATE_ANY); }

void lv_obj_style_free_all(lv_obj_t* obj) {
    lv_style_forget_resolved(); // the object goes; its address may come back
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (obj->styles[i].is_local) {
            lv_style_t* local = const_cast<lv_style_t*>(obj->styles[i].style);
            style_clear(local);
            lv_free(local);
        }
    }
    lv_free(obj->styles);
    obj->styles = nullptr;
    obj->style_cnt = 0;
}

void lv_obj_set_local_style_prop(
    lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value, lv_style_selector_t selector) {
    LV_ASSERT_NULL(obj);
    lv_style_t* local = nullptr;
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (obj->styles[i].is_local && obj->styles[i].selector == selector) {
            local = const_cast<lv_style_t*>(obj->styles[i].style);
            break;
        }
    }
    if (!local) {
        local = static_cast<lv_style_t*>(lv_malloc(sizeof(lv_style_t)));
        lv_style_init(local);
        obj->styles =
            static_cast<lv_obj_style_t*>(lv_realloc(obj->styles, sizeof(lv_obj_style_t) * (obj->style_cnt + 1)));
        obj->styles[obj->style_cnt++] = lv_obj_style_t{local, selector, true};
    }
    if (style_put(local, prop, value)) {
        lv_obj_style_changed(obj);
        return;
    }
    // The same value again (widgets set their sizes on every update): drawn
    // and laid out again as after any change, but nothing resolved is lost.
    lv_obj_invalidate(obj);
    lv_obj_mark_layout_dirty(obj);
}

lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    LV_ASSERT_NULL(obj);
    uint32_t part_no = (part & part_mask) >> 16;
    if (part & ~part_mask) return resolve(obj, part, prop); // not a plain part: never remembered
    uint32_t tag = resolved_tag(obj, part_no, prop);
    Resolved& r = resolved_slot(obj, tag);
    if (r.obj == obj && r.tag == tag) return r.value;
    r.value = resolve(obj, part, prop);
    r.obj = obj;
    r.tag = tag;
    return r.value;
}

void lv_style_forget_resolved(void) {
    if (++resolved_gen == resolved_gen_limit) { // wrapped: old entries could match again
        memset(resolved, 0, sizeof(resolved));
        resolved_gen = 1;
    }
}

void lv_style_forget_resolved_tree(lv_obj_t* obj) {
    // An epoch that comes round again could meet entries of its last round.
    if (++obj->style_epoch == 0) lv_style_forget_resolved();
    for (uint32_t i = 0; i < obj->child_cnt; i++) lv_style_forget_resolved_tree(obj->children[i]);
}

int32_t lv_obj_style_num(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    return lv_obj_get_style_prop(obj, part, prop).num;
}

lv_color_t lv_obj_style_color(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    return lv_obj_get_style_prop(obj, part, prop).color;
}

const void* lv_obj_style_ptr(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    return lv_obj_get_style_prop(obj, part, prop).ptr;
}

const lv_font_t* lv_obj_get_font(const lv_obj_t* obj) {
    auto* f = static_cast<const lv_font_t*>(lv_obj_style_ptr(obj, LV_PART_MAIN, LV_STYLE_TEXT_FONT));
    return f ? f : lv_font_get_default();
}

void lv_obj_report_style_change(lv_style_t* style) {
    (void)style;
    lv_style_forget_resolved();
    lv_layout_forget_all();
    for (lv_display_t* d = lv_global.disp_head; d; d = d->next) {
        d->layout_dirty = true;
        lv_area_t all = {0, 0, d->hor_res - 1, d->ver_res - 1};
        lv_display_invalidate_area(d, &all);
    }
}

// --- generated setters and getters ---------------------------------------------

#define LV_STYLE_SETTER_NUM(name, prop, type)                                                                    \
    void lv_style_set_##name(lv_style_t* style, type value) { lv_style_set_prop(style, prop, to_value(value)); } \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector) {                      \
        lv_obj_set_local_style_prop(obj, prop, to_value(value), selector);                                       \
    }                                                                                                            \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {                                          \
        return from_value<type>(lv_obj_get_style_prop(obj, part, prop));                                         \
    }
#include "lv_style_props.inc"
#undef LV_STYLE_SETTER_NUM

void lv_style_set_pad_all(lv_style_t* s, int32_t v) {
    lv_style_set_pad_left(s, v);
    lv_style_set_pad_right(s, v);
    lv_style_set_pad_top(s, v);
    lv_style_set_pad_bottom(s, v);
}
void lv_style_set_pad_hor(lv_style_t* s, int32_t v) {
    lv_style_set_pad_left(s, v);
    lv_style_set_pad_right(s, v);
}
void lv_style_set_pad_ver(lv_style_t* s, int32_t v) {
    lv_style_set_pad_top(s, v);
    lv_style_set_pad_bottom(s, v);
}
void lv_style_set_pad_gap(lv_style_t* s, int32_t v) {
    lv_style_set_pad_row(s, v);
    lv_style_set_pad_column(s, v);
}
void lv_style_set_margin_all(lv_style_t* s, int32_t v) {
    lv_style_set_margin_hor(s, v);
    lv_style_set_margin_ver(s, v);
}
void lv_style_set_margin_hor(lv_style_t* s, int32_t v) {
    lv_style_set_margin_left(s, v);
    lv_style_set_margin_right(s, v);
}
void lv_style_set_margin_ver(lv_style_t* s, int32_t v) {
    lv_style_set_margin_top(s, v);
    lv_style_set_margin_bottom(s, v);
}
void lv_style_set_size(lv_style_t* s, int32_t w, int32_t h) {
    lv_style_set_width(s, w);
    lv_style_set_height(s, h);
}
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_hor(obj, v, sel);
    lv_obj_set_style_pad_ver(obj, v, sel);
}
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_left(obj, v, sel);
    lv_obj_set_style_pad_right(obj, v, sel);
}
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_top(obj, v, sel);
    lv_obj_set_style_pad_bottom(obj, v, sel);
}
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_row(obj, v, sel);
    lv_obj_set_style_pad_column(obj, v, sel);
}
void lv_obj_set_style_size(lv_obj_t* obj, int32_t w, int32_t h, lv_style_selector_t sel) {
    lv_obj_set_style_width(obj, w, sel);
    lv_obj_set_style_height(obj, h, sel);
}
