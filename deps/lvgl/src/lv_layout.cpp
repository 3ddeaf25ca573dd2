// Layout: sizes (pixels, percentages of the parent's content area, size to
// content), alignment within the parent, and the flex layout.
//
// A display is laid out whenever something in it changed: each tree is
// arranged from its root, but a subtree in which nothing changed since its
// last layout (its layout is valid) and which is placed where it was keeps
// its coordinates without a look inside, and its measured size is reused.
// A change marks the object and its ancestors (lv_obj_mark_layout_dirty), a
// style change the whole subtree below it too (inherited text properties),
// a change of a shared style everything. Objects whose coordinates change
// are invalidated where they were and where they are now; those whose size
// changed get LV_EVENT_SIZE_CHANGED once the pass is complete (a handler
// that changes styles makes the display dirty again and the pass is
// repeated, a few times at most).
#include <string.h>

#include "lv_internal.h"

namespace {

constexpr int32_t unknown = -1; // an available size not known yet

struct Size {
    int32_t w;
    int32_t h;
};

struct Pads {
    int32_t left, right, top, bottom;
};

struct SizeEvent {
    lv_obj_t* obj;
    lv_area_t old;
};

// Sizes measured for other parent content sizes than the one an object
// keeps itself: a content-sized parent asks for a child's size with its own
// width unknown, then with its height unknown, and arranges it with both
// known. Entries of an object are dropped whenever it or anything its size
// depends on changes (lv_layout_forget), so whatever is found still holds.
struct MeasureEntry {
    const lv_obj_t* obj; // null: free
    int32_t pcw;
    int32_t pch;
    Size size;
};
constexpr uint32_t memo_sets = 32;
constexpr uint32_t memo_ways = 4;
MeasureEntry memo[memo_sets][memo_ways];
uint8_t memo_victim[memo_sets]; // the way replaced next when a set is full

uint32_t memo_set(const lv_obj_t* obj) { return uint32_t((uint64_t(uintptr_t(obj) >> 3) * 2654435761u) % memo_sets); }

bool memo_find(const lv_obj_t* obj, int32_t pcw, int32_t pch, Size* size) {
    for (const MeasureEntry& e : memo[memo_set(obj)]) {
        if (e.obj == obj && e.pcw == pcw && e.pch == pch) {
            *size = e.size;
            return true;
        }
    }
    return false;
}

void memo_store(const lv_obj_t* obj, int32_t pcw, int32_t pch, Size size) {
    uint32_t set = memo_set(obj);
    MeasureEntry* ways = memo[set];
    MeasureEntry* slot = nullptr;
    for (uint32_t i = 0; i < memo_ways && !slot; i++) {
        if (!ways[i].obj) slot = &ways[i];
    }
    if (!slot) {
        slot = &ways[memo_victim[set]];
        memo_victim[set] = uint8_t((memo_victim[set] + 1) % memo_ways);
    }
    *slot = MeasureEntry{obj, pcw, pch, size};
}

void memo_drop(const lv_obj_t* obj) {
    for (MeasureEntry& e : memo[memo_set(obj)]) {
        if (e.obj == obj) e.obj = nullptr;
    }
}

// Size-changed events of the current pass.
SizeEvent* pending_events;
uint32_t pending_cnt;
uint32_t pending_cap;

int32_t style(const lv_obj_t* obj, lv_style_prop_t prop) { return lv_obj_style_num(obj, LV_PART_MAIN, prop); }

Pads pads_of(const lv_obj_t* obj) {
    return Pads{style(obj, LV_STYLE_PAD_LEFT), style(obj, LV_STYLE_PAD_RIGHT), style(obj, LV_STYLE_PAD_TOP),
        style(obj, LV_STYLE_PAD_BOTTOM)};
}

// A style coordinate in pixels; percentages of an unknown size count as 0.
int32_t resolve(int32_t v, int32_t parent_size) {
    if (LV_COORD_IS_PCT(v)) return parent_size < 0 ? 0 : parent_size * LV_COORD_GET_PCT(v) / 100;
    if (LV_COORD_IS_SPEC(v)) return 0;
    return v;
}

int32_t clamp_size(const lv_obj_t* obj, int32_t v, lv_style_prop_t min_p, lv_style_prop_t max_p, int32_t parent_size) {
    int32_t max_v = style(obj, max_p);
    int32_t min_v = style(obj, min_p);
    if (max_v != LV_COORD_MAX) {
        int32_t m = resolve(max_v, parent_size);
        if (!(LV_COORD_IS_PCT(max_v) && parent_size < 0) && v > m) v = m;
    }
    int32_t lo = resolve(min_v, parent_size);
    if (v < lo) v = lo;
    return v < 0 ? 0 : v;
}

bool is_layout_item(const lv_obj_t* c) {
    return !(c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING));
}

