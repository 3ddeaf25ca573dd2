// QR codes: a canvas that shows the QR symbol of a byte string.
//
// The encoder is our own and small: byte mode, error correction level M,
// versions 1 to 10 (up to 213 bytes), mask pattern 0. Each module is drawn as
// a square of whole pixels, the symbol centred in the object's size; the
// quiet zone around it is the parent's business (a padded light card).
#include <string.h>

#include "lv_internal.h"

namespace {

constexpr int max_version = 10;
// Version 10 has 57 modules a side; the Symbol arrays are sized for it.
constexpr int max_size = 17 + 4 * max_version; // modules a side
// Error correction codewords per block and number of blocks, level M.
constexpr uint8_t ecc_per_block[max_version + 1] = {0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26};
// Both tables are indexed by the version itself, so entry 0 is filler. Version 5 has 2 blocks of
// 24 codewords, 48 for correction in all.
constexpr uint8_t num_blocks[max_version + 1] = {0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5};

// Only the first size rows and columns are in use. The two grids take about 6.5 KB, which
// lv_qrcode_update puts on the heap and not on the stack.
struct Symbol {
    int size;
    uint8_t dark[max_size][max_size];     // [y][x]
    uint8_t function[max_size][max_size]; // finder, timing, alignment, format, version
};

// Data modules of a version (everything but the function patterns).
int raw_data_modules(int ver) {
    // Version 1 gives 208 modules, or 26 codewords. Version 2 gives 384 less 25 for its alignment
    // pattern, 359: 44 codewords and 7 modules left over.
    int result = (16 * ver + 128) * ver + 64;
    if (ver >= 2) {
        int align = ver / 7 + 2;
        result -= (25 * align - 10) * align - 55;
        // Two version blocks of 18 modules each exist from version 7 on.
        if (ver >= 7) result -= 36;
    }
    return result;
}

// The division drops the leftover modules. Version 1 has 26 - 10 = 16 data codewords.
int data_codewords(int ver) { return raw_data_modules(ver) / 8 - ecc_per_block[ver] * num_blocks[ver]; }

// Alignment pattern centres along one axis.
int alignment_positions(int ver, int* out) {
    if (ver == 1) return 0;
    int n = ver / 7 + 2;
    // The step is rounded to an even number, and the first gap takes up the difference since
    // out[0] is fixed. Version 7 has n = 3, step 16 and size 45, giving 6, 22, 38.
    int step = (ver * 4 + n * 2 + 1) / (n * 2 - 2) * 2;
    int size = ver * 4 + 17;
    out[0] = 6;
    for (int i = n - 1, pos = size - 7; i >= 1; i--, pos -= step) out[i] = pos;
    return n;
}

// A later call overwrites an earlier one, which the drawing order relies on. Marked modules are
// skipped by both the data placement and the mask.
void set_function(Symbol& s, int x, int y, bool dark) {
    s.dark[y][x] = dark;
    s.function[y][x] = 1;
}

// Reed-Solomon over GF(256) with the polynomial 0x11D.
uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (int i = 7; i >= 0; i--) {
        // Doubles r in the field: the bit pushed out at the top comes back as 0x1D. So 0x80 times
        // 2 gives 0x1D.
        r = uint8_t((r << 1) ^ ((r >> 7) * 0x1D));
        if ((b >> i) & 1) r ^= a;
    }
    return r;
}

// Multiplies (x - 1)(x - 2)(x - 4) and so on, one factor a round. Coefficients are stored from the
// highest power down without the leading 1: degree 2 gives 3, 2.
void rs_divisor(int degree, uint8_t* div) {
    memset(div, 0, size_t(degree));
    div[degree - 1] = 1;
    uint8_t root = 1;
    for (int i = 0; i < degree; i++) {
        for (int j = 0; j < degree; j++) {
            div[j] = gf_mul(div[j], root);
            if (j + 1 < degree) div[j] ^= div[j + 1];
        }
        root = gf_mul(root, 0x02);
    }
}

// Polynomial long division with out as a shift register: each data byte combines with the front
// byte, the register moves up one, and the divisor times that factor is added. What remains are
// the correction codewords.
void rs_remainder(const uint8_t* data, int len, const uint8_t* div, int degree, uint8_t* out) {
    memset(out, 0, size_t(degree));
    for (int i = 0; i < len; i++) {
        uint8_t factor = data[i] ^ out[0];
        memmove(out, out + 1, size_t(degree - 1));
        out[degree - 1] = 0;
        for (int j = 0; j < degree; j++) out[j] ^= gf_mul(div[j], factor);
    }
}

