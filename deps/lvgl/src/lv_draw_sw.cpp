// Software rendering into RGB888 (bytes blue, green, red) and L8 frames:
// filled rectangles with opacity, radius and gradients, 1-bit glyphs, and
// images of every supported format with alpha, palette and recolouring.
//
// Every primitive clips to layer->clip, which the caller has already cut to
// the frame. Corners are hard-edged (a pixel is inside when its centre is),
// which suits panels of this resolution.
#include <string.h>

#include "lv_internal.h"

namespace {

// Writes pixels straight into a frame, as three colour bytes or one luminance byte each. Fills,
// glyphs and images share one scheme: cut the target rectangle to the layer's clip, walk its rows
// by stride and combine each pixel with what lies below. Fills have separate paths for plain
// colours, horizontal gradients and colours constant along a row, while images decode every
// visible pixel through fetch_px. Nothing is remembered between calls, so the result depends on
// the arguments and the pixels already in the frame.
inline uint8_t mix(uint8_t fg, uint8_t bg, lv_opa_t opa) { return uint8_t((fg * opa + bg * (255 - opa) + 127) / 255); }

inline uint8_t blend_channel(uint8_t src, uint8_t dst, lv_opa_t opa, lv_blend_mode_t mode) {
    switch (mode) {
    case LV_BLEND_MODE_ADDITIVE: {
        // The source is scaled by opacity, then added and held at 255: src 200 at opa 128 gives
        // 100, and over dst 180 the sum 280 becomes 255.
        uint32_t v = dst + (src * opa + 127) / 255;
        return uint8_t(v > 255 ? 255 : v);
    }
    case LV_BLEND_MODE_SUBTRACTIVE: {
        // Signed, so that a result below zero can be seen and held at 0 instead of wrapping to a
        // bright value.
        int32_t v = int32_t(dst) - int32_t((src * opa + 127) / 255);
        return uint8_t(v < 0 ? 0 : v);
    }
    // Any mode without a case of its own is drawn as a normal mix.
    default: return mix(src, dst, opa);
    }
}

inline void blend_px(
    const lv_draw_layer_t* layer, int32_t x, int32_t y, lv_color_t c, lv_opa_t opa, lv_blend_mode_t mode) {
    if (opa == 0) return;
    if (layer->cf == LV_COLOR_FORMAT_L8) {
        // An L8 frame has one byte per pixel, so the colour is reduced to its luminance before
        // blending.
        uint8_t* p = layer->buf + y * layer->stride + x;
        *p = blend_channel(lv_color_luminance(c), *p, opa, mode);
        return;
    }
    uint8_t* p = layer->buf + y * layer->stride + x * 3;
    p[0] = blend_channel(c.blue, p[0], opa, mode);
    p[1] = blend_channel(c.green, p[1], opa, mode);
    p[2] = blend_channel(c.red, p[2], opa, mode);
}

inline lv_color_t color_mix(lv_color_t fg, lv_color_t bg, lv_opa_t opa) {
    // `opa` is the share of `fg`: 255 gives exactly `fg`, 0 exactly `bg`.
    return lv_color_t{mix(fg.blue, bg.blue, opa), mix(fg.green, bg.green, opa), mix(fg.red, bg.red, opa)};
}

// Is pixel (x, y) of `a` inside the rounding of radius r? (Centres of pixels
// at half coordinates; everything doubled to stay in integers.)
inline bool inside_corner(const lv_area_t& a, int32_t r, int32_t x, int32_t y) {
    if (r <= 0) return true;
    // Centre of the corner circle nearest to the pixel. A pixel outside the corner columns or the
    // corner rows needs no distance test and is inside.
    int32_t cx, cy;
    if (x < a.x1 + r)
        cx = a.x1 + r;
    else if (x > a.x2 - r)
        cx = a.x2 + 1 - r;
    else
        return true;
    if (y < a.y1 + r)
        cy = a.y1 + r;
    else if (y > a.y2 - r)
        cy = a.y2 + 1 - r;
    else
        return true;
    // For an area starting at 0,0 with r = 4 the centre is 4,4. Pixel 0,0 gives dx = dy = 7 and 98
    // > 64, so it is outside; pixel 1,1 gives 5 and 5, and 50 <= 64 puts it inside.
    int32_t dx = 2 * cx - (2 * x + 1), dy = 2 * cy - (2 * y + 1);
    return dx * dx + dy * dy <= 4 * r * r;
}

// One source pixel of an image as colour and alpha.
lv_color32_t fetch_px(const lv_image_dsc_t* img, int32_t x, int32_t y, lv_color_t a8_color) {
    const lv_image_header_t& h = img->header;
    auto cf = lv_color_format_t(h.cf);
    // The palette, four bytes per entry, comes before the pixel rows, which start only after it.
    uint32_t palette_bytes = lv_color_format_get_palette_size(cf) * 4;
    const uint8_t* row = img->data + palette_bytes + y * h.stride;
    switch (cf) {
    case LV_COLOR_FORMAT_L8: return lv_color32_t{row[x], row[x], row[x], 255};
    // The pixel holds coverage only; its colour is the recolour value that lv_draw_sw_image passes
    // in.
    case LV_COLOR_FORMAT_A8: return lv_color32_t{a8_color.blue, a8_color.green, a8_color.red, row[x]};
    case LV_COLOR_FORMAT_I1:
    case LV_COLOR_FORMAT_I2:
    case LV_COLOR_FORMAT_I4:
    case LV_COLOR_FORMAT_I8: {
        uint32_t bpp = lv_color_format_get_bpp(cf);
        uint32_t bit = uint32_t(x) * bpp;
        // The leftmost pixel sits in the highest bits. With 2 bits per pixel, x = 5 starts at bit
        // 10: byte 1, shifted right by 4 and masked with 3.
        uint32_t idx = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        lv_color32_t c;
        // memcpy works at any alignment of the data; the palette bytes must be in the order of
        // lv_color32_t.
        memcpy(&c, img->data + idx * 4, 4);
        return c;
    }
    case LV_COLOR_FORMAT_RGB565: {
        // Put together from bytes, low byte first, so neither alignment nor the CPU's byte order
        // matters.
        uint16_t v = uint16_t(row[x * 2] | (row[x * 2 + 1] << 8));
        uint8_t r = uint8_t((v >> 11) & 0x1F), g = uint8_t((v >> 5) & 0x3F), b = uint8_t(v & 0x1F);
        // The top bits are repeated at the bottom to span the full range: 5-bit 31 becomes 255,
        // and 16 becomes 132.
        return lv_color32_t{
            uint8_t((b << 3) | (b >> 2)), uint8_t((g << 2) | (g >> 4)), uint8_t((r << 3) | (r >> 2)), 255};
    }
    case LV_COLOR_FORMAT_RGB888: return lv_color32_t{row[x * 3], row[x * 3 + 1], row[x * 3 + 2], 255};
    case LV_COLOR_FORMAT_ARGB8888: return lv_color32_t{row[x * 4], row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]};
    case LV_COLOR_FORMAT_XRGB8888: return lv_color32_t{row[x * 4], row[x * 4 + 1], row[x * 4 + 2], 255};
    // An unknown format yields a fully transparent pixel, which blend_px then skips.
    default: return lv_color32_t{0, 0, 0, 0};
    }
}

} // namespace

