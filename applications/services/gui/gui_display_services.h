// The calls the GUI makes into the two panel services: each finished frame is
// handed over whole. The panel services define them.
//
// front_display_draw returns once the front service has copied the frame;
// back_display_draw converts the frame into the back service's own buffer and
// returns. Both run on the GUI thread with the graphics lock held.
#pragma once

#include <stdint.h>

typedef struct FrontDisplaySrv FrontDisplaySrv;
typedef struct BackDisplaySrv BackDisplaySrv;

#define RECORD_POWER "power"
#define RECORD_FRONT_DISPLAY "front_display"
#define RECORD_BACK_DISPLAY "back_display"

// A 72 x 16 RGB888 frame (3456 bytes, bytes blue, green, red).
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer);
// A back frame, L8, back_display_get_width() x back_display_get_height() bytes.
void back_display_draw(BackDisplaySrv* instance, const uint8_t* data);
uint32_t back_display_get_width(void);
uint32_t back_display_get_height(void);