void draw_function_patterns(Symbol& s, int ver) {
    int n = s.size;
    // The timing lines run the full length first; the finders drawn next overwrite their ends.
    for (int i = 0; i < n; i++) {
        set_function(s, 6, i, i % 2 == 0);
        set_function(s, i, 6, i % 2 == 0);
    }
    const int finders[3][2] = {{3, 3}, {n - 4, 3}, {3, n - 4}};
    for (const auto& f : finders) {
        // The range -4 to 4 covers the 7 by 7 finder and its light separator. Distance 2 is the
        // light ring, 4 the separator; parts outside the symbol are clipped.
        for (int dy = -4; dy <= 4; dy++) {
            for (int dx = -4; dx <= 4; dx++) {
                int x = f[0] + dx, y = f[1] + dy;
                if (x < 0 || y < 0 || x >= n || y >= n) continue;
                int d = dx < 0 ? -dx : dx;
                int e = dy < 0 ? -dy : dy;
                int dist = d > e ? d : e;
                set_function(s, x, y, dist != 2 && dist != 4);
            }
        }
    }
    int pos[7];
    int np = alignment_positions(ver, pos);
    for (int i = 0; i < np; i++) {
        for (int j = 0; j < np; j++) {
            // These three corners hold finders, which an alignment pattern would destroy.
            if ((i == 0 && j == 0) || (i == 0 && j == np - 1) || (i == np - 1 && j == 0)) continue;
            for (int dy = -2; dy <= 2; dy++) {
                for (int dx = -2; dx <= 2; dx++) {
                    int d = dx < 0 ? -dx : dx, e = dy < 0 ? -dy : dy;
                    set_function(s, pos[i] + dx, pos[j] + dy, (d > e ? d : e) != 1);
                }
            }
        }
    }
    if (ver >= 7) {
        int rem = ver;
        // Twelve rounds leave the 12 check bits behind the version number. Version 7 ends with
        // 0xC94, so bits is 0x7C94.
        for (int i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
        long bits = long(ver) << 12 | rem;
        for (int i = 0; i < 18; i++) {
            bool bit = (bits >> i) & 1;
            // Two mirrored copies of 3 by 6 modules, beside the top-right and the bottom-left
            // finder.
            int a = n - 11 + i % 3, b = i / 3;
            set_function(s, a, b, bit);
            set_function(s, b, a, bit);
        }
    }
}

// Format bits: level M (00) and mask 0, with their BCH code.
void draw_format_bits(Symbol& s, int mask) {
    int data = (0 << 3) | mask;
    int rem = data;
    for (int i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    // For mask 0 both data and remainder are 0, so the bits written are just 0x5412.
    int bits = ((data << 10) | rem) ^ 0x5412;
    int n = s.size;
    auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
    // First copy, bent around the top-left finder; the jump from 5 to 7 leaves the timing lines
    // alone. The second copy is split between the other two finders.
    for (int i = 0; i <= 5; i++) set_function(s, 8, i, bit(i));
    set_function(s, 8, 7, bit(6));
    set_function(s, 8, 8, bit(7));
    set_function(s, 7, 8, bit(8));
    for (int i = 9; i < 15; i++) set_function(s, 14 - i, 8, bit(i));
    for (int i = 0; i < 8; i++) set_function(s, n - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; i++) set_function(s, 8, n - 15 + i, bit(i));
    set_function(s, 8, n - 8, true);
}

// Builds the symbol of `data`; false when it does not fit version 10.
bool encode(const uint8_t* data, uint32_t len, Symbol& s) {
    int ver = 1;
    for (; ver <= max_version; ver++) {
        int count_bits = ver < 10 ? 8 : 16;
        // Takes the smallest version with room for mode, length and data. 14 bytes need 4 + 8 +
        // 112 = 124 of version 1's 128 bits; 15 need 132 and move to version 2.
        if (4 + count_bits + 8 * int(len) <= data_codewords(ver) * 8) break;
    }
    if (ver > max_version) return false;
    int cap = data_codewords(ver);
    uint8_t codewords[400] = {};
    int bitpos = 0;
    // Appends the low n bits of v, highest first. It only sets ones, so codewords must start
    // zeroed.
    auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; i--, bitpos++)
            if ((v >> i) & 1) codewords[bitpos >> 3] |= uint8_t(0x80 >> (bitpos & 7));
    };
    put(0x4, 4); // byte mode
    put(len, ver < 10 ? 8 : 16);
    for (uint32_t i = 0; i < len; i++) put(data[i], 8);
    int room = cap * 8 - bitpos;
    // The terminator is cut short when fewer than 4 bits remain.
    put(0, room < 4 ? room : 4);
    bitpos = (bitpos + 7) / 8 * 8;
    // The XOR switches pad between 0xEC and 0x11 until the data capacity is full.
    for (uint8_t pad = 0xEC; bitpos < cap * 8; pad ^= 0xEC ^ 0x11) put(pad, 8);

    // Blocks with their error correction, then interleaved.
    int blocks = num_blocks[ver], ecc = ecc_per_block[ver];
    int raw = raw_data_modules(ver) / 8;
    // Version 10 has 346 codewords in 5 blocks: 4 short ones of 69 and one of 70. With 26 for
    // correction, they carry 43 and 44 data codewords, 216 together.
    int short_blocks = blocks - raw % blocks;
    int short_len = raw / blocks; // data and ecc of a short block
    uint8_t div[30];
    rs_divisor(ecc, div);
    uint8_t blockbuf[5][80];
    for (int b = 0, k = 0; b < blocks; b++) {
        int dlen = short_len - ecc + (b < short_blocks ? 0 : 1);
        memset(blockbuf[b], 0, sizeof(blockbuf[b]));
        // Short blocks keep an empty slot at dlen so that columns line up.
        memcpy(blockbuf[b], &codewords[k], size_t(dlen));
        // Correction codewords start at the same column in short and long blocks, after the empty
        // slot.
        rs_remainder(&codewords[k], dlen, div, ecc, &blockbuf[b][short_len + 1 - ecc]);
        k += dlen;
    }
    uint8_t all[400];
    int total = 0;
    for (int i = 0; i <= short_len; i++) {
        for (int b = 0; b < blocks; b++) {
            // Skips that empty slot; a long block has its last data codeword in this column.
            if (i == short_len - ecc && b < short_blocks) continue;
            all[total++] = blockbuf[b][i];
        }
    }

    // The caller's memory is not cleared. Function patterns and format bits must then be drawn
    // before the data, which fills only unmarked modules.
    memset(&s, 0, sizeof(s));
    s.size = ver * 4 + 17;
    draw_function_patterns(s, ver);
    draw_format_bits(s, 0);
    // Data in the zigzag from the bottom-right corner, two columns at a time.
    int i = 0;
    for (int right = s.size - 1; right >= 1; right -= 2) {
        // Column 6 is a timing line, so the pairs shift by one and continue with 5 and 4.
        if (right == 6) right = 5;
        for (int vert = 0; vert < s.size; vert++) {
            for (int j = 0; j < 2; j++) {
                int x = right - j;
                // Changes with each pair, also across the jump: the pair at 8 runs upward, the one
                // at 5 downward.
                bool upward = ((right + 1) & 2) == 0;
                int y = upward ? s.size - 1 - vert : vert;
                if (s.function[y][x]) continue;
                // Leftover modules get no data bit and stay light until the mask is applied.
                if (i < total * 8) s.dark[y][x] = (all[i >> 3] >> (7 - (i & 7))) & 1;
                i++;
            }
        }
    }
    // Mask 0: invert the data modules where x + y is even.
    for (int y = 0; y < s.size; y++)
        for (int x = 0; x < s.size; x++)
            if (!s.function[y][x] && (x + y) % 2 == 0) s.dark[y][x] ^= 1;
    return true;
}

