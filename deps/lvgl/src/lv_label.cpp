// Labels: a text in the inherited font and colour, laid out by long mode.
//
// Wrap, dots and clip break lines at the label's content width; the scroll
// modes keep each line whole and, when it is wider than the label, move it:
// back and forth (scroll) or round with a gap (circular). One pass over the
// overhang takes the label's animation duration, or runs at a third of the
// display's dots per inch in pixels a second when no duration is set.
#include <stdio.h>
#include <string.h>

#include "lv_internal.h"

namespace {

// Stores a label's text, reports its size and draws it line by line. Setters replace the text or
// mode and then call text_changed, which asks for both a redraw and a new layout. The size query
// and the draw use the same font, letter spacing and flags, so lines break alike in both. In the
// scroll modes a timer compares the offset due now with the one the last draw stored in scroll_ofs
// and invalidates the label when they differ; the draw works out the offset again and stores it.
// static_txt records who owns the text buffer and must change together with the text pointer.
lv_label_t* as_label(const lv_obj_t* obj) {
    LV_ASSERT(obj && lv_obj_has_class(obj, &lv_label_class));
    return reinterpret_cast<lv_label_t*>(const_cast<lv_obj_t*>(obj));
}

// The cast needs the lv_obj_t to be the first member of lv_label_t.
void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = reinterpret_cast<lv_label_t*>(obj);
    // One zeroed byte is an empty string the label owns, so setters and the destructor can free it
    // like any later text.
    label->text = static_cast<char*>(lv_malloc_zeroed(1));
    label->static_txt = false;
    label->long_mode = LV_LABEL_LONG_WRAP;
    obj->flags &= ~(LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = reinterpret_cast<lv_label_t*>(obj);
    // The timer holds the label pointer as its user data, so it must not outlive the label.
    if (label->scroll_timer) lv_timer_delete(label->scroll_timer);
    if (!label->static_txt) lv_free(label->text);
    label->text = nullptr;
}

// The layout only invalidates objects whose coordinates change, so new text of the same size needs
// its own invalidation here.
void text_changed(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    lv_obj_mark_layout_dirty(obj);
}

lv_text_flag_t label_flags(const lv_label_t* label) {
    return label->long_mode == LV_LABEL_LONG_SCROLL || label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR
               ? LV_TEXT_FLAG_EXPAND
               : LV_TEXT_FLAG_NONE;
}

int32_t style(const lv_obj_t* obj, lv_style_prop_t prop) { return lv_obj_style_num(obj, LV_PART_MAIN, prop); }

// Pixels of blank between the end of the text and its start again.
constexpr int32_t circular_gap = 8;

// How far the text is moved left now, for a text `text_w` wide shown in `box_w`.
int32_t scroll_offset(const lv_label_t* label, int32_t text_w, int32_t box_w) {
    bool circular = label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
    // With text 200 wide in a box of 120, scroll travels 80 pixels and circular 208, after which
    // the second copy stands where the first began.
    int32_t travel = circular ? text_w + circular_gap : text_w - box_w;
    if (travel <= 0) return 0;
    const lv_obj_t* obj = &label->obj;
    uint32_t duration = uint32_t(style(obj, LV_STYLE_ANIM_DURATION));
    if (duration == 0) {
        lv_display_t* d = lv_obj_get_display(obj);
        int32_t speed = lv_display_get_dpi(d) / 3; // pixels a second
        // At 130 dots per inch the speed is 43, so 80 pixels take 80 * 1000 / 43 = 1860 ms.
        duration = uint32_t(travel) * 1000u / uint32_t(speed > 0 ? speed : 1);
    }
    // The duration is a divisor below, so it must not be zero.
    if (duration == 0) duration = 1;
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
    uint32_t t = lv_tick_get() - label->scroll_start;
    if (circular) return int32_t(uint64_t(t % duration) * uint32_t(travel) / duration);
    uint32_t phase = t % (2 * duration); // there and back
    // The second half of the period counts down again. With a duration of 1860 and t = 2500, part
    // is 3720 - 2500 = 1220, and 80 pixels of travel give an offset of 52.
    uint32_t part = phase < duration ? phase : 2 * duration - phase;
    return int32_t(uint64_t(part) * uint32_t(travel) / duration);
}

// Measures without a width limit; line spacing is passed as 0 because only the width is used.
int32_t widest_line(const lv_label_t* label, const lv_font_t* font, int32_t letter_space) {
    lv_point_t size;
    lv_text_get_size(&size, label->text, font, letter_space, 0, LV_COORD_MAX, LV_TEXT_FLAG_EXPAND);
    return size.x;
}

// Redraws a scrolling label when its offset has moved.
void scroll_timer_cb(lv_timer_t* t) {
    auto* label = static_cast<lv_label_t*>(lv_timer_get_user_data(t));
    lv_obj_t* obj = &label->obj;
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    int32_t ofs = scroll_offset(label, widest_line(label, lv_obj_get_font(obj), style(obj, LV_STYLE_TEXT_LETTER_SPACE)),
        lv_area_get_width(&content));
    if (ofs != label->scroll_ofs) lv_obj_invalidate(obj);
}

void draw_line(const lv_draw_layer_t* layer, const char* txt, uint32_t len, int32_t x, int32_t y, const lv_font_t* font,
    int32_t letter_space, lv_color_t color, lv_opa_t opa) {
    int32_t baseline = y + font->line_height - font->base_line;
    uint32_t i = 0;
    while (i < len && txt[i]) {
        uint32_t c = lv_text_utf8_next(txt, &i);
        if (c == '\n' || c == '\r') continue;
        lv_font_glyph_dsc_t g;
        if (!lv_font_get_glyph_dsc(font, &g, c, 0)) continue; // letters the font lacks are left out
        if (x > layer->clip.x2) break;
        // A glyph with an empty box, such as a space, draws nothing but still advances x.
        if (g.box_w && g.box_h) {
            const uint8_t* bits = lv_font_get_glyph_bitmap(&g);
            if (bits) lv_draw_sw_glyph(layer, x + g.ofs_x, baseline - g.ofs_y - g.box_h, &g, bits, color, opa);
        }
        x += g.adv_w + letter_space;
    }
}

} // namespace

