// Animated image widget. Frames are read straight from the card into the one
// frame buffer; the file stays open while playing, so that only the first
// frame of each pass needs a seek.

#include "applications/services/gui/modules/anim_image.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/gui/modules/load_error_image.h"
#include "applications/services/gui/modules/widget_i.h"
#include "applications/services/storage/storage.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/record.h"

namespace {

// Plays raw frames on a canvas by letting a timer step through a range of frame indexes. Loading a
// source checks the header, sizes the frame buffer and shows frame 0 at once; each expiry then
// reads the next frame, and the end of a range wraps, hands over to a waiting range, or stops and
// reports completion. Timer and file go together: stopping, failing and completing pause the one
// and close the other. The file's read position is shared state, so current_idx may jump only to
// the start of a range, where a seek follows.
constexpr const char* kTag = "AnimImage";
constexpr uint32_t kPeriodNever = 0xFFFFFFFFu;

struct AnimImageRange {
    uint32_t begin_idx;
    uint32_t end_idx; // inclusive
    bool loop;
};

} // namespace

struct AnimImage {
    // Must stay the first member: the LVGL object, the Widget and the AnimImage share one address,
    // and the casts in the constructor, destructor and alloc depend on it.
    Widget base;
    lv_obj_t* canvas;    // only child; shows canvas_buf
    lv_timer_t* timer;   // paces the playback
    uint8_t* canvas_buf; // one frame (owned)
    char* file_path;     // owned copy
    Storage* storage;
    File* file; // open while playing
    AnimImageCompletedCallback completed_callback;
    void* completed_callback_context;
    // Compared with current_idx for equality, so an index this pass has already gone by waits for
    // the next pass.
    uint32_t frame_callback_idx;
    AnimImageFrameCallback frame_callback;
    void* frame_callback_context;
    uint32_t frame_rate;
    uint32_t frame_count;
    size_t frame_size;
    uint32_t current_idx; // the next frame to show
    AnimImageRange current_range;
    AnimImageRange waiting_range;
    bool has_waiting_range;
    bool is_loaded;
};

