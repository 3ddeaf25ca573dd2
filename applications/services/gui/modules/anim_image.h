// Animated image: plays an uncompressed ".anim" frame file from the card into
// a canvas, paced by a library timer at the file's frame rate, looping over
// all its frames. A file that cannot be used shows the load-error picture.
//
// The ".anim" file (little-endian): magic 105, format version 0, fps (0 to
// 100), bytes per pixel (3: RGB888 as blue, green, red; 1: L8), width,
// height, frame count, then the frames, row-major, no padding. Its size is
// exactly 28 + width x height x bytes per pixel x frame count.
//
// All calls need the GUI lock; callbacks run inside the library's timer
// handler and never take it. A null instance or parent is fatal.
#pragma once

#include <stdint.h>

#include "applications/services/gui/modules/widget.h"

typedef struct AnimImage AnimImage;

typedef void (*AnimImageCompletedCallback)(AnimImage* anim, void* context);
// Returns the next frame index at which to be called.
typedef uint32_t (*AnimImageFrameCallback)(AnimImage* anim, void* context);

typedef struct {
    uint32_t magic;
    uint32_t format_version;
    uint32_t fps;
    uint32_t bytes_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t frame_count;
} AnimImageFileHeader;

#define ANIM_IMAGE_MAGIC 105u
#define ANIM_IMAGE_HEADER_SIZE 28u
#define ANIM_IMAGE_FPS_MAX 100u

extern const lv_obj_class_t anim_image_lvgl_class;

AnimImage* anim_image_alloc(Widget* parent);
Widget* anim_image_get_base(AnimImage* anim);
// Loads the file and plays all its frames in a loop; false (placeholder
// shown, reason logged) when the file cannot be used.
bool anim_image_set_source(AnimImage* anim, const char* file_path);
void anim_image_set_loop(AnimImage* anim, bool set);
// Pauses and closes the file; the current frame stays on screen.
void anim_image_stop(AnimImage* anim);
void anim_image_set_frame_callback(AnimImage* anim, uint32_t frame_idx, AnimImageFrameCallback callback, void* context);
void anim_image_set_completed_callback(AnimImage* anim, AnimImageCompletedCallback callback, void* context);

// Checks a header against the file's size; logs the reason when it fails.
bool anim_image_header_is_valid(const AnimImageFileHeader* header, uint64_t file_size);