bool has_flex(const lv_obj_t* obj) { return style(obj, LV_STYLE_LAYOUT) == LV_LAYOUT_FLEX; }

Size measure(lv_obj_t* obj, int32_t pcw, int32_t pch);
void arrange(lv_obj_t* obj, int32_t x, int32_t y, int32_t w, int32_t h, int32_t pcw, int32_t pch);

// --- flex -------------------------------------------------------------------------

struct FlexItem {
    lv_obj_t* obj;
    Size size;       // measured size without margins
    int32_t main;    // size along the main axis, margins included
    int32_t cross;   // size across, margins included
    int32_t m_start; // margin before the item on the main axis
    int32_t c_start; // margin before the item on the cross axis
    uint8_t grow;
};

struct Flex {
    bool row;
    bool wrap;
    bool reverse;
    int32_t gap_main;
    int32_t gap_cross;
    lv_flex_align_t main_place;
    lv_flex_align_t cross_place;
    lv_flex_align_t track_place;
};

Flex flex_of(const lv_obj_t* obj) {
    int32_t flow = style(obj, LV_STYLE_FLEX_FLOW);
    Flex f;
    f.row = !(flow & LV_FLEX_COLUMN);
    f.wrap = flow & LV_FLEX_WRAP;
    f.reverse = flow & LV_FLEX_REVERSE;
    f.gap_main = f.row ? style(obj, LV_STYLE_PAD_COLUMN) : style(obj, LV_STYLE_PAD_ROW);
    f.gap_cross = f.row ? style(obj, LV_STYLE_PAD_ROW) : style(obj, LV_STYLE_PAD_COLUMN);
    f.main_place = lv_flex_align_t(style(obj, LV_STYLE_FLEX_MAIN_PLACE));
    f.cross_place = lv_flex_align_t(style(obj, LV_STYLE_FLEX_CROSS_PLACE));
    f.track_place = lv_flex_align_t(style(obj, LV_STYLE_FLEX_TRACK_PLACE));
    return f;
}

// Leading space and extra gap that distribute `free` pixels among n items.
void place_content(lv_flex_align_t place, int32_t free, uint32_t n, int32_t* start, int32_t* extra_gap) {
    *start = 0;
    *extra_gap = 0;
    bool spread = place == LV_FLEX_ALIGN_SPACE_EVENLY || place == LV_FLEX_ALIGN_SPACE_AROUND ||
                  place == LV_FLEX_ALIGN_SPACE_BETWEEN;
    if (spread && free < 0) free = 0;
    switch (place) {
    case LV_FLEX_ALIGN_END: *start = free; break;
    case LV_FLEX_ALIGN_CENTER: *start = free / 2; break;
    case LV_FLEX_ALIGN_SPACE_EVENLY:
        *extra_gap = free / int32_t(n + 1);
        *start = *extra_gap;
        break;
    case LV_FLEX_ALIGN_SPACE_AROUND:
        *extra_gap = n ? free / int32_t(n) : 0;
        *start = *extra_gap / 2;
        break;
    case LV_FLEX_ALIGN_SPACE_BETWEEN:
        if (n > 1) *extra_gap = free / int32_t(n - 1);
        break;
    default: break;
    }
}

