// Objects: classes, the object tree, flags and states, events, position and
// size setters, geometry, scrolling and invalidation.
//
// An object belongs to the display of its screen. Creating, deleting or
// restyling an object marks the display's layout dirty; the next refresh (or
// lv_obj_update_layout) lays the display out again and redraws what moved.
#include <string.h>

#include "lv_internal.h"

namespace {

// Flags are added with |= to the zeroed object. lv_obj_class ends the base chain, so this
// constructor runs before those of derived classes, and a derived constructor can still clear any
// of these defaults.
void obj_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    obj->flags |= LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SCROLL_ELASTIC |
                  LV_OBJ_FLAG_SCROLL_MOMENTUM | LV_OBJ_FLAG_SCROLL_CHAIN | LV_OBJ_FLAG_SCROLL_WITH_ARROW |
                  LV_OBJ_FLAG_SCROLL_ON_FOCUS | LV_OBJ_FLAG_GESTURE_BUBBLE;
    obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
}

// Runs the constructors of `c` and its bases, base first.
void construct_chain(const lv_obj_class_t* c, lv_obj_t* obj) {
    if (!c) return;
    construct_chain(c->base_class, obj);
    if (c->constructor_cb) c->constructor_cb(c, obj);
}

// A class that leaves instance_size at 0 takes the size of its nearest base that sets one. A
// derived struct with extra fields must give its own size, or its fields would lie past the
// allocation.
uint32_t class_instance_size(const lv_obj_class_t* c) {
    for (; c; c = c->base_class) {
        if (c->instance_size) return c->instance_size;
    }
    return sizeof(lv_obj_t);
}

// Closes the gap and keeps the order of the rest, which lv_obj_get_child and lv_obj_get_index
// depend on: removing B from A, B, C moves one pointer and leaves A, C. A child that is not in the
// array changes nothing.
void child_array_remove(lv_obj_t* parent, lv_obj_t* child) {
    for (uint32_t i = 0; i < parent->child_cnt; i++) {
        if (parent->children[i] == child) {
            memmove(&parent->children[i], &parent->children[i + 1], sizeof(lv_obj_t*) * (parent->child_cnt - i - 1));
            parent->child_cnt--;
            if (parent->child_cnt == 0) {
                // The pointer must become null together with the free: obj_delete_core frees the
                // array again when the parent goes, and the next child created passes it to
                // lv_realloc.
                lv_free(parent->children);
                parent->children = nullptr;
            }
            return;
        }
    }
}

// Deletes the subtree depth first, children before their parent. Each child takes itself out of
// the array through child_array_remove, which is what ends the loop over child_cnt.
void obj_delete_core(lv_obj_t* obj) {
    // Set before the children go, so that their deletion sends no child events to an object that
    // is itself on the way out.
    obj->being_deleted = true;
    // Sent while children, styles and callbacks are all still in place, so a handler can use the
    // whole object for the last time.
    lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr);
    while (obj->child_cnt) obj_delete_core(obj->children[obj->child_cnt - 1]);
    // Destructors run from the derived class to the root, the reverse of construct_chain, so a
    // derived destructor can still use what its bases own.
    for (const lv_obj_class_t* c = obj->class_p; c; c = c->base_class) {
        if (c->destructor_cb) c->destructor_cb(c, obj);
    }
    // The group, layout and style modules get the pointer while the object is still allocated, so
    // these calls must stay above the final lv_free.
    lv_group_obj_deleted(obj);
    lv_layout_obj_deleted(obj);
    lv_obj_style_free_all(obj);
    lv_free(obj->events);
    lv_free(obj->children);
    if (obj->parent) {
        // The object leaves the array before the parent hears of it, so handlers count only the
        // remaining children. The object passed as param has already lost its styles, callbacks
        // and children; use it only to tell which child went.
        child_array_remove(obj->parent, obj);
        if (!obj->parent->being_deleted) {
            lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
            lv_obj_send_event(obj->parent, LV_EVENT_CHILD_DELETED, obj);
        }
    } else if (obj->disp) {
        lv_display_remove_screen(obj->disp, obj);
    }
    lv_free(obj);
}