void lv_draw_sw_fill(const lv_draw_layer_t* layer, const lv_area_t* coords, const lv_draw_rect_dsc_t* dsc) {
    if (dsc->opa == 0) return;
    lv_area_t a;
    if (!lv_area_intersect(&a, coords, &layer->clip)) return;
    // Size, corners and gradient are taken from the uncut rectangle, so a shape redrawn in pieces
    // looks the same as one drawn whole.
    int32_t w = lv_area_get_width(coords), h = lv_area_get_height(coords);
    int32_t r = dsc->radius;
    // Limits the radius to half the shorter side, so opposite corners cannot overlap: a 100 x 20
    // box with radius 50 gets 10.
    if (r > w / 2) r = w / 2;
    if (r > h / 2) r = h / 2;
    if (r == 0 && dsc->grad_dir == LV_GRAD_DIR_NONE && dsc->opa == LV_OPA_COVER &&
        dsc->blend_mode == LV_BLEND_MODE_NORMAL) {
        // Opaque plain fill: store the colour.
        for (int32_t y = a.y1; y <= a.y2; y++) {
            uint8_t* p = layer->buf + y * layer->stride;
            if (layer->cf == LV_COLOR_FORMAT_L8) {
                memset(p + a.x1, lv_color_luminance(dsc->color), size_t(lv_area_get_width(&a)));
                continue;
            }
            // The first pixel, then ever longer copies of what is filled.
            uint8_t* row = p + a.x1 * 3;
            size_t len = size_t(lv_area_get_width(&a)) * 3;
            // Relies on lv_color_t being three bytes in the frame's own order of blue, green, red.
            memcpy(row, &dsc->color, 3);
            for (size_t done = 3; done < len;) {
                // Never copies more than is already filled, so source and target do not overlap. A
                // row of 10 pixels grows from 3 to 6, 12, 24 and 30 bytes.
                size_t n = done < len - done ? done : len - done;
                memcpy(row + done, row, n);
                done += n;
            }
        }
        return;
    }
    bool l8 = layer->cf == LV_COLOR_FORMAT_L8;
    lv_opa_t opa = dsc->opa;
    lv_blend_mode_t mode = dsc->blend_mode;
    if (dsc->grad_dir == LV_GRAD_DIR_HOR) {
        // The colour depends on the column only: worked out once per column,
        // a few columns at a time, and blended down the rows.
        constexpr int32_t chunk = 32;
        lv_color_t cols[chunk];
        uint8_t lums[chunk];
        // Working in pieces keeps the colour tables at a fixed size on the stack: 70 columns are
        // handled as 32, 32 and 6.
        for (int32_t x0 = a.x1; x0 <= a.x2; x0 += chunk) {
            int32_t x1 = x0 + chunk - 1 < a.x2 ? x0 + chunk - 1 : a.x2;
            for (int32_t x = x0; x <= x1; x++) {
                // Runs from 0 in the first column to 255 in the last; with w = 101, column 50 gets
                // 127. A single column has no span to divide by and keeps the start colour.
                auto t = lv_opa_t(w > 1 ? (x - coords->x1) * 255 / (w - 1) : 0);
                cols[x - x0] = color_mix(dsc->grad_color, dsc->color, t);
                lums[x - x0] = lv_color_luminance(cols[x - x0]);
            }
            for (int32_t y = a.y1; y <= a.y2; y++) {
                bool corner_row = r > 0 && (y < coords->y1 + r || y > coords->y2 - r);
                uint8_t* p = layer->buf + y * layer->stride;
                for (int32_t x = x0; x <= x1; x++) {
                    // The distance test is left out on rows between the corners, where no pixel
                    // can fall outside the shape.
                    if (corner_row && !inside_corner(*coords, r, x, y)) continue;
                    if (l8) {
                        p[x] = blend_channel(lums[x - x0], p[x], opa, mode);
                        continue;
                    }
                    const lv_color_t& c = cols[x - x0];
                    uint8_t* q = p + x * 3;
                    q[0] = blend_channel(c.blue, q[0], opa, mode);
                    q[1] = blend_channel(c.green, q[1], opa, mode);
                    q[2] = blend_channel(c.red, q[2], opa, mode);
                }
            }
        }
        return;
    }
    for (int32_t y = a.y1; y <= a.y2; y++) {
        lv_color_t row_color = dsc->color;
        if (dsc->grad_dir == LV_GRAD_DIR_VER) {
            // The vertical gradient has one step per row, counted from the uncut top edge; a
            // height of 1 keeps the start colour and avoids dividing by zero.
            auto t = lv_opa_t(h > 1 ? (y - coords->y1) * 255 / (h - 1) : 0);
            row_color = color_mix(dsc->grad_color, dsc->color, t);
        }
        // Only the rows of the rounded corners have pixels outside the shape.
        bool corner_row = r > 0 && (y < coords->y1 + r || y > coords->y2 - r);
        uint8_t* p = layer->buf + y * layer->stride;
        // One colour for the row. What lies below comes in runs of equal
        // pixels, so a blend is worked out once per run.
        if (l8) {
            uint8_t lum = lv_color_luminance(row_color);
            // No byte equals -1, so the first pixel of a row always has its blend worked out.
            int32_t below = -1;
            uint8_t out = 0;
            for (int32_t x = a.x1; x <= a.x2; x++) {
                if (corner_row && !inside_corner(*coords, r, x, y)) continue;
                if (p[x] != below) {
                    // Remembers the pixel as it was before the write below, since the next one is
                    // compared with the old content and not with the result.
                    below = p[x];
                    out = blend_channel(lum, p[x], opa, mode);
                }
                p[x] = out;
            }
            continue;
        }
        // A packed pixel uses 24 bits and cannot reach this value, so the first comparison always
        // fails and fills `out`.
        uint32_t below = UINT32_MAX;
        uint8_t out[3] = {0, 0, 0};
        for (int32_t x = a.x1; x <= a.x2; x++) {
            if (corner_row && !inside_corner(*coords, r, x, y)) continue;
            uint8_t* q = p + x * 3;
            uint32_t px = uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16;
            if (px != below) {
                below = px;
                out[0] = blend_channel(row_color.blue, q[0], opa, mode);
                out[1] = blend_channel(row_color.green, q[1], opa, mode);
                out[2] = blend_channel(row_color.red, q[2], opa, mode);
            }
            memcpy(q, out, 3);
        }
    }
}