// Measures the flex items of obj for content sizes inner_w x inner_h (either
// may be unknown) and, when `place` is set, arranges them with the content
// area's top-left corner at (ox, oy). Returns the extent of the items.
Size flex_run(lv_obj_t* obj, int32_t inner_w, int32_t inner_h, bool place, int32_t ox, int32_t oy) {
    Flex f = flex_of(obj);
    uint32_t n = 0;
    for (uint32_t i = 0; i < obj->child_cnt; i++) n += is_layout_item(obj->children[i]);
    if (n == 0) return Size{0, 0};
    auto* items = static_cast<FlexItem*>(lv_malloc(sizeof(FlexItem) * n));
    uint32_t k = 0;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (!is_layout_item(c)) continue;
        FlexItem& it = items[f.reverse ? n - 1 - k : k];
        k++;
        it.obj = c;
        it.size = measure(c, inner_w, inner_h);
        int32_t ml = style(c, LV_STYLE_MARGIN_LEFT), mr = style(c, LV_STYLE_MARGIN_RIGHT);
        int32_t mt = style(c, LV_STYLE_MARGIN_TOP), mb = style(c, LV_STYLE_MARGIN_BOTTOM);
        it.main = f.row ? it.size.w + ml + mr : it.size.h + mt + mb;
        it.cross = f.row ? it.size.h + mt + mb : it.size.w + ml + mr;
        it.m_start = f.row ? ml : mt;
        it.c_start = f.row ? mt : ml;
        it.grow = uint8_t(style(c, LV_STYLE_FLEX_GROW));
    }
    int32_t main_avail = f.row ? inner_w : inner_h;
    int32_t cross_avail = f.row ? inner_h : inner_w;

    // Tracks: consecutive items that fit the main axis (one track unless wrapping).
    uint32_t track_cnt = 0;
    int32_t ext_main = 0, ext_cross = 0;
    auto* track_end = static_cast<uint32_t*>(lv_malloc(sizeof(uint32_t) * n));
    auto* track_cross = static_cast<int32_t*>(lv_malloc(sizeof(int32_t) * n));
    for (uint32_t i = 0; i < n;) {
        int32_t sum = 0, cross = 0;
        uint32_t j = i;
        for (; j < n; j++) {
            int32_t add = items[j].main + (j > i ? f.gap_main : 0);
            if (f.wrap && main_avail >= 0 && j > i && sum + add > main_avail) break;
            sum += add;
            if (items[j].cross > cross) cross = items[j].cross;
        }
        track_end[track_cnt] = j;
        track_cross[track_cnt] = cross;
        track_cnt++;
        if (sum > ext_main) ext_main = sum;
        ext_cross += cross + (i > 0 ? f.gap_cross : 0);
        i = j;
    }

    if (place) {
        // A single track of a layout that does not wrap spans the whole cross axis.
        if (track_cnt == 1 && !f.wrap && cross_avail >= 0) track_cross[0] = cross_avail;
        int32_t total_cross = 0;
        for (uint32_t t = 0; t < track_cnt; t++) total_cross += track_cross[t] + (t ? f.gap_cross : 0);
        int32_t cross_pos, track_extra;
        place_content(f.track_place, (cross_avail >= 0 ? cross_avail : total_cross) - total_cross, track_cnt,
            &cross_pos, &track_extra);
        uint32_t first = 0;
        for (uint32_t t = 0; t < track_cnt; t++) {
            uint32_t last = track_end[t];
            uint32_t cnt = last - first;
            int32_t used = 0, grow_sum = 0;
            for (uint32_t i = first; i < last; i++) {
                used += items[i].main + (i > first ? f.gap_main : 0);
                grow_sum += items[i].grow;
            }
            int32_t free = (main_avail >= 0 ? main_avail : used) - used;
            if (grow_sum > 0 && free > 0) {
                int32_t left = free;
                for (uint32_t i = first; i < last; i++) {
                    if (!items[i].grow) continue;
                    int32_t share = free * items[i].grow / grow_sum;
                    if (--grow_sum == 0) share = left; // hand out the rounding rest
                    left -= share;
                    items[i].main += share;
                    (f.row ? items[i].size.w : items[i].size.h) += share;
                }
                free = 0;
            }
            int32_t main_pos, extra;
            place_content(f.main_place, free, cnt, &main_pos, &extra);
            for (uint32_t i = first; i < last; i++) {
                const FlexItem& it = items[i];
                int32_t c_ofs = 0;
                if (f.cross_place == LV_FLEX_ALIGN_END)
                    c_ofs = track_cross[t] - it.cross;
                else if (f.cross_place == LV_FLEX_ALIGN_CENTER)
                    c_ofs = (track_cross[t] - it.cross) / 2;
                int32_t mpos = main_pos + it.m_start;
                int32_t cpos = cross_pos + c_ofs + it.c_start;
                int32_t x = ox + (f.row ? mpos : cpos);
                int32_t y = oy + (f.row ? cpos : mpos);
                arrange(it.obj, x, y, it.size.w, it.size.h, inner_w, inner_h);
                main_pos += it.main + f.gap_main + extra;
            }
            cross_pos += track_cross[t] + f.gap_cross + track_extra;
            first = last;
        }
    }
    lv_free(track_cross);
    lv_free(track_end);
    lv_free(items);
    return f.row ? Size{ext_main, ext_cross} : Size{ext_cross, ext_main};
}