// Common path of the position, size, alignment and flex setters: each stores a local style
// property on the main part and leaves coords alone. New coordinates appear when the layout runs.
void set_num(lv_obj_t* obj, lv_style_prop_t prop, int32_t v) {
    lv_style_value_t value;
    // Clears the bytes that num does not cover, so the stored value holds nothing undefined.
    memset(&value, 0, sizeof(value));
    value.num = v;
    lv_obj_set_local_style_prop(obj, prop, value, LV_PART_MAIN);
}

// Scrollable content extent below and to the right of the content area.
void content_extent(lv_obj_t* obj, int32_t* bottom, int32_t* right) {
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    // Starting from the content's own edge keeps both results at 0 or more. With content.y2 = 99
    // and the lowest child ending at 149, bottom is 50; if all children fit, it is 0.
    int32_t max_y = content.y2, max_x = content.x2;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        // Hidden and floating children do not extend the scrollable range.
        if (c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        if (c->coords.y2 > max_y) max_y = c->coords.y2;
        if (c->coords.x2 > max_x) max_x = c->coords.x2;
    }
    *bottom = max_y - content.y2;
    *right = max_x - content.x2;
}

} // namespace

// Root of the class tree: its null base_class ends the walks along base_class. With no event_cb, a
// plain object handles events only through the callbacks added to it.
const lv_obj_class_t lv_obj_class = {
    .base_class = nullptr,
    .constructor_cb = obj_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "lv_obj",
    .width_def = LV_DPI_DEF,
    .height_def = LV_DPI_DEF,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
};

// --- classes ---------------------------------------------------------------------

int32_t lv_obj_class_default_width(const lv_obj_class_t* c) {
    // A width of 0 means the class sets none and the next base is asked. As lv_obj_class has one,
    // the final 0 is reached only by a chain that does not end there.
    for (; c; c = c->base_class) {
        if (c->width_def) return c->width_def;
    }
    return 0;
}

int32_t lv_obj_class_default_height(const lv_obj_class_t* c) {
    for (; c; c = c->base_class) {
        if (c->height_def) return c->height_def;
    }
    return 0;
}

// Finds the most derived class of the chain that is in this short list. An lv_qrcode object, for
// one, yields lv_canvas_class, because its own class is not listed but its base is.
const lv_obj_class_t* lv_obj_builtin_class(const lv_obj_t* obj) {
    for (const lv_obj_class_t* c = obj->class_p; c; c = c->base_class) {
        if (c == &lv_label_class || c == &lv_image_class || c == &lv_bar_class || c == &lv_canvas_class ||
            c == &lv_obj_class)
            return c;
    }
    return &lv_obj_class;
}

// First half of creation: allocates and links the object but runs no constructor. The caller must
// go on with lv_obj_class_init_obj before using the object.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    LV_ASSERT_NULL(class_p);
    LV_ASSERT(lv_global.initialized);
    auto* obj = static_cast<lv_obj_t*>(lv_malloc_zeroed(class_instance_size(class_p)));
    obj->class_p = class_p;
    // Coordinates are inclusive, so x2 = -1 with x1 = 0 means a width of 0. The object covers no
    // pixels until the layout places it.
    obj->coords = lv_area_t{0, 0, -1, -1};
    if (parent) {
        obj->parent = parent;
        parent->children =
            static_cast<lv_obj_t**>(lv_realloc(parent->children, sizeof(lv_obj_t*) * (parent->child_cnt + 1)));
        // Appended at the end, so the newest child has the highest index and
        // lv_obj_get_child(parent, -1) returns it.
        parent->children[parent->child_cnt++] = obj;
    } else {
        // An object without a parent becomes a screen of the default display. Only such roots get
        // disp set; the others reach their display through lv_obj_get_root.
        lv_display_t* disp = lv_global.disp_default;
        LV_ASSERT(disp != nullptr); // a screen needs a display
        obj->disp = disp;
        disp->screens = static_cast<lv_obj_t**>(lv_realloc(disp->screens, sizeof(lv_obj_t*) * (disp->screen_cnt + 1)));
        disp->screens[disp->screen_cnt++] = obj;
        // A screen covers the whole display from the start: a horizontal resolution of 320 gives
        // x2 = 319.
        obj->coords = lv_area_t{0, 0, disp->hor_res - 1, disp->ver_res - 1};
    }
    return obj;
}