void lv_draw_sw_glyph(const lv_draw_layer_t* layer, int32_t x, int32_t y, const lv_font_glyph_dsc_t* g,
    const uint8_t* bitmap, lv_color_t color, lv_opa_t opa) {
    // A glyph with no width or height gives an empty box, so nothing is drawn and its bitmap is
    // not read.
    lv_area_t box = {x, y, x + g->box_w - 1, y + g->box_h - 1};
    lv_area_t a;
    if (!lv_area_intersect(&a, &box, &layer->clip) || opa == 0) return;
    bool l8 = layer->cf == LV_COLOR_FORMAT_L8;
    uint8_t lum = lv_color_luminance(color);
    for (int32_t py = a.y1; py <= a.y2; py++) {
        uint8_t* row = layer->buf + py * layer->stride;
        for (int32_t px = a.x1; px <= a.x2; px++) {
            // Bits run on from row to row without padding. With box_w = 5, row 2, column 0 is bit
            // 10: byte 1, mask 0x20.
            uint32_t bit = uint32_t(py - y) * g->box_w + uint32_t(px - x);
            if (!(bitmap[bit / 8] & (0x80 >> (bit % 8)))) continue;
            if (l8) {
                row[px] = mix(lum, row[px], opa);
                continue;
            }
            uint8_t* q = row + px * 3;
            q[0] = mix(color.blue, q[0], opa);
            q[1] = mix(color.green, q[1], opa);
            q[2] = mix(color.red, q[2], opa);
        }
    }
}

