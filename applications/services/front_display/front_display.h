// Front display service (thread "FrontDisplaySrv", record "front_display").
//
// The GUI hands 72 x 16 RGB888 frames to front_display_draw; the service keeps
// a copy of the newest one and sends it to the LED drivers whenever the
// previous transfer has completed, so at most one transfer is in flight and
// intermediate frames are dropped. It follows the panel's power line: the
// panel stops when the line is pulled low and restarts when it returns.
#pragma once

#include <cstdint>

typedef struct FrontDisplaySrv FrontDisplaySrv;

typedef enum : uint8_t {
    FrontDisplayMessageTypeDraw = 0,        // front_display_draw: copy the frame
    FrontDisplayMessageTypeDrawEnd = 1,     // transfer-done interrupt
    FrontDisplayMessageTypeBrightness = 2,  // set and store the user brightness
    FrontDisplayMessageTypeLightSensor = 3, // set the ambient light level
    FrontDisplayMessageTypeOn = 4,          // power line high: restart the panel
    FrontDisplayMessageTypeOff = 5,         // power line low: stop the panel
} FrontDisplayMessageType;

// Service entry: allocates the service, publishes its record, runs its loop.
int32_t front_display_srv(void* arg);
// GUI thread: returns once the service has copied the 3456-byte frame (not
// when the panel shows it). Null arguments are fatal.
void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame_buffer);