// Second half of creation, for an object made by lv_obj_class_create_obj. It must run once: a
// second run would repeat the constructors and the parent's events.
void lv_obj_class_init_obj(lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    construct_chain(obj->class_p, obj);
    // The theme comes after the constructors, so that its apply callback
    // sees a complete object; it only adds shared styles, so the local
    // styles the constructors set stay in force.
    if (lv_theme_get_from_obj(obj)) lv_theme_apply(obj);
    lv_obj_mark_layout_dirty(obj);
    // The parent is told last, so its handlers find the child constructed, themed and already in
    // the children array.
    if (obj->parent) {
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
    }
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj) { return obj->class_p; }

// Matches the exact class only, unlike lv_obj_has_class, which accepts bases too. For a QR code
// and lv_canvas_class this gives false and lv_obj_has_class gives true.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p) { return obj && obj->class_p == class_p; }

bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    if (!obj) return false;
    for (const lv_obj_class_t* c = obj->class_p; c; c = c->base_class) {
        if (c == class_p) return true;
    }
    return false;
}

// --- the tree ----------------------------------------------------------------------

void lv_obj_delete(lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    // The old area has to be invalidated while the object still has its coordinates and its path
    // to the screen.
    lv_obj_invalidate(obj);
    lv_obj_mark_layout_dirty(obj);
    // Looked up before the deletion, since obj and its link to the root are gone afterwards.
    lv_display_t* disp = lv_obj_get_display(obj);
    obj_delete_core(obj);
    // Set again now that the object has left the tree: a DELETE handler may have called
    // lv_obj_update_layout while it was still in it.
    if (disp) disp->layout_dirty = true;
}

// Deletes from the last child to the first, so child_array_remove has nothing to shift. The object
// keeps its own styles and callbacks and gets the child events for each deletion.
void lv_obj_clean(lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    lv_obj_invalidate(obj);
    while (obj->child_cnt) lv_obj_delete(obj->children[obj->child_cnt - 1]);
}

// Compares addresses and never reads through obj, so a pointer to a deleted object may be passed.
// It searches the trees of the screens of every display, at a cost that grows with the number of
// objects.
bool lv_obj_is_valid(const lv_obj_t* obj) {
    for (lv_display_t* d = lv_global.disp_head; d; d = d->next) {
        for (uint32_t i = 0; i < d->screen_cnt; i++) {
            const lv_obj_t* stack[64];
            uint32_t top = 0;
            stack[top++] = d->screens[i];
            // Depth-first search without recursion; trees here are shallow.
            while (top) {
                const lv_obj_t* o = stack[--top];
                if (o == obj) return true;
                for (uint32_t c = 0; c < o->child_cnt && top < 64; c++) stack[top++] = o->children[c];
            }
        }
    }
    return false;
}

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    return obj->parent;
}

lv_obj_t* lv_obj_get_root(const lv_obj_t* obj) {
    while (obj->parent) obj = obj->parent;
    return const_cast<lv_obj_t*>(obj);
}

lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    return lv_obj_get_root(obj);
}

// Climbs to the root on each call, because disp is set there alone; the cost is the depth of the
// object.
lv_display_t* lv_obj_get_display(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    return lv_obj_get_root(obj)->disp;
}

lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx) {
    LV_ASSERT_NULL(obj);
    int32_t n = int32_t(obj->child_cnt);
    // Negative indices count from the end: with 3 children, -1 becomes 2, while -4 becomes -1 and
    // yields nullptr.
    if (idx < 0) idx += n;
    if (idx < 0 || idx >= n) return nullptr;
    return obj->children[idx];
}

uint32_t lv_obj_get_child_count(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    return obj->child_cnt;
}