void lv_draw_sw_image(
    const lv_draw_layer_t* layer, int32_t x, int32_t y, const lv_image_dsc_t* img, const lv_draw_image_dsc_t* dsc) {
    const lv_image_header_t& h = img->header;
    // Summed in 64 bits, so a large stride times height cannot wrap round to a small number and
    // pass the size check below.
    uint64_t need = uint64_t(lv_color_format_get_palette_size(lv_color_format_t(h.cf))) * 4 + uint64_t(h.stride) * h.h;
    if (!img->data || img->data_size < need || lv_color_format_get_bpp(lv_color_format_t(h.cf)) == 0) {
        LV_LOG_WARN("image data does not match its header; not drawn");
        return;
    }
    if (dsc->opa == 0) return;
    lv_area_t box = {x, y, x + h.w - 1, y + h.h - 1};
    lv_area_t a;
    if (!lv_area_intersect(&a, &box, &layer->clip)) return;
    for (int32_t py = a.y1; py <= a.y2; py++) {
        for (int32_t px = a.x1; px <= a.x2; px++) {
            // Turns frame coordinates into image coordinates; clipping `a` to the box keeps both
            // within the image.
            lv_color32_t s = fetch_px(img, px - x, py - y, dsc->recolor);
            lv_color_t c = {s.blue, s.green, s.red};
            // Recolouring changes the colour but not the alpha. For A8 it has no effect, as the
            // pixel already has the recolour value.
            if (dsc->recolor_opa) c = color_mix(dsc->recolor, c, dsc->recolor_opa);
            // Pixel alpha and overall opacity multiply: 128 with 128 gives 64.
            auto opa = lv_opa_t((s.alpha * dsc->opa + 127) / 255);
            blend_px(layer, px, py, c, opa, dsc->blend_mode);
        }
    }
}
