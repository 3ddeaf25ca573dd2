// Images and canvases, colour formats, and the binary image file decoder.
//
// A file source is read completely when it is set, through the file-system
// drivers, and kept decoded with the image; a file whose header does not
// describe exactly its size is refused, so drawing never reads past data.
// A file is also refused when its picture is larger than the panel it is
// drawn on: the whole picture is held in memory, and nothing of it beyond
// the panel could ever be seen.
#include <string.h>

#include "lv_internal.h"

namespace {

constexpr uint32_t header_size = sizeof(lv_image_header_t);
// load_file reads the start of a file straight into this structure, so its size must match the
// file's layout.
static_assert(sizeof(lv_image_header_t) == 12, "the file header is 12 bytes");

// Canvases pass this check as well, since their class derives from lv_image_class; the cast relies
// on the object being the first part of the structure.
lv_image_t* as_image(const lv_obj_t* obj) {
    LV_ASSERT(obj && lv_obj_has_class(obj, &lv_image_class));
    return reinterpret_cast<lv_image_t*>(const_cast<lv_obj_t*>(obj));
}

lv_canvas_t* as_canvas(const lv_obj_t* obj) {
    LV_ASSERT(obj && lv_obj_has_class(obj, &lv_canvas_class));
    return reinterpret_cast<lv_canvas_t*>(const_cast<lv_obj_t*>(obj));
}

void image_release(lv_image_t* img) {
    // Only a file source owns its src, the path copied by lv_image_set_src. A variable source is
    // the caller's descriptor and must not be freed here.
    if (img->src_type == LV_IMAGE_SRC_FILE) lv_free(const_cast<void*>(img->src));
    // One free releases the descriptor and its pixels, which load_file puts in a single block.
    lv_free(img->file_dsc);
    img->file_dsc = nullptr;
    img->src = nullptr;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
}

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    as_image(obj)->src_type = LV_IMAGE_SRC_UNKNOWN;
    obj->flags &= ~(LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void image_destructor(const lv_obj_class_t*, lv_obj_t* obj) { image_release(as_image(obj)); }

// Bytes of palette and rows that a header describes (64-bit: no overflow).
uint64_t image_data_size(const lv_image_header_t& h) {
    // Palette entries take 4 bytes each. An I1 picture of 10 x 4 with stride 2 needs 2 * 4 + 2 * 4
    // = 16 bytes.
    return uint64_t(lv_color_format_get_palette_size(lv_color_format_t(h.cf))) * 4 + uint64_t(h.stride) * h.h;
}

// Checks the header alone, for files and for descriptors in memory; `what` just names the source
// in the log.
bool header_is_valid(const lv_image_header_t& h, const char* what) {
    uint8_t bpp = lv_color_format_get_bpp(lv_color_format_t(h.cf));
    if (h.magic != LV_IMAGE_HEADER_MAGIC) {
        LV_LOG_WARN("%s: bad magic 0x%02x", what, h.magic);
        return false;
    }
    // lv_color_format_get_bpp gives 0 for each format it doesn't list, so this is also the list of
    // accepted formats.
    if (bpp == 0) {
        LV_LOG_WARN("%s: unsupported colour format 0x%02x", what, h.cf);
        return false;
    }
    if (h.flags & LV_IMAGE_FLAGS_COMPRESSED) {
        LV_LOG_WARN("%s: compressed images are not supported", what);
        return false;
    }
    // The row is compared in bits, so formats below 8 bits need no rounding: 10 pixels of I1 are
    // refused with stride 1 (8 bits) and accepted with stride 2 (16 bits). A longer stride is
    // allowed as padding.
    if (h.w == 0 || h.h == 0 || uint32_t(h.stride) * 8 < uint32_t(h.w) * bpp) {
        LV_LOG_WARN("%s: bad geometry %ux%u stride %u", what, h.w, h.h, h.stride);
        return false;
    }
    return true;
}

// The largest picture a file may hold: no wider nor taller than the panel,
// with rows of at most 4 bytes a panel pixel (the widest colour format),
// so that the pixels read into memory never exceed 4 bytes for every pixel
// of the panel (51200 bytes for a 160 x 80 panel) whatever the header says.
struct ImageBound {
    uint32_t w;
    uint32_t h;
};

bool header_fits(const lv_image_header_t& h, ImageBound bound, const char* what) {
    // The stride needs its own limit, since a narrow picture could still claim very long rows. On
    // a 160-pixel-wide panel an RGB565 row of 160 pixels needs 320 bytes and may be padded up to
    // 640.
    if (h.w > bound.w || h.h > bound.h || h.stride > bound.w * 4u) {
        LV_LOG_WARN("%s: %ux%u (stride %u) is larger than the %lux%lu panel", what, h.w, h.h, h.stride,
            (unsigned long)bound.w, (unsigned long)bound.h);
        return false;
    }
    return true;
}

// The panel of the object's display.
ImageBound bound_of_display(const lv_display_t* disp) {
    // A zero bound refuses every file, because a valid header has a width and height of at least
    // 1.
    if (!disp) return {0, 0};
    return {uint32_t(lv_display_get_horizontal_resolution(disp)), uint32_t(lv_display_get_vertical_resolution(disp))};
}

// Without an object: the largest of the panels (none: nothing fits).
ImageBound bound_of_all_displays() {
    ImageBound bound = {0, 0};
    for (lv_display_t* d = lv_display_get_next(nullptr); d; d = lv_display_get_next(d)) {
        const ImageBound b = bound_of_display(d);
        // Width and height are maximised separately, so panels of 160 x 80 and 80 x 160 give a
        // bound of 160 x 160, which neither of them has.
        bound.w = b.w > bound.w ? b.w : bound.w;
        bound.h = b.h > bound.h ? b.h : bound.h;
    }
    return bound;
}

lv_image_dsc_t* load_file(const char* path, ImageBound bound);

} // namespace

// The size defaults to the content, which for an image is the size of its picture; instance_size
// must cover the whole lv_image_t, as as_image casts to it.
const lv_obj_class_t lv_image_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = image_constructor,
    .destructor_cb = image_destructor,
    .event_cb = nullptr,
    .name = "lv_image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(lv_image_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
    .editable = 0,
    .group_def = 0,
};