struct lv_qrcode_t {
    // Must stay the first member: as_qrcode casts the object pointer straight to this struct.
    lv_canvas_t canvas;
    uint8_t* buf; // I1 pixels with their palette (owned)
    int32_t size; // pixels a side
    lv_color_t dark;
    lv_color_t light;
};

lv_qrcode_t* as_qrcode(lv_obj_t* obj) {
    LV_ASSERT(obj && lv_obj_has_class(obj, &lv_qrcode_class));
    return reinterpret_cast<lv_qrcode_t*>(obj);
}

// The colours must be set before the size, because lv_qrcode_set_size writes them into the new
// palette. buf is still null from the zeroed allocation.
void qrcode_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_qrcode_t* q = as_qrcode(obj);
    q->dark = lv_color_black();
    q->light = lv_color_white();
    lv_qrcode_set_size(obj, 100);
}

void qrcode_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_qrcode_t* q = as_qrcode(obj);
    lv_free(q->buf);
    q->buf = nullptr;
}

// The buffer starts with two 4-byte palette entries, light for bit 0 and dark for bit 1, so zeroed
// pixels show as light.
void set_palette(lv_qrcode_t* q) {
    lv_color32_t light = {q->light.blue, q->light.green, q->light.red, 0xFF};
    lv_color32_t dark = {q->dark.blue, q->dark.green, q->dark.red, 0xFF};
    memcpy(q->buf, &light, 4);
    memcpy(q->buf + 4, &dark, 4);
}

} // namespace