namespace {

AnimImage* anim_check(AnimImage* anim) {
    opal_check(anim != nullptr);
    return anim;
}

void anim_image_close_file(AnimImage* anim) {
    // The test makes a repeated close harmless; stop, halt, completion and a new source may each
    // find the file closed already.
    if (storage_file_is_open(anim->file)) storage_file_close(anim->file);
}

// A failed read or seek stops the playback: the last good frame stays, and
// the message is written once rather than on every later expiry.
void anim_image_halt(AnimImage* anim) {
    lv_timer_pause(anim->timer);
    anim_image_close_file(anim);
}

void anim_image_update(AnimImage* anim) {
    if (anim->current_idx == anim->current_range.begin_idx) {
        // Counted in 64 bits because the seek takes only 32: with 3456-byte frames, a range
        // starting at frame 2 begins at 28 + 2 x 3456 = 6940. Later frames of the pass simply
        // follow on from the previous read.
        const uint64_t offset = ANIM_IMAGE_HEADER_SIZE + uint64_t(anim->current_idx) * anim->frame_size;
        if (offset > UINT32_MAX || !storage_file_seek(anim->file, uint32_t(offset), true)) {
            opal_log_print_format(OpalLogLevelError, kTag, "Failed to seek file %s", anim->file_path);
            anim_image_halt(anim);
            return;
        }
    }
    // Runs before the frame is read, so what the callback changes is in place when the frame
    // appears. Its return value replaces the index: returning 6 at frame 2 means the next call
    // comes at frame 6.
    if (anim->frame_callback != nullptr && anim->current_idx == anim->frame_callback_idx) {
        anim->frame_callback_idx = anim->frame_callback(anim, anim->frame_callback_context);
    }
    if (storage_file_read(anim->file, anim->canvas_buf, anim->frame_size) != anim->frame_size) {
        opal_log_print_format(OpalLogLevelError, kTag, "Failed to read a frame from file");
        anim_image_halt(anim);
        return;
    }
    lv_obj_invalidate(anim->canvas);
    anim->current_idx++;
    if (anim->current_idx <= anim->current_range.end_idx) return;
    // Remembered before the flag is cleared, because the test below must know that a new range has
    // just begun; in that case playback goes on and no completion is reported.
    const bool took_waiting = anim->has_waiting_range;
    if (took_waiting) {
        anim->current_range = anim->waiting_range;
        anim->has_waiting_range = false;
    }
    anim->current_idx = anim->current_range.begin_idx;
    if (took_waiting || anim->current_range.loop) return;
    // The old playback is shut down before the callback runs. In the other order, a callback that
    // loads a new source would have its new file closed and its timer paused on return.
    lv_timer_pause(anim->timer);
    anim_image_close_file(anim);
    if (anim->completed_callback != nullptr) anim->completed_callback(anim, anim->completed_callback_context);
}

void anim_image_timer(lv_timer_t* timer) { anim_image_update(static_cast<AnimImage*>(lv_timer_get_user_data(timer))); }

void anim_image_play_range(AnimImage* anim, uint32_t begin, uint32_t end, bool loop, bool wait_end) {
    // Needs a frame count of at least 1, which the header check ensures; 0 would wrap to the
    // largest index and disable the clamping. With 36 frames the last index is 35, so an end of 50
    // becomes 35.
    const uint32_t last = anim->frame_count - 1;
    begin = begin > last ? last : begin;
    end = end > last ? last : end;
    if (wait_end) {
        anim->waiting_range = {begin, end, loop};
        anim->has_waiting_range = true;
    } else {
        anim->current_range = {begin, end, loop};
        anim->current_idx = begin;
        anim->has_waiting_range = false;
        // Shows the first frame now instead of one timer period later; current_idx equals begin
        // here, so this call also does the seek.
        anim_image_update(anim);
    }
    // A frame that could not be read has closed the file: stay paused then.
    if (anim->current_idx < anim->current_range.end_idx && lv_timer_get_paused(anim->timer) &&
        storage_file_is_open(anim->file)) {
        lv_timer_resume(anim->timer);
    }
}

void anim_image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    AnimImage* anim = reinterpret_cast<AnimImage*>(obj);
    anim->canvas = lv_canvas_create(obj);
    // Created idle and paused, since there is no file yet; the real period is set once a header
    // has been read.
    anim->timer = lv_timer_create(anim_image_timer, kPeriodNever, anim);
    lv_timer_set_repeat_count(anim->timer, -1);
    lv_timer_pause(anim->timer);
    anim->storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
    anim->file = storage_file_alloc(anim->storage);
}

void anim_image_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    AnimImage* anim = reinterpret_cast<AnimImage*>(obj);
    // The timer goes first, as its expiry uses the buffer and the file released below. LVGL hands
    // out zeroed instances, so both pointers are null, and fine to free, if no source was ever
    // loaded.
    lv_timer_delete(anim->timer);
    free(anim->canvas_buf);
    free(anim->file_path);
    storage_file_free(anim->file);
    opal_record_close(RECORD_STORAGE);
}

// A frame is held whole in memory, so one larger than the panel the widget
// is drawn on is refused: none of it beyond the panel could be seen, and a
// header of a few bytes could otherwise ask for more memory than the device
// has (at most 160 x 80 x 3 = 38400 bytes on the larger panel).
bool anim_image_frame_fits_panel(AnimImage* anim, const AnimImageFileHeader* header) {
    const lv_display_t* disp = lv_obj_get_display(anim->canvas);
    // Without a display the panel counts as 0 x 0, which refuses every frame, since the header
    // check has already ruled out zero sizes.
    const uint32_t panel_w = disp ? uint32_t(lv_display_get_horizontal_resolution(disp)) : 0;
    const uint32_t panel_h = disp ? uint32_t(lv_display_get_vertical_resolution(disp)) : 0;
    if (header->width <= panel_w && header->height <= panel_h) return true;
    opal_log_print_format(OpalLogLevelError, kTag, "Frame %lux%lu is larger than the %lux%lu panel",
        (unsigned long)header->width, (unsigned long)header->height, (unsigned long)panel_w, (unsigned long)panel_h);
    return false;
}