// Deriving from the image class lets a canvas be handled by the lv_image functions; the larger
// instance also holds the descriptor that serves as its source.
const lv_obj_class_t lv_canvas_class = {
    .base_class = &lv_image_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "lv_canvas",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(lv_canvas_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
    .editable = 0,
    .group_def = 0,
};

// --- colour formats ---------------------------------------------------------------

uint8_t lv_color_format_get_bpp(lv_color_format_t cf) {
    // For indexed formats these are the bits of an index, not of the palette colour it selects.
    // Adding a format here makes header_is_valid accept it.
    switch (cf) {
    case LV_COLOR_FORMAT_I1: return 1;
    case LV_COLOR_FORMAT_I2: return 2;
    case LV_COLOR_FORMAT_I4: return 4;
    case LV_COLOR_FORMAT_I8:
    case LV_COLOR_FORMAT_L8:
    case LV_COLOR_FORMAT_A8: return 8;
    case LV_COLOR_FORMAT_RGB565: return 16;
    case LV_COLOR_FORMAT_RGB888: return 24;
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_XRGB8888: return 32;
    default: return 0;
    }
}

// Relies on the indexed formats having consecutive values from I1 to I8.
bool lv_color_format_is_indexed(lv_color_format_t cf) { return cf >= LV_COLOR_FORMAT_I1 && cf <= LV_COLOR_FORMAT_I8; }

uint32_t lv_color_format_get_palette_size(lv_color_format_t cf) {
    // Counts entries, not bytes: 2 for I1, 4 for I2, 16 for I4 and 256 for I8. Formats without a
    // palette give 0, which image_data_size relies on.
    return lv_color_format_is_indexed(cf) ? 1u << lv_color_format_get_bpp(cf) : 0;
}

uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf) {
    // Rounds up to whole bytes with no further alignment: 10 pixels of I1 give (10 + 7) / 8 = 2
    // bytes, 5 of RGB888 give (120 + 7) / 8 = 15.
    return (w * lv_color_format_get_bpp(cf) + 7) / 8;
}