const lv_obj_class_t lv_label_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = label_constructor,
    .destructor_cb = label_destructor,
    .event_cb = nullptr,
    .name = "lv_label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
    .editable = 0,
    .group_def = 0,
};

lv_obj_t* lv_label_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_label_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_label_set_text(lv_obj_t* obj, const char* text) {
    lv_label_t* label = as_label(obj);
    if (text == nullptr) text = label->text; // refresh the current text
    // Covers a caller that edited the label's own buffer in place. Static text falls through
    // instead and becomes an owned copy.
    if (text == label->text && !label->static_txt) {
        text_changed(obj);
        return;
    }
    size_t n = strlen(text);
    auto* copy = static_cast<char*>(lv_malloc(n + 1));
    memcpy(copy, text, n + 1);
    // Freed only after copying, because the new text may point into the old buffer.
    if (!label->static_txt) lv_free(label->text);
    label->text = copy;
    label->static_txt = false;
    text_changed(obj);
}

// The text is not copied, so the caller must keep it alive and unchanged in place for as long as
// the label uses it.
void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    lv_label_t* label = as_label(obj);
    if (!label->static_txt) lv_free(label->text);
    label->static_txt = true;
    label->text = const_cast<char*>(text ? text : "");
    text_changed(obj);
}

void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) {
    lv_label_t* label = as_label(obj);
    LV_ASSERT_NULL(fmt);
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It consumes its argument list, hence the va_copy for the
    // second pass.
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) n = 0;
    auto* text = static_cast<char*>(lv_malloc(size_t(n) + 1));
    vsnprintf(text, size_t(n) + 1, fmt, args);
    va_end(args);
    // The old text goes last because the format arguments may refer to it.
    if (!label->static_txt) lv_free(label->text);
    label->text = text;
    label->static_txt = false;
    text_changed(obj);
}

// Returns the label's own pointer, not a copy; a later setter may free what it points to.
char* lv_label_get_text(const lv_obj_t* obj) { return as_label(obj)->text; }

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode) {
    LV_ASSERT(long_mode <= LV_LABEL_LONG_CLIP);
    lv_label_t* label = as_label(obj);
    label->long_mode = long_mode;
    bool scrolls = long_mode == LV_LABEL_LONG_SCROLL || long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
    if (scrolls) {
        label->scroll_start = lv_tick_get();
        label->scroll_ofs = 0;
        // Switching between the two scroll modes keeps the existing timer and only restarts the
        // movement.
        if (!label->scroll_timer) label->scroll_timer = lv_timer_create(scroll_timer_cb, LV_DEF_REFR_PERIOD, label);
    } else if (label->scroll_timer) {
        lv_timer_delete(label->scroll_timer);
        label->scroll_timer = nullptr;
    }
    text_changed(obj);
}

lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) {
    return lv_label_long_mode_t(as_label(obj)->long_mode);
}