bool anim_image_read_header(AnimImage* anim, AnimImageFileHeader* header) {
    if (!storage_file_open(anim->file, anim->file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Failed to open file %s", anim->file_path);
        storage_file_close(anim->file);
        return false;
    }
    // From here on a failure leaves the file open for the caller to close. On success the read
    // position is just past the header, at the first frame.
    if (storage_file_read(anim->file, header, sizeof(*header)) != sizeof(*header)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Failed to read file header");
        return false;
    }
    if (!anim_image_header_is_valid(header, storage_file_size(anim->file))) {
        opal_log_print_format(OpalLogLevelError, kTag, "Corrupt or invalid file");
        return false;
    }
    return anim_image_frame_fits_panel(anim, header);
}

} // namespace

const lv_obj_class_t anim_image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = anim_image_constructor,
    .destructor_cb = anim_image_destructor,
    .event_cb = nullptr,
    .name = "widget-anim-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(AnimImage),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
};

// The header is read as raw bytes straight into the struct, without byte swapping, so padding or
// an extra field would shift the values and misplace the frames.
static_assert(sizeof(AnimImageFileHeader) == ANIM_IMAGE_HEADER_SIZE, "the file header is seven words");

// The size is worked out in 64 bits and empty pictures are refused, so that
// no header can wrap the product into a small size that matches the file,
// nor ask for a frame buffer of zero bytes.
bool anim_image_header_is_valid(const AnimImageFileHeader* h, uint64_t file_size) {
    if (h->magic != ANIM_IMAGE_MAGIC) {
        opal_log_print_format(OpalLogLevelError, kTag, "Invalid magic num: %ld", long(h->magic));
        return false;
    }
    if (h->format_version != 0) {
        opal_log_print_format(OpalLogLevelError, kTag, "Invalid  format version: %ld", long(h->format_version));
        return false;
    }
    if (h->fps > ANIM_IMAGE_FPS_MAX) {
        opal_log_print_format(OpalLogLevelError, kTag, "Unsupported fps: %ld. Must be less than %d", long(h->fps),
            int(ANIM_IMAGE_FPS_MAX));
        return false;
    }
    if (h->bytes_per_pixel != 3 && h->bytes_per_pixel != 1) {
        opal_log_print_format(OpalLogLevelError, kTag, "Unsupported bytes per pixel: %lu. Must be 3 (RGB888) or 1 (L8)",
            (unsigned long)h->bytes_per_pixel);
        return false;
    }
    if (h->width == 0 || h->height == 0 || h->frame_count == 0) {
        opal_log_print_format(OpalLogLevelError, kTag, "Empty animation: width %lu, height %lu, frames %lu",
            (unsigned long)h->width, (unsigned long)h->height, (unsigned long)h->frame_count);
        return false;
    }
    // Each step stays below 2^64: a frame above 4 GiB is refused first.
    const uint64_t pixels = uint64_t(h->width) * h->height;
    const uint64_t frame_size = pixels * h->bytes_per_pixel;
    // The pixel count is tested on its own as well, so a product too big for 64 bits cannot slip
    // through: 65536 x 65536 is already one pixel too many.
    const bool too_large = pixels > UINT32_MAX || frame_size > UINT32_MAX;
    // The match must be exact, so a cut-off file and one with trailing bytes both fail. A 72 x 16
    // RGB888 file of 30 frames needs 28 + 3456 x 30 = 103708 bytes.
    const uint64_t expected = too_large ? UINT64_MAX : ANIM_IMAGE_HEADER_SIZE + frame_size * h->frame_count;
    if (too_large || file_size != expected) {
        opal_log_print_format(OpalLogLevelError, kTag, "Frames: %ld, BPP: %ld, Width: %ld, Height: %ld",
            long(h->frame_count), long(h->bytes_per_pixel), long(h->width), long(h->height));
        opal_log_print_format(OpalLogLevelError, kTag, "Incorrect file size: %zu. Expected size: %zu",
            size_t(file_size), size_t(expected));
        return false;
    }
    return true;
}