// --- alignment --------------------------------------------------------------------

bool aligned_to_start_x(lv_align_t a) {
    return a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT || a == LV_ALIGN_LEFT_MID || a == LV_ALIGN_BOTTOM_LEFT;
}

bool aligned_to_start_y(lv_align_t a) {
    return a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT || a == LV_ALIGN_TOP_MID || a == LV_ALIGN_TOP_RIGHT;
}

// Extent of the children that are placed by alignment.
Size aligned_extent(lv_obj_t* obj, int32_t inner_w, int32_t inner_h, bool flex) {
    Size ext{0, 0};
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        if (flex && is_layout_item(c)) continue;
        Size m = measure(c, inner_w, inner_h);
        auto a = lv_align_t(style(c, LV_STYLE_ALIGN));
        int32_t x = resolve(style(c, LV_STYLE_X), inner_w);
        int32_t y = resolve(style(c, LV_STYLE_Y), inner_h);
        int32_t ew = aligned_to_start_x(a) ? x + m.w : m.w + (x < 0 ? -x : x);
        int32_t eh = aligned_to_start_y(a) ? y + m.h : m.h + (y < 0 ? -y : y);
        if (ew > ext.w) ext.w = ew;
        if (eh > ext.h) ext.h = eh;
    }
    return ext;
}

