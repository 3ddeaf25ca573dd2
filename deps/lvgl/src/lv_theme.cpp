// Themes: an apply callback per display that adds shared styles to each new
// object; a parent theme is applied first.
#include "lv_internal.h"

namespace {

// Restyles an object from the theme of its display. lv_theme_apply drops the object's shared
// styles, then apply_chain recurses to the topmost parent and runs the callbacks on the way back,
// so a derived theme acts after its parent. The recursion ends only at a null parent, so parent
// links must not form a loop. The font getters use the same theme lookup.
void apply_chain(lv_theme_t* th, lv_obj_t* obj) {
    if (th->parent) apply_chain(th->parent, obj);
    if (th->apply_cb) th->apply_cb(th, obj);
}

lv_theme_t* theme_of(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th;
}

} // namespace

// A null object selects the default display; the result is null when there is no display or it has
// no theme.
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
    lv_display_t* d = obj ? lv_obj_get_display(obj) : lv_display_get_default();
    return d ? d->theme : nullptr;
}

void lv_theme_apply(lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    lv_theme_t* th = theme_of(obj);
    // Leaving before the loop means an object without a theme keeps its shared styles.
    if (!th) return;
    // Shared styles go; the object's own (local) styles stay.
    uint32_t kept = 0;
    // Compacts in place: kept never passes i, so no unread entry is overwritten. Local, shared,
    // local becomes the two local ones in their old order, with a count of 2.
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (obj->styles[i].is_local) obj->styles[kept++] = obj->styles[i];
    }
    obj->style_cnt = kept;
    lv_style_forget_resolved_tree(obj);
    apply_chain(th, obj);
    lv_obj_style_changed(obj);
}

void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent) { new_theme->parent = parent; }

void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb) { theme->apply_cb = apply_cb; }

const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj) {
    lv_theme_t* th = theme_of(obj);
    // Falls back to the default font when there is no theme or the theme leaves this size null.
    return th && th->font_small ? th->font_small : lv_font_get_default();
}

const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj) {
    lv_theme_t* th = theme_of(obj);
    return th && th->font_normal ? th->font_normal : lv_font_get_default();
}

const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj) {
    lv_theme_t* th = theme_of(obj);
    return th && th->font_large ? th->font_large : lv_font_get_default();
}