AnimImage* anim_image_alloc(Widget* parent) {
    return reinterpret_cast<AnimImage*>(widget_create_obj(&anim_image_lvgl_class, parent));
}

Widget* anim_image_get_base(AnimImage* anim) { return &anim_check(anim)->base; }

bool anim_image_set_source(AnimImage* anim, const char* file_path) {
    anim_check(anim);
    anim->is_loaded = false;
    free(anim->file_path);
    // A null path, or a copy that could not be allocated, counts as a file that cannot be used and
    // ends in the placeholder.
    anim->file_path = file_path != nullptr ? strdup(file_path) : nullptr;
    // The one File object is reused for the new source, so the old playback has to end before the
    // header is read.
    anim_image_close_file(anim);
    lv_timer_pause(anim->timer);

    AnimImageFileHeader header;
    if (anim->file_path != nullptr && anim_image_read_header(anim, &header)) anim->is_loaded = true;
    if (!anim->is_loaded) {
        anim_image_close_file(anim);
        // The canvas now points at constant data. Nothing writes there: the timer is paused, and
        // frames are read into canvas_buf, which is kept for the next load.
        lv_canvas_set_buffer(anim->canvas, const_cast<uint8_t*>(load_error_image.data), load_error_image.header.w,
            load_error_image.header.h, LV_COLOR_FORMAT_I1);
        lv_obj_invalidate(anim->canvas);
        return false;
    }
    anim->frame_size = size_t(header.height) * header.width * header.bytes_per_pixel;
    anim->frame_rate = header.fps;
    anim->frame_count = header.frame_count;
    anim->canvas_buf = static_cast<uint8_t*>(realloc(anim->canvas_buf, anim->frame_size));
    // Needed on each load, because the reallocation may have moved the buffer and the size or
    // colour format may differ.
    lv_canvas_set_buffer(anim->canvas, anim->canvas_buf, int32_t(header.width), int32_t(header.height),
        header.bytes_per_pixel == 3 ? LV_COLOR_FORMAT_RGB888 : LV_COLOR_FORMAT_L8);
    // fps 0 gives period 0: due on every pass of the timer handler.
    lv_timer_set_period(anim->timer, header.fps == 0 ? 0 : 1000 / header.fps);
    anim_image_play_range(anim, 0, anim->frame_count - 1, true, false);
    return true;
}

// Changes the current range only, and loading a source sets looping again, so call it after
// anim_image_set_source. Clearing it in mid-pass lets the pass run to its end and then complete.
void anim_image_set_loop(AnimImage* anim, bool set) { anim_check(anim)->current_range.loop = set; }

void anim_image_stop(AnimImage* anim) {
    anim_check(anim);
    if (!anim->is_loaded) return;
    lv_timer_pause(anim->timer);
    anim_image_close_file(anim);
}

// The callback and its index outlive a change of source; a null callback turns the calls off.
void anim_image_set_frame_callback(
    AnimImage* anim, uint32_t frame_idx, AnimImageFrameCallback callback, void* context) {
    anim_check(anim);
    anim->frame_callback_idx = frame_idx;
    anim->frame_callback = callback;
    anim->frame_callback_context = context;
}

void anim_image_set_completed_callback(AnimImage* anim, AnimImageCompletedCallback callback, void* context) {
    anim_check(anim);
    anim->completed_callback = callback;
    anim->completed_callback_context = context;
}