void arrange_aligned(lv_obj_t* c, int32_t ox, int32_t oy, int32_t inner_w, int32_t inner_h) {
    Size m = measure(c, inner_w, inner_h);
    auto a = lv_align_t(style(c, LV_STYLE_ALIGN));
    int32_t x = resolve(style(c, LV_STYLE_X), inner_w);
    int32_t y = resolve(style(c, LV_STYLE_Y), inner_h);
    int32_t fx = 0, fy = 0; // 0 start, 1 middle, 2 end
    switch (a) {
    case LV_ALIGN_TOP_MID: fx = 1; break;
    case LV_ALIGN_TOP_RIGHT: fx = 2; break;
    case LV_ALIGN_BOTTOM_LEFT: fy = 2; break;
    case LV_ALIGN_BOTTOM_MID:
        fx = 1;
        fy = 2;
        break;
    case LV_ALIGN_BOTTOM_RIGHT:
        fx = 2;
        fy = 2;
        break;
    case LV_ALIGN_LEFT_MID: fy = 1; break;
    case LV_ALIGN_RIGHT_MID:
        fx = 2;
        fy = 1;
        break;
    case LV_ALIGN_CENTER:
        fx = 1;
        fy = 1;
        break;
    default: break;
    }
    int32_t px = ox + x + (fx == 1 ? (inner_w - m.w) / 2 : fx == 2 ? inner_w - m.w : 0);
    int32_t py = oy + y + (fy == 1 ? (inner_h - m.h) / 2 : fy == 2 ? inner_h - m.h : 0);
    arrange(c, px, py, m.w, m.h, inner_w, inner_h);
}

// --- measuring and arranging -----------------------------------------------------------

// Width or height of the object's content: its own content or its children,
// whichever is larger, plus the padding.
Size content_size(lv_obj_t* obj, int32_t inner_w, int32_t inner_h) {
    lv_point_t self;
    lv_obj_get_self_size(obj, inner_w, &self);
    bool flex = has_flex(obj);
    Size ext = aligned_extent(obj, inner_w, inner_h, flex);
    if (flex) {
        Size f = flex_run(obj, inner_w, inner_h, false, 0, 0);
        if (f.w > ext.w) ext.w = f.w;
        if (f.h > ext.h) ext.h = f.h;
    }
    if (self.x > ext.w) ext.w = self.x;
    if (self.y > ext.h) ext.h = self.y;
    return ext;
}

Size measure(lv_obj_t* obj, int32_t pcw, int32_t pch) {
    if (obj->measured && obj->measure_pcw == pcw && obj->measure_pch == pch)
        return Size{obj->measure_w, obj->measure_h};
    Size known;
    if (obj->measured && memo_find(obj, pcw, pch, &known)) return known;
    Pads p = pads_of(obj);
    int32_t ws = style(obj, LV_STYLE_WIDTH), hs = style(obj, LV_STYLE_HEIGHT);
    bool w_content = ws == LV_SIZE_CONTENT, h_content = hs == LV_SIZE_CONTENT;
    int32_t w = w_content ? unknown : clamp_size(obj, resolve(ws, pcw), LV_STYLE_MIN_WIDTH, LV_STYLE_MAX_WIDTH, pcw);
    int32_t h = h_content ? unknown : clamp_size(obj, resolve(hs, pch), LV_STYLE_MIN_HEIGHT, LV_STYLE_MAX_HEIGHT, pch);
    if (w_content) {
        int32_t inner_h = h == unknown ? unknown : h - p.top - p.bottom;
        w = content_size(obj, unknown, inner_h).w + p.left + p.right;
        w = clamp_size(obj, w, LV_STYLE_MIN_WIDTH, LV_STYLE_MAX_WIDTH, pcw);
    }
    if (h_content) {
        h = content_size(obj, w - p.left - p.right, unknown).h + p.top + p.bottom;
        h = clamp_size(obj, h, LV_STYLE_MIN_HEIGHT, LV_STYLE_MAX_HEIGHT, pch);
    }
    // The object keeps the latest; the one it replaces goes to the memo.
    if (obj->measured) memo_store(obj, obj->measure_pcw, obj->measure_pch, Size{obj->measure_w, obj->measure_h});
    obj->measured = 1;
    obj->measure_pcw = pcw;
    obj->measure_pch = pch;
    obj->measure_w = w;
    obj->measure_h = h;
    return Size{w, h};
}

void queue_size_event(lv_obj_t* obj, const lv_area_t& old) {
    if (pending_cnt == pending_cap) {
        pending_cap = pending_cap ? pending_cap * 2 : 16;
        pending_events = static_cast<SizeEvent*>(lv_realloc(pending_events, sizeof(SizeEvent) * pending_cap));
    }
    pending_events[pending_cnt++] = SizeEvent{obj, old};
}