const lv_obj_class_t lv_qrcode_class = {
    .base_class = &lv_canvas_class,
    .constructor_cb = qrcode_constructor,
    .destructor_cb = qrcode_destructor,
    .event_cb = nullptr,
    .name = "lv_qrcode",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(lv_qrcode_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
    .editable = 0,
    .group_def = 0,
};

lv_obj_t* lv_qrcode_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_qrcode_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Gives the object a new, blank buffer; the symbol is not redrawn, so lv_qrcode_update has to
// follow.
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size) {
    lv_qrcode_t* q = as_qrcode(obj);
    LV_ASSERT(size > 0 && size <= 0xFFFF);
    uint32_t stride = lv_draw_buf_width_to_stride(uint32_t(size), LV_COLOR_FORMAT_I1);
    // The canvas keeps the old pointer until lv_canvas_set_buffer below, so nothing may draw in
    // between.
    lv_free(q->buf);
    q->buf = static_cast<uint8_t*>(lv_malloc_zeroed(8 + stride * uint32_t(size)));
    q->size = size;
    set_palette(q);
    lv_canvas_set_buffer(obj, q->buf, size, size, LV_COLOR_FORMAT_I1);
}

// Only the palette changes; the pixels hold indices, so the symbol need not be encoded again.
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color) {
    lv_qrcode_t* q = as_qrcode(obj);
    q->dark = color;
    set_palette(q);
    lv_obj_invalidate(obj);
}

void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color) {
    lv_qrcode_t* q = as_qrcode(obj);
    q->light = color;
    set_palette(q);
    lv_obj_invalidate(obj);
}

lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len) {
    lv_qrcode_t* q = as_qrcode(obj);
    LV_ASSERT(data || data_len == 0);
    auto* s = static_cast<Symbol*>(lv_malloc(sizeof(Symbol)));
    bool ok = encode(static_cast<const uint8_t*>(data), data_len, *s);
    uint32_t stride = lv_draw_buf_width_to_stride(uint32_t(q->size), LV_COLOR_FORMAT_I1);
    uint8_t* px = q->buf + 8;
    // Clears the old symbol before the result is checked, so a failed update leaves a plain light
    // square and not the previous code.
    memset(px, 0, stride * uint32_t(q->size));
    if (!ok) {
        LV_LOG_WARN("%lu bytes do not fit a QR code of version 10", (unsigned long)data_len);
    } else {
        // Whole pixels a module: 100 pixels and 21 modules give scale 4 and an offset of (100 -
        // 84) / 2 = 8. Version 10 needs at least 57 pixels.
        int32_t scale = q->size / s->size;
        if (scale < 1) {
            LV_LOG_WARN("a %d-pixel QR code cannot show %d modules", int(q->size), s->size);
            ok = false;
        } else {
            int32_t ofs = (q->size - scale * s->size) / 2;
            for (int32_t y = 0; y < scale * s->size; y++) {
                for (int32_t x = 0; x < scale * s->size; x++) {
                    if (!s->dark[y / scale][x / scale]) continue;
                    int32_t px_x = ofs + x, px_y = ofs + y;
                    // The leftmost pixel of a byte is its highest bit.
                    px[px_y * stride + px_x / 8] |= uint8_t(0x80 >> (px_x % 8));
                }
            }
        }
    }
    lv_free(s);
    lv_obj_invalidate(obj);
    return ok ? LV_RESULT_OK : LV_RESULT_INVALID;
}
