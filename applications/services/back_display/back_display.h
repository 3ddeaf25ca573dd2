// Back display service (thread "BackDisplaySrv", record "back_display").
//
// The GUI hands 160 x 80 L8 frames to back_display_draw; the service packs
// them into one of two buffers and writes the newest to the SSD1320 when the
// controller's frame signal FR rises, so a picture never tears.
#pragma once

#include <cstdint>

#include "applications/services/back_display/back_display_convert.h"

typedef struct BackDisplaySrv BackDisplaySrv;

typedef enum : uint32_t {
    BackDisplayEventDraw = 1,
    BackDisplayEventTearing = 2,
    BackDisplayEventLightLevelUpdate = 4,
    BackDisplayEventSaveConfig = 8,
    BackDisplayEventUpdateSleep = 16,
} BackDisplayEvent;

// Service entry: allocates the service, runs its loop.
int32_t back_display_srv(void* arg);
// GUI thread: packs the 12800-byte frame and returns at once. Null arguments
// are fatal.
void back_display_draw(BackDisplaySrv* srv, const uint8_t* data);