void arrange(lv_obj_t* obj, int32_t x, int32_t y, int32_t w, int32_t h, int32_t pcw, int32_t pch) {
    (void)pcw;
    (void)pch;
    int32_t tx = resolve(style(obj, LV_STYLE_TRANSLATE_X), w);
    int32_t ty = resolve(style(obj, LV_STYLE_TRANSLATE_Y), h);
    lv_area_t next = {x + tx, y + ty, x + tx + w - 1, y + ty + h - 1};
    lv_area_t old = obj->coords;
    bool moved = memcmp(&old, &next, sizeof(next)) != 0;
    if (!moved && obj->layout_valid) return; // the subtree's coordinates all hold
    if (moved) {
        lv_obj_area_invalidate(obj, &old);
        obj->coords = next;
        lv_obj_area_invalidate(obj, &next);
        if (lv_area_get_width(&old) != w || lv_area_get_height(&old) != h) queue_size_event(obj, old);
    }
    Pads p = pads_of(obj);
    int32_t inner_w = w - p.left - p.right, inner_h = h - p.top - p.bottom;
    int32_t cx = next.x1 + p.left, cy = next.y1 + p.top;
    bool flex = has_flex(obj);
    if (flex) flex_run(obj, inner_w, inner_h, true, cx - obj->scroll_x, cy - obj->scroll_y);
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (flex && is_layout_item(c)) continue;
        bool floating = c->flags & LV_OBJ_FLAG_FLOATING;
        arrange_aligned(c, floating ? cx : cx - obj->scroll_x, floating ? cy : cy - obj->scroll_y, inner_w, inner_h);
    }
    obj->layout_valid = true;
}

void arrange_root(lv_display_t* d, lv_obj_t* root) {
    if (root) arrange(root, 0, 0, d->hor_res, d->ver_res, d->hor_res, d->ver_res);
}

} // namespace

void lv_layout_update_display(lv_display_t* d) {
    // Handlers of size changes may change styles again; a few passes settle
    // every layout this system builds.
    for (int pass = 0; pass < 4 && d->layout_dirty; pass++) {
        d->layout_dirty = false;
        pending_cnt = 0;
        // The layers are screens of the display too.
        for (uint32_t i = 0; i < d->screen_cnt; i++) arrange_root(d, d->screens[i]);
        for (uint32_t i = 0; i < pending_cnt; i++) {
            SizeEvent ev = pending_events[i];
            if (ev.obj) lv_obj_send_event(ev.obj, LV_EVENT_SIZE_CHANGED, &ev.old);
        }
    }
    if (d->layout_dirty) LV_LOG_WARN("layout did not settle");
    lv_free(pending_events);
    pending_events = nullptr;
    pending_cnt = pending_cap = 0;
}

void lv_layout_forget(lv_obj_t* obj) {
    obj->layout_valid = false;
    if (obj->measured) memo_drop(obj); // the memo holds entries only of measured objects
    obj->measured = 0;
}

void lv_layout_forget_tree(lv_obj_t* obj) {
    lv_layout_forget(obj);
    for (uint32_t i = 0; i < obj->child_cnt; i++) lv_layout_forget_tree(obj->children[i]);
}

void lv_layout_forget_all(void) {
    for (lv_display_t* d = lv_global.disp_head; d; d = d->next) {
        for (uint32_t i = 0; i < d->screen_cnt; i++) lv_layout_forget_tree(d->screens[i]);
    }
}

void lv_layout_obj_deleted(lv_obj_t* obj) {
    lv_layout_forget(obj); // its address may come back as another object
    // A size-changed handler may delete objects whose own event is still to come.
    for (uint32_t i = 0; i < pending_cnt; i++) {
        if (pending_events[i].obj == obj) pending_events[i].obj = nullptr;
    }
}