// Position among the siblings by linear search; -1 for a screen, which has no siblings array.
int32_t lv_obj_get_index(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    if (!obj->parent) return -1;
    for (uint32_t i = 0; i < obj->parent->child_cnt; i++) {
        if (obj->parent->children[i] == obj) return int32_t(i);
    }
    return -1;
}

// True only under the loaded screen or one of the three layers. Objects of a screen that is not
// loaded give false, which lets lv_obj_area_invalidate drop their redraws.
bool lv_obj_is_on_screen_tree(const lv_obj_t* obj) {
    lv_obj_t* root = lv_obj_get_root(obj);
    lv_display_t* d = root->disp;
    return d && (root == d->act_scr || root == d->top_layer || root == d->sys_layer || root == d->bottom_layer);
}

// --- flags and states ------------------------------------------------------------------

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    LV_ASSERT_NULL(obj);
    // Returns only when all bits of f are already set. If one is missing, the object is changed,
    // laid out and redrawn.
    if ((obj->flags & f) == f) return;
    lv_obj_invalidate(obj);
    obj->flags |= f;
    lv_obj_mark_layout_dirty(obj);
    lv_obj_invalidate(obj);
}

void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    LV_ASSERT_NULL(obj);
    // The mirror case: one set bit of f is enough to go on, and only if none is set is there
    // nothing to do.
    if (!(obj->flags & f)) return;
    lv_obj_invalidate(obj);
    obj->flags &= ~f;
    lv_obj_mark_layout_dirty(obj);
    lv_obj_invalidate(obj);
}

void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v) {
    if (v)
        lv_obj_add_flag(obj, f);
    else
        lv_obj_remove_flag(obj, f);
}

// Needs all bits of f, where lv_obj_has_flag_any needs just one. For f = 0 this returns true and
// the other false.
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) {
    LV_ASSERT_NULL(obj);
    return (obj->flags & f) == f;
}

bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f) {
    LV_ASSERT_NULL(obj);
    return (obj->flags & f) != 0;
}

void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v) {
    LV_ASSERT_NULL(obj);
    // state may hold several bits; the others keep their value.
    lv_state_t next = v ? lv_state_t(obj->state | state) : lv_state_t(obj->state & ~state);
    // An unchanged state stops here and spares the subtree a new style resolution and layout.
    if (next == obj->state) return;
    obj->state = next;
    lv_obj_style_changed(obj);
}

void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) { lv_obj_set_state(obj, state, true); }

void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state) { lv_obj_set_state(obj, state, false); }

lv_state_t lv_obj_get_state(const lv_obj_t* obj) { return obj->state; }

// All given bits must be set, so asking for a state of value 0 is true for every object.
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) { return (obj->state & state) == state; }

void lv_obj_set_user_data(lv_obj_t* obj, void* user_data) { obj->user_data = user_data; }

void* lv_obj_get_user_data(lv_obj_t* obj) { return obj->user_data; }

// --- position and size ------------------------------------------------------------------

void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_obj_set_x(obj, x);
    lv_obj_set_y(obj, y);
}
void lv_obj_set_x(lv_obj_t* obj, int32_t x) { set_num(obj, LV_STYLE_X, x); }
void lv_obj_set_y(lv_obj_t* obj, int32_t y) { set_num(obj, LV_STYLE_Y, y); }
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
    lv_obj_set_width(obj, w);
    lv_obj_set_height(obj, h);
}
void lv_obj_set_width(lv_obj_t* obj, int32_t w) { set_num(obj, LV_STYLE_WIDTH, w); }
void lv_obj_set_height(lv_obj_t* obj, int32_t h) { set_num(obj, LV_STYLE_HEIGHT, h); }
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) { set_num(obj, LV_STYLE_ALIGN, align); }
// The offsets go into the same X and Y properties that lv_obj_set_pos writes. A later lv_obj_set_x
// therefore replaces the offset and keeps the alignment.
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    lv_obj_set_align(obj, align);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}
void lv_obj_center(lv_obj_t* obj) { lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0); }
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout) { set_num(obj, LV_STYLE_LAYOUT, int32_t(layout)); }
// Choosing a flow also switches the object to the flex layout; lv_obj_set_flex_align and
// lv_obj_set_flex_grow do not.
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
    set_num(obj, LV_STYLE_FLEX_FLOW, flow);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
}
void lv_obj_set_flex_align(
    lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place, lv_flex_align_t track_cross_place) {
    set_num(obj, LV_STYLE_FLEX_MAIN_PLACE, main_place);
    set_num(obj, LV_STYLE_FLEX_CROSS_PLACE, cross_place);
    set_num(obj, LV_STYLE_FLEX_TRACK_PLACE, track_cross_place);
}
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) { set_num(obj, LV_STYLE_FLEX_GROW, grow); }