// Natural size of the text; content_w < 0 means no width limit.
void lv_label_get_self_size(lv_obj_t* obj, int32_t content_w, lv_point_t* size) {
    lv_label_t* label = as_label(obj);
    const lv_font_t* font = lv_obj_get_font(obj);
    lv_text_get_size(size, label->text, font, style(obj, LV_STYLE_TEXT_LETTER_SPACE),
        style(obj, LV_STYLE_TEXT_LINE_SPACE), content_w < 0 ? LV_COORD_MAX : content_w, label_flags(label));
}

void lv_label_draw(const lv_draw_layer_t* layer, lv_obj_t* obj) {
    lv_label_t* label = as_label(obj);
    // Multiplies the two opacities on a 0 to 255 scale: 128 and 128 give 64.
    lv_opa_t opa = lv_opa_t(style(obj, LV_STYLE_TEXT_OPA) * style(obj, LV_STYLE_OPA) / 255);
    if (opa == 0 || !label->text[0]) return;
    const lv_font_t* font = lv_obj_get_font(obj);
    lv_color_t color = lv_obj_style_color(obj, LV_PART_MAIN, LV_STYLE_TEXT_COLOR);
    int32_t letter_space = style(obj, LV_STYLE_TEXT_LETTER_SPACE);
    int32_t line_space = style(obj, LV_STYLE_TEXT_LINE_SPACE);
    auto align = lv_text_align_t(style(obj, LV_STYLE_TEXT_ALIGN));
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    int32_t max_w = lv_area_get_width(&content);
    lv_text_flag_t flags = label_flags(label);
    bool circular = label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
    int32_t scroll_ofs = 0;
    if (label->scroll_timer) {
        scroll_ofs = scroll_offset(label, widest_line(label, font, letter_space), max_w);
        label->scroll_ofs = scroll_ofs;
    }

    // Dots: the last line that fits ends in "..." when more text follows.
    int32_t line_step = font->line_height + line_space;
    // The last line needs no spacing below it, so one is added before dividing. Height 52 with
    // lines of 16 and spacing 2 gives 54 / 18 = 3 lines, where 52 / 18 would give 2.
    int32_t visible = (lv_area_get_height(&content) + line_space) / (line_step > 0 ? line_step : 1);
    if (visible < 1) visible = 1;

    const char* txt = label->text;
    uint32_t i = 0;
    int32_t y = content.y1;
    for (int32_t line = 0; txt[i]; line++) {
        if (y > layer->clip.y2) break;
        int32_t lw;
        uint32_t len = lv_text_get_next_line(&txt[i], font, letter_space, max_w, flags, &lw);
        // A line of no length would never advance i, and the loop would not end.
        if (len == 0) break;
        bool more = txt[i + len] != 0;
        if (label->long_mode == LV_LABEL_LONG_DOT && line == visible - 1 && more) {
            // Shorten the line until it and the dots fit.
            int32_t dots_w = lv_text_get_width("...", 3, font, letter_space) + letter_space;
            uint32_t cut = len;
            while (cut > 0 && lv_text_get_width(&txt[i], cut, font, letter_space) + dots_w > max_w) {
                // Steps back over UTF-8 continuation bytes so the cut falls at the start of a
                // character. If a two-byte letter fills bytes 3 and 4, cut goes from 5 to 3.
                do cut--;
                while (cut > 0 && (uint8_t(txt[i + cut]) & 0xC0) == 0x80);
            }
            char buf[128];
            uint32_t n = cut < sizeof(buf) - 4 ? cut : sizeof(buf) - 4;
            memcpy(buf, &txt[i], n);
            memcpy(&buf[n], "...", 4);
            draw_line(layer, buf, n + 3, content.x1, y, font, letter_space, color, opa);
            break;
        }
        int32_t x = content.x1;
        if (align == LV_TEXT_ALIGN_CENTER)
            x += (max_w - lw) / 2;
        else if (align == LV_TEXT_ALIGN_RIGHT)
            x += max_w - lw;
        // The offset comes from the widest line, but only lines wider than the label move; shorter
        // ones keep their alignment.
        if (scroll_ofs && lw > max_w) x = content.x1 - scroll_ofs;
        // Lines wholly above the clip area are not drawn, yet i and y still advance past them.
        if (y + font->line_height > layer->clip.y1) {
            draw_line(layer, &txt[i], len, x, y, font, letter_space, color, opa);
            if (circular && lw > max_w)
                draw_line(layer, &txt[i], len, x + lw + circular_gap, y, font, letter_space, color, opa);
        }
        i += len;
        y += line_step;
    }
}