// --- the file decoder -----------------------------------------------------------------

lv_image_dsc_t* lv_image_decoder_load_file(const char* path) {
    LV_ASSERT_NULL(path);
    // The caller owns the result and frees it with one lv_free, which takes the pixels with it.
    return load_file(path, bound_of_all_displays());
}

namespace {

lv_image_dsc_t* load_file(const char* path, ImageBound bound) {
    lv_fs_file_t f;
    if (lv_fs_open(&f, path, LV_FS_MODE_RD) != LV_FS_RES_OK) {
        LV_LOG_WARN("cannot open %s", path);
        return nullptr;
    }
    // These variables are set up before the first goto, because C++ doesn't allow a jump past an
    // initialisation to a label in its scope.
    lv_image_dsc_t* dsc = nullptr;
    lv_image_header_t h;
    uint32_t br = 0, size = 0;
    uint64_t data_size = 0;
    // The count is checked as well as the result, since a file of under 12 bytes may read without
    // an error.
    if (lv_fs_read(&f, &h, header_size, &br) != LV_FS_RES_OK || br != header_size) {
        LV_LOG_WARN("%s: shorter than an image header", path);
        goto done;
    }
    // Both checks come before the allocation, so its size is limited by the panel and not by what
    // the file claims.
    if (!header_is_valid(h, path) || !header_fits(h, bound, path)) goto done;
    // The size is found by seeking to the end; the last seek goes back to just after the header,
    // where the pixel read below starts.
    if (lv_fs_seek(&f, 0, LV_FS_SEEK_END) != LV_FS_RES_OK || lv_fs_tell(&f, &size) != LV_FS_RES_OK ||
        lv_fs_seek(&f, header_size, LV_FS_SEEK_SET) != LV_FS_RES_OK) {
        LV_LOG_WARN("%s: cannot find its size", path);
        goto done;
    }
    data_size = image_data_size(h);
    // The match must be exact, so trailing bytes are refused too. An RGB565 picture of 10 x 4 with
    // stride 20 must be a file of 12 + 80 = 92 bytes.
    if (uint64_t(size) != header_size + data_size) {
        LV_LOG_WARN("%s: %lu bytes, its header describes %lu", path, (unsigned long)size,
            (unsigned long)(header_size + data_size));
        goto done;
    }
    // Descriptor and pixels in one block.
    dsc = static_cast<lv_image_dsc_t*>(lv_malloc(sizeof(lv_image_dsc_t) + size_t(data_size)));
    dsc->header = h;
    // The narrowing loses nothing: header and data together have just been found equal to a 32-bit
    // file size.
    dsc->data_size = uint32_t(data_size);
    // The pixels begin right behind the descriptor, so this pointer lives exactly as long as the
    // block.
    dsc->data = reinterpret_cast<const uint8_t*>(dsc + 1);
    dsc->reserved = nullptr;
    if (lv_fs_read(&f, const_cast<uint8_t*>(dsc->data), uint32_t(data_size), &br) != LV_FS_RES_OK || br != data_size) {
        LV_LOG_WARN("%s: read failed", path);
        // A partly read picture is never returned; the block is freed and the caller gets null, as
        // for every other failure.
        lv_free(dsc);
        dsc = nullptr;
    }
// Every path after a successful open ends here, so the file is closed once whether loading worked
// or not; dsc is still null if a check failed.
done:
    lv_fs_close(&f);
    return dsc;
}

} // namespace

// --- images -------------------------------------------------------------------------------