void lv_obj_update_layout(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    lv_display_t* d = lv_obj_get_display(obj);
    // Lays out the whole display, not just obj, and costs little when nothing is dirty. Call it
    // before reading coordinates that depend on recent setters.
    if (d && d->layout_dirty) lv_layout_update_display(d);
}

void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) { *coords = obj->coords; }

// Relative to the parent's content area, not its outer edge: with x1 = 30, the parent's x1 = 10
// and its left padding 5, the result is 15. A screen returns its own x1.
int32_t lv_obj_get_x(const lv_obj_t* obj) {
    if (!obj->parent) return obj->coords.x1;
    lv_area_t pc;
    lv_obj_get_content_coords(obj->parent, &pc);
    return obj->coords.x1 - pc.x1;
}

int32_t lv_obj_get_y(const lv_obj_t* obj) {
    if (!obj->parent) return obj->coords.y1;
    lv_area_t pc;
    lv_obj_get_content_coords(obj->parent, &pc);
    return obj->coords.y1 - pc.y1;
}

int32_t lv_obj_get_width(const lv_obj_t* obj) { return lv_area_get_width(&obj->coords); }

int32_t lv_obj_get_height(const lv_obj_t* obj) { return lv_area_get_height(&obj->coords); }

void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area) {
    *area = obj->coords;
    // Only the paddings of the main part are taken off, not a border width. Coordinates 10 to 109
    // with 8 on both sides give 18 to 101, a width of 84.
    area->x1 += lv_obj_style_num(obj, LV_PART_MAIN, LV_STYLE_PAD_LEFT);
    area->x2 -= lv_obj_style_num(obj, LV_PART_MAIN, LV_STYLE_PAD_RIGHT);
    area->y1 += lv_obj_style_num(obj, LV_PART_MAIN, LV_STYLE_PAD_TOP);
    area->y2 -= lv_obj_style_num(obj, LV_PART_MAIN, LV_STYLE_PAD_BOTTOM);
}

int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
    lv_area_t a;
    lv_obj_get_content_coords(obj, &a);
    return lv_area_get_width(&a);
}

int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
    lv_area_t a;
    lv_obj_get_content_coords(obj, &a);
    return lv_area_get_height(&a);
}

// --- scrolling -----------------------------------------------------------------------------

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) {
    LV_ASSERT_NULL(obj);
    LV_ASSERT(mode <= LV_SCROLLBAR_MODE_AUTO);
    // The mode is stored outside the styles and asks for a redraw only, not for a new layout.
    obj->scrollbar_mode = mode;
    lv_obj_invalidate(obj);
}

lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) { return lv_scrollbar_mode_t(obj->scrollbar_mode); }

// The snap setters just store the value; they request neither a redraw nor a layout.
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align) { obj->scroll_snap_x = align; }
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align) { obj->scroll_snap_y = align; }
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj) { return lv_scroll_snap_t(obj->scroll_snap_y); }

