// Back display service internals, shared with its board binding and tests.
#pragma once

#include "applications/services/back_display/back_display.h"
#include "lib/drivers/ssd1320/ssd1320.h"
#include "lib/opal/core/event_loop.h"
#include "lib/opal/core/mutex.h"
#include "lib/opal/core/pubsub.h"

// send_buffer and draw_buffer always point at different halves of data;
// the GUI writes only draw_buffer, the controller is fed only send_buffer.
struct BackDisplaySrv {
    OpalEventLoop* event_loop;
    uint8_t data[2][kBackDisplayPackedBytes];
    OpalMutex* buffers_mutex;        // buffer pointers and packing
    uint8_t* send_buffer;            // next frame for the controller
    uint8_t* draw_buffer;            // where the GUI's frame is packed
    bool dirty;                      // send_buffer not yet written
    OpalPubSub* light_sensor_events; // not used in this system
    OpalMutex* property_mutex;       // brightness, sleep, configuration
    uint8_t sensor_contrast;         // from the ambient light level
    int32_t brightness_override;     // percent, or 255 for automatic
    size_t sleep_holders;            // holders that want the panel asleep
};

// The board's bus for the controller (DC, VCC_EN, SPI1 handle); its context
// goes to *ctx. Provided by the board binding.
const Ssd1320BusOps* back_display_bus_ops(void** ctx);
// Configures FR as a rising-edge interrupt calling `callback`. Provided by
// the board binding.
void back_display_fr_attach(void (*callback)(void* context), void* context);

BackDisplaySrv* back_display_alloc(void);
void back_display_update_brightness(BackDisplaySrv* srv);