lv_image_src_t lv_image_src_get_type(const void* src) {
    if (!src) return LV_IMAGE_SRC_UNKNOWN;
    auto* b = static_cast<const uint8_t*>(src);
    // The first byte alone decides. A descriptor starts with its header and so with the magic
    // byte, a path with a printable ASCII character such as 'S', and a symbol with a byte of 0x80
    // or more, as UTF-8 text outside ASCII does.
    if (b[0] == LV_IMAGE_HEADER_MAGIC) return LV_IMAGE_SRC_VARIABLE;
    if (b[0] >= 0x20 && b[0] < 0x7F) return LV_IMAGE_SRC_FILE;
    if (b[0] >= 0x80) return LV_IMAGE_SRC_SYMBOL;
    return LV_IMAGE_SRC_UNKNOWN;
}

lv_obj_t* lv_image_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_image_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_image_set_src(lv_obj_t* obj, const void* src) {
    lv_image_t* img = as_image(obj);
    lv_obj_invalidate(obj);
    lv_obj_mark_layout_dirty(obj);
    // An unchanged pointer only causes a redraw and a new layout, which is enough when the pixels
    // behind a descriptor changed. It also protects a path obtained from lv_image_get_src, which
    // image_release would free before it is read. A file is not reloaded this way.
    if (src && src == img->src) return; // the same descriptor again
    // The old picture goes before the new one is loaded, so the two are not held in memory
    // together. If the new source is then refused, the image is left with none.
    image_release(img);
    switch (lv_image_src_get_type(src)) {
    case LV_IMAGE_SRC_VARIABLE: {
        auto* dsc = static_cast<const lv_image_dsc_t*>(src);
        if (!header_is_valid(dsc->header, "image descriptor")) break;
        // Only the pointer is kept, so the descriptor and its pixels must outlive their use by
        // this image.
        img->src = src;
        img->src_type = LV_IMAGE_SRC_VARIABLE;
        break;
    }
    case LV_IMAGE_SRC_FILE: {
        auto* path = static_cast<const char*>(src);
        lv_image_dsc_t* dsc = load_file(path, bound_of_display(lv_obj_get_display(obj)));
        if (!dsc) break;
        size_t n = strlen(path);
        // The path is copied, terminator included, so the caller may reuse its string;
        // image_release frees the copy.
        auto* copy = static_cast<char*>(lv_malloc(n + 1));
        memcpy(copy, path, n + 1);
        img->src = copy;
        img->src_type = LV_IMAGE_SRC_FILE;
        img->file_dsc = dsc;
        break;
    }
    case LV_IMAGE_SRC_SYMBOL: LV_LOG_WARN("symbol sources are not supported"); break;
    case LV_IMAGE_SRC_UNKNOWN:
        if (src) LV_LOG_WARN("unknown image source");
        break;
    }
}

const void* lv_image_get_src(lv_obj_t* obj) { return as_image(obj)->src; }

const lv_image_dsc_t* lv_image_get_dsc(lv_obj_t* obj) {
    lv_image_t* img = as_image(obj);
    // For a file, src is the path and the picture is in file_dsc; for a variable, src is itself
    // the descriptor.
    if (img->src_type == LV_IMAGE_SRC_FILE) return img->file_dsc;
    if (img->src_type == LV_IMAGE_SRC_VARIABLE) return static_cast<const lv_image_dsc_t*>(img->src);
    return nullptr;
}

void lv_image_get_self_size(lv_obj_t* obj, lv_point_t* size) {
    const lv_image_dsc_t* dsc = lv_image_get_dsc(obj);
    // An image without a picture measures 0 x 0, so a refused source takes up no space of its own.
    size->x = dsc ? dsc->header.w : 0;
    size->y = dsc ? dsc->header.h : 0;
}

// --- canvases -----------------------------------------------------------------------------