void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim) {
    LV_ASSERT_NULL(obj);
    (void)anim; // scrolling is always immediate
    // A zero move sends no events, so handlers are not told of scrolls that change nothing.
    if (dx == 0 && dy == 0) return;
    lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, nullptr);
    // A positive delta moves the content right or down and so lowers the offset: from scroll_y =
    // 0, dy = -20 gives 20. No limits apply here; lv_obj_scroll_by_bounded adds them.
    obj->scroll_x -= dx;
    obj->scroll_y -= dy;
    lv_obj_mark_layout_dirty(obj);
    lv_obj_invalidate(obj);
    // SCROLL_BEGIN handlers saw the old offset; these two see the new one. The children's coords
    // follow at the next layout, which a handler can force with lv_obj_update_layout.
    lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
    lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
}

void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim) {
    LV_ASSERT_NULL(obj);
    // content_extent reads the children's coords, so pending changes must be laid out first or the
    // limits would be stale.
    lv_obj_update_layout(obj);
    int32_t bottom, right;
    content_extent(obj, &bottom, &right);
    // The scroll offset stays between 0 and the content's overhang.
    int32_t max_y = obj->scroll_y + (bottom > 0 ? bottom : 0);
    int32_t max_x = obj->scroll_x + (right > 0 ? right : 0);
    // With scroll_y = 30, bottom = 50 and dy = -100, max_y is 80 and ny is 130, cut to 80.
    // lv_obj_scroll_by then gets 30 - 80 = -50 and ends at 80.
    int32_t ny = obj->scroll_y - dy, nx = obj->scroll_x - dx;
    if (ny > max_y) ny = max_y;
    // The lower limit comes after the upper one, so 0 wins even if an earlier unbounded scroll
    // left a negative offset and max_y is below 0.
    if (ny < 0) ny = 0;
    if (nx > max_x) nx = max_x;
    if (nx < 0) nx = 0;
    lv_obj_scroll_by(obj, obj->scroll_x - nx, obj->scroll_y - ny, anim);
}

void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim) {
    // Turns the target into a delta: from 10 to 40 gives -30, which lv_obj_scroll_by subtracts to
    // reach 40. The target is not limited to the content.
    lv_obj_scroll_by(obj, obj->scroll_x - x, obj->scroll_y - y, anim);
}

int32_t lv_obj_get_scroll_x(const lv_obj_t* obj) { return obj->scroll_x; }
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) { return obj->scroll_y; }
int32_t lv_obj_get_scroll_top(lv_obj_t* obj) { return obj->scroll_y; }
// What is left to scroll below the visible part, 0 at the end. Unlike lv_obj_get_scroll_top, it
// may run a layout, because it depends on the children's coords.
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    int32_t bottom, right;
    content_extent(obj, &bottom, &right);
    return bottom;
}

// --- invalidation -------------------------------------------------------------------------

void lv_obj_area_invalidate(const lv_obj_t* obj, const lv_area_t* area) {
    // A tree that is not shown needs no redraw now: lv_screen_load invalidates the full display
    // when its screen is loaded.
    if (!lv_obj_is_on_screen_tree(obj) || lv_area_is_empty(area)) return;
    lv_display_invalidate_area(lv_obj_get_display(obj), area);
}

void lv_obj_invalidate(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    lv_obj_area_invalidate(obj, &obj->coords);
}

void lv_obj_mark_layout_dirty(const lv_obj_t* obj) {
    // A change inside an object can move or resize everything around it up
    // to the screen (content sizes, flex tracks); the rest keeps its layout.
    auto* o = const_cast<lv_obj_t*>(obj);
    for (; o->parent; o = o->parent) lv_layout_forget(o);
    // The loop stops at the root without handling it, so the root is done here; o is then the
    // object that holds disp.
    lv_layout_forget(o);
    if (o->disp) o->disp->layout_dirty = true;
}

void lv_obj_style_changed(lv_obj_t* obj) {
    // Cached style values go first, so that later steps resolve them afresh.
    lv_style_forget_resolved_tree(obj);
    lv_obj_invalidate(obj);
    // Text properties are inherited: the descendants may measure differently.
    lv_layout_forget_tree(obj);
    lv_obj_mark_layout_dirty(obj);
}

// --- events ----------------------------------------------------------------------------------

lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
    // For a class's event_cb to pass an event on: it gives its own class, and the search starts
    // one step above, so the handler does not call itself.
    const lv_obj_class_t* base = class_p ? class_p->base_class : nullptr;
    while (base && !base->event_cb) base = base->base_class;
    if (!base) return LV_RESULT_OK;
    // The handler receives the class it was found on, not the object's class, so its own call to
    // lv_obj_event_base continues further up.
    base->event_cb(base, e);
    return LV_RESULT_OK;
}

lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t code, void* param) {
    LV_ASSERT_NULL(obj);
    // Both targets are obj, and no parent is visited. user_data stays null while the class handler
    // runs.
    lv_event_t e = {obj, obj, code, nullptr, param};
    // Only the nearest class with an event_cb is called; handlers of its bases run if that one
    // calls lv_obj_event_base. Added callbacks come afterwards, in the order they were added.
    const lv_obj_class_t* c = obj->class_p;
    while (c && !c->event_cb) c = c->base_class;
    if (c) c->event_cb(c, &e);
    for (uint32_t i = 0; i < obj->event_cnt; i++) {
        // A copy, because the callback may add another one and lv_realloc may move the array.
        // event_cnt is read anew each round, so a callback added meanwhile can run in this same
        // pass.
        lv_event_dsc_t d = obj->events[i];
        if (d.filter != LV_EVENT_ALL && d.filter != code) continue;
        e.user_data = d.user_data;
        d.cb(&e);
    }
    return LV_RESULT_OK;
}

void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t cb, lv_event_code_t filter, void* user_data) {
    LV_ASSERT_NULL(obj);
    LV_ASSERT_NULL(cb);
    obj->events = static_cast<lv_event_dsc_t*>(lv_realloc(obj->events, sizeof(lv_event_dsc_t) * (obj->event_cnt + 1)));
    // Duplicates are kept: a function added twice runs twice, each time with its own user_data.
    obj->events[obj->event_cnt++] = lv_event_dsc_t{cb, filter, user_data};
}

// Removes the first entry with this function, whatever its filter or user_data; one added twice
// needs two calls. The others keep their order.
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t cb) {
    for (uint32_t i = 0; i < obj->event_cnt; i++) {
        if (obj->events[i].cb == cb) {
            memmove(&obj->events[i], &obj->events[i + 1], sizeof(lv_event_dsc_t) * (obj->event_cnt - i - 1));
            obj->event_cnt--;
            return true;
        }
    }
    return false;
}

lv_event_code_t lv_event_get_code(lv_event_t* e) { return e->code; }
void* lv_event_get_target(lv_event_t* e) { return e->original_target; }
void* lv_event_get_current_target(lv_event_t* e) { return e->current_target; }
lv_obj_t* lv_event_get_target_obj(lv_event_t* e) { return e->original_target; }
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e) { return e->current_target; }
void* lv_event_get_param(lv_event_t* e) { return e->param; }
void* lv_event_get_user_data(lv_event_t* e) { return e->user_data; }
// Scrolling has no animation here, so callers must expect null.
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e) {
    (void)e;
    return nullptr;
}

// --- screens and layers of the default display ---------------------------------------------

lv_obj_t* lv_screen_active(void) { return lv_display_get_screen_active(lv_display_get_default()); }
lv_obj_t* lv_layer_top(void) { return lv_display_get_layer_top(lv_display_get_default()); }
lv_obj_t* lv_layer_sys(void) { return lv_display_get_layer_sys(lv_display_get_default()); }
lv_obj_t* lv_layer_bottom(void) { return lv_display_get_layer_bottom(lv_display_get_default()); }

void lv_screen_load(lv_obj_t* scr) {
    // Accepts only a root that belongs to a display. The screen loaded before is neither deleted
    // nor told; it stays in the display's list and can be loaded again.
    LV_ASSERT(scr && !scr->parent && scr->disp);
    lv_display_t* d = scr->disp;
    d->act_scr = scr;
    d->layout_dirty = true;
    // The full area is needed because every pixel of the previous screen has to be replaced.
    lv_area_t all = {0, 0, d->hor_res - 1, d->ver_res - 1};
    lv_display_invalidate_area(d, &all);
}
