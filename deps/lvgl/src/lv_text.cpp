// Fonts in the text font format (1 bit a pixel) and text measurement: UTF-8
// decoding, glyph look-up with fallback fonts, line breaking.
//
// Lines break at "\n", and, unless the text is laid out expanded, before the
// word (or failing that the letter) that would pass the maximum width.
#include <string.h>

#include "lv_internal.h"

namespace {

// Glyph index of a letter in one character map, or 0.
uint32_t cmap_lookup(const lv_font_fmt_txt_cmap_t* cm, uint32_t letter) {
    if (letter < cm->range_start) return 0;
    uint32_t ofs = letter - cm->range_start;
    if (ofs >= cm->range_length) return 0;
    if (cm->type == LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY) return cm->glyph_id_start + ofs;
    if (cm->type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) {
        uint32_t lo = 0, hi = cm->list_length;
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            if (cm->unicode_list[mid] < ofs)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < cm->list_length && cm->unicode_list[lo] == ofs) return cm->glyph_id_start + lo;
    }
    return 0;
}

int32_t letter_width(const lv_font_t* font, uint32_t letter, uint32_t next) {
    lv_font_glyph_dsc_t g;
    if (!lv_font_get_glyph_dsc(font, &g, letter, next)) return 0;
    return g.adv_w;
}

} // namespace

bool lv_font_get_glyph_dsc_fmt_txt(
    const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next) {
    (void)letter_next; // no kerning
    auto* fd = static_cast<const lv_font_fmt_txt_dsc_t*>(font->dsc);
    uint32_t gid = 0;
    for (uint16_t i = 0; i < fd->cmap_num && !gid; i++) gid = cmap_lookup(&fd->cmaps[i], letter);
    if (!gid) return false;
    const lv_font_fmt_txt_glyph_dsc_t& g = fd->glyph_dsc[gid];
    dsc->resolved_font = font;
    dsc->adv_w = uint16_t((g.adv_w + 8) >> 4);
    dsc->box_w = g.box_w;
    dsc->box_h = g.box_h;
    dsc->ofs_x = g.ofs_x;
    dsc->ofs_y = g.ofs_y;
    dsc->format = LV_FONT_GLYPH_FORMAT_A1;
    dsc->gid = gid;
    return true;
}

const uint8_t* lv_font_get_bitmap_fmt_txt(const lv_font_glyph_dsc_t* dsc) {
    auto* fd = static_cast<const lv_font_fmt_txt_dsc_t*>(dsc->resolved_font->dsc);
    return &fd->glyph_bitmap[fd->glyph_dsc[dsc->gid].bitmap_index];
}

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next) {
    for (const lv_font_t* f = font; f; f = f->fallback) {
        if (f->get_glyph_dsc && f->get_glyph_dsc(f, dsc, letter, letter_next)) return true;
    }
    memset(dsc, 0, sizeof(*dsc));
    return false;
}

const uint8_t* lv_font_get_glyph_bitmap(const lv_font_glyph_dsc_t* dsc) {
    if (!dsc->resolved_font || !dsc->resolved_font->get_glyph_bitmap) return nullptr;
    return dsc->resolved_font->get_glyph_bitmap(dsc);
}

uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next) {
    return uint16_t(letter_width(font, letter, letter_next));
}

int32_t lv_font_get_line_height(const lv_font_t* font) { return font->line_height; }

const lv_font_t* lv_font_get_default(void) { return LV_FONT_DEFAULT; }

// Decodes one UTF-8 letter at *i and advances *i; a malformed byte counts as
// one letter of its own value, so that no text can stall the loop.
uint32_t lv_text_utf8_next(const char* txt, uint32_t* i) {
    auto* s = reinterpret_cast<const uint8_t*>(txt);
    uint8_t c = s[*i];
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (c >= 0x80 && c < 0xC0) extra = 0;
    uint32_t cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
    for (int k = 1; k <= extra; k++) {
        uint8_t cc = s[*i + k];
        if ((cc & 0xC0) != 0x80) {
            (*i)++;
            return c;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    *i += 1 + extra;
    return cp;
}

int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font, int32_t letter_space) {
    int32_t w = 0;
    uint32_t i = 0;
    bool any = false;
    while (i < length && txt[i]) {
        uint32_t c = lv_text_utf8_next(txt, &i);
        if (c == '\n' || c == '\r') continue;
        w += letter_width(font, c, 0) + letter_space;
        any = true;
    }
    return any ? w - letter_space : 0;
}

uint32_t lv_text_get_next_line(const char* txt, const lv_font_t* font, int32_t letter_space, int32_t max_width,
    lv_text_flag_t flag, int32_t* line_width) {
    uint32_t i = 0;
    int32_t w = 0;           // width of the letters so far, with a letter space after each
    bool have_space = false; // a break opportunity after a blank
    uint32_t space_end = 0;  // index after the last blank
    int32_t space_w = 0;     // width of the line up to that blank
    bool wrap = !(flag & LV_TEXT_FLAG_EXPAND) && max_width >= 0;
    while (txt[i]) {
        uint32_t start = i;
        uint32_t c = lv_text_utf8_next(txt, &i);
        if (c == '\n' || c == '\r') {
            if (c == '\r' && txt[i] == '\n') i++;
            *line_width = w > 0 ? w - letter_space : 0;
            return i;
        }
        int32_t cw = letter_width(font, c, 0);
        if (wrap && start > 0 && c != ' ' && w + cw > max_width) {
            if (have_space) {
                *line_width = space_w > 0 ? space_w - letter_space : 0;
                return space_end;
            }
            *line_width = w > 0 ? w - letter_space : 0;
            return start;
        }
        if (c == ' ') {
            have_space = true;
            space_end = i;
            space_w = w;
        }
        w += cw + letter_space;
    }
    *line_width = w > 0 ? w - letter_space : 0;
    return i;
}

void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
    int32_t line_space, int32_t max_width, lv_text_flag_t flag) {
    int32_t line_h = font->line_height;
    int32_t w = 0;
    int32_t lines = 0;
    uint32_t i = 0;
    if (!text) text = "";
    while (true) {
        int32_t lw;
        uint32_t len = lv_text_get_next_line(&text[i], font, letter_space, max_width, flag, &lw);
        lines++;
        if (lw > w) w = lw;
        bool ended_with_newline = len > 0 && (text[i + len - 1] == '\n' || text[i + len - 1] == '\r');
        i += len;
        if (!text[i] && !ended_with_newline) break;
        if (len == 0) break; // defensive: no progress
    }
    size_res->x = w;
    size_res->y = lines * line_h + (lines - 1) * line_space;
}
