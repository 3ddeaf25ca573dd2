// Focus groups: an ordered set of objects of which at most one is focused.
// Focusing sends LV_EVENT_DEFOCUSED to the old object and LV_EVENT_FOCUSED to
// the new one, and moves the focused state between them.
#include <string.h>

#include "lv_internal.h"

namespace {

// Linear search; -1 means the object isn't in the group.
int32_t index_of(const lv_group_t* g, const lv_obj_t* obj) {
    for (uint32_t i = 0; i < g->obj_cnt; i++) {
        if (g->objs[i] == obj) return int32_t(i);
    }
    return -1;
}

// The one place where focus passes to an object. Focusing the object that already has it does
// nothing, so no repeated events are sent. A null obj would just take the focus away.
void focus(lv_group_t* g, lv_obj_t* obj) {
    if (g->focused == obj) return;
    lv_obj_t* old = g->focused;
    // Set before the events go out, so that a handler asking for the focused object already gets
    // the new one.
    g->focused = obj;
    if (old) {
        lv_obj_remove_state(old, LV_STATE_FOCUSED);
        lv_obj_send_event(old, LV_EVENT_DEFOCUSED, nullptr);
    }
    if (obj) {
        lv_obj_add_state(obj, LV_STATE_FOCUSED);
        lv_obj_send_event(obj, LV_EVENT_FOCUSED, nullptr);
    }
}

void focus_step(lv_group_t* g, int32_t step) {
    if (g->obj_cnt == 0) return;
    int32_t i = g->focused ? index_of(g, g->focused) : -1;
    int32_t n = int32_t(g->obj_cnt);
    // With three objects and the last focused, a step of 1 gives 3, which becomes 0 with wrap and
    // stays at 2 without. With nothing focused, either direction starts at the first object.
    int32_t next = i < 0 ? 0 : i + step;
    if (next < 0) next = g->wrap ? n - 1 : 0;
    if (next >= n) next = g->wrap ? 0 : n - 1;
    focus(g, g->objs[next]);
}

} // namespace

lv_group_t* lv_group_create(void) { return static_cast<lv_group_t*>(lv_malloc_zeroed(sizeof(lv_group_t))); }

void lv_group_delete(lv_group_t* g) {
    LV_ASSERT_NULL(g);
    // The objects outlive the group; without this their group pointers would refer to freed
    // memory.
    for (uint32_t i = 0; i < g->obj_cnt; i++) g->objs[i]->group = nullptr;
    if (lv_global.group_default == g) lv_global.group_default = nullptr;
    lv_free(g->objs);
    lv_free(g);
}

void lv_group_add_obj(lv_group_t* g, lv_obj_t* obj) {
    LV_ASSERT_NULL(g);
    LV_ASSERT_NULL(obj);
    if (obj->group == g) return;
    // An object has a single group pointer, so it leaves its old group first, which may move the
    // focus there.
    if (obj->group) lv_group_remove_obj(obj);
    g->objs = static_cast<lv_obj_t**>(lv_realloc(g->objs, sizeof(lv_obj_t*) * (g->obj_cnt + 1)));
    g->objs[g->obj_cnt++] = obj;
    obj->group = g;
    if (!g->focused) focus(g, obj);
}

void lv_group_remove_obj(lv_obj_t* obj) {
    lv_group_t* g = obj->group;
    if (!g) return;
    int32_t i = index_of(g, obj);
    if (g->focused == obj) {
        // Cleared by hand so that focus() below sees no old object and sends the removed one no
        // LV_EVENT_DEFOCUSED.
        g->focused = nullptr;
        if (!obj->being_deleted) lv_obj_remove_state(obj, LV_STATE_FOCUSED);
    }
    // Closes the gap and keeps the order: removing index 1 of 4 moves 4 - 1 - 1 = 2 pointers.
    memmove(&g->objs[i], &g->objs[i + 1], sizeof(lv_obj_t*) * (g->obj_cnt - uint32_t(i) - 1));
    g->obj_cnt--;
    obj->group = nullptr;
    // The object that slid into the gap gets the focus, or the new last one if the tail was
    // removed: taking out index 3 of 4 focuses index 2.
    if (!g->focused && g->obj_cnt) focus(g, g->objs[i < int32_t(g->obj_cnt) ? i : g->obj_cnt - 1]);
}

// Unlike lv_group_remove_obj, this sends no events and picks no successor. The group may stay
// without focus until an object is added or focused, or a step starts again at the first.
void lv_group_obj_deleted(lv_obj_t* obj) {
    if (!obj->group) return;
    lv_group_t* g = obj->group;
    int32_t i = index_of(g, obj);
    memmove(&g->objs[i], &g->objs[i + 1], sizeof(lv_obj_t*) * (g->obj_cnt - uint32_t(i) - 1));
    g->obj_cnt--;
    if (g->focused == obj) g->focused = nullptr;
    obj->group = nullptr;
}

void lv_group_focus_obj(lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    if (obj->group) focus(obj->group, obj);
}

void lv_group_focus_next(lv_group_t* g) { focus_step(g, 1); }
void lv_group_focus_prev(lv_group_t* g) { focus_step(g, -1); }
void lv_group_set_wrap(lv_group_t* g, bool en) { g->wrap = en; }
bool lv_group_get_wrap(lv_group_t* g) { return g->wrap; }
lv_obj_t* lv_group_get_focused(const lv_group_t* g) { return g ? g->focused : nullptr; }
uint32_t lv_group_get_obj_count(lv_group_t* g) { return g->obj_cnt; }
lv_group_t* lv_obj_get_group(const lv_obj_t* obj) { return obj->group; }