lv_obj_t* lv_canvas_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_canvas_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
    lv_canvas_t* canvas = as_canvas(obj);
    LV_ASSERT_NULL(buf);
    // Width and height are stored in 16-bit header fields, hence the upper limit.
    LV_ASSERT(w > 0 && h > 0 && w <= 0xFFFF && h <= 0xFFFF && lv_color_format_get_bpp(cf) != 0);
    lv_image_dsc_t& dsc = canvas->dsc;
    dsc.header = lv_image_header_t{LV_IMAGE_HEADER_MAGIC, cf, 0, uint16_t(w), uint16_t(h),
        uint16_t(lv_draw_buf_width_to_stride(uint32_t(w), cf)), 0};
    // The buffer must hold this many bytes, palette first: an I8 canvas of 100 x 50 needs 256 * 4
    // + 100 * 50 = 6024. It stays the caller's and must live as long as the canvas uses it.
    dsc.data_size = uint32_t(image_data_size(dsc.header));
    dsc.data = static_cast<const uint8_t*>(buf);
    // Setting the same descriptor only refreshes the image.
    canvas->img.src = nullptr;
    lv_image_set_src(obj, &dsc);
}

void lv_canvas_set_palette(lv_obj_t* obj, uint8_t index, lv_color32_t color) {
    lv_canvas_t* canvas = as_canvas(obj);
    auto cf = lv_color_format_t(canvas->dsc.header.cf);
    // Formats without a palette have a size of 0, so for them any index fails this check.
    LV_ASSERT(canvas->dsc.data && index < lv_color_format_get_palette_size(cf));
    // The palette lies at the start of the buffer, 4 bytes an entry, so index 3 is written at byte
    // 12.
    memcpy(const_cast<uint8_t*>(canvas->dsc.data) + index * 4u, &color, 4);
    lv_obj_invalidate(obj);
}

void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
    lv_canvas_t* canvas = as_canvas(obj);
    const lv_image_header_t& h = canvas->dsc.header;
    // Points outside the canvas are ignored without a message, so callers can draw shapes that
    // cross its edge.
    if (!canvas->dsc.data || x < 0 || y < 0 || x >= h.w || y >= h.h) return;
    // No palette is skipped here because the formats that have one end in the default case. For
    // RGB888 with stride 30, the pixel at x 2, y 3 starts at byte 3 * 30 + 2 * 3 = 96.
    uint8_t* p = const_cast<uint8_t*>(canvas->dsc.data) + y * h.stride;
    switch (h.cf) {
    // L8 and RGB888 have no room for opacity, so opa has no effect on them.
    case LV_COLOR_FORMAT_L8: p[x] = lv_color_luminance(color); break;
    case LV_COLOR_FORMAT_RGB888: memcpy(&p[x * 3], &color, 3); break;
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_XRGB8888: {
        // The opacity is stored as the fourth byte and not blended with the old pixel, so opa 0
        // overwrites the pixel too.
        lv_color32_t c = {color.blue, color.green, color.red, opa};
        memcpy(&p[x * 4], &c, 4);
        break;
    }
    // Returns before the invalidation, as nothing was changed.
    default: LV_LOG_WARN("set_px: unsupported canvas format"); return;
    }
    lv_obj_invalidate(obj);
}

void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
    lv_canvas_t* canvas = as_canvas(obj);
    const lv_image_header_t& h = canvas->dsc.header;
    for (int32_t y = 0; y < h.h; y++) {
        // Going through lv_canvas_set_px gives the fill the same format handling and limits as
        // single pixels: it replaces the content rather than blending, and leaves unsupported
        // formats unchanged.
        for (int32_t x = 0; x < h.w; x++) lv_canvas_set_px(obj, x, y, color, opa);
    }
}

// This is the pointer given to lv_canvas_set_buffer, so for indexed formats it points at the
// palette and not at the first row.
void* lv_canvas_get_buf(lv_obj_t* obj) { return const_cast<uint8_t*>(as_canvas(obj)->dsc.data); }

// Points into the canvas object itself: it is valid as long as the canvas, and a later
// lv_canvas_set_buffer changes what it describes.
const lv_image_dsc_t* lv_canvas_get_image(lv_obj_t* obj) { return &as_canvas(obj)->dsc; }
