// Front display service internals, shared with the board bindings and tests.
#pragma once

#include "applications/services/front_display/front_display.h"
#include "applications/services/front_display/front_display_driver.h"
#include "lib/opal/core/event_flag.h"
#include "lib/opal/core/event_loop.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/pubsub.h"

typedef struct Power Power;

// Only the service thread touches the fields. At most one transfer is in
// flight (send_in_progress); need_update says last_frame has not reached the
// panel since it last changed or since the gamma changed.
struct FrontDisplaySrv {
    uint32_t sensor_level;       // ambient light level, 0..10 used
    int32_t brightness_override; // percent, or 255 for automatic
    Power* power;                // record "power"
    OpalEventLoop* event_loop;
    OpalMessageQueue* message_queue; // FrontDisplayMessage
    OpalPubSub* light_sensor_pubsub; // not used in this system
    bool enabled;                    // driver and scan running
    bool send_in_progress;           // a transfer not yet reported done
    bool need_update;                // last_frame must be sent again
    uint8_t last_frame[kFrontDisplayFrameBytes];
};

typedef struct {
    OpalEventFlag* api_lock; // bit 1 set once handled, or null
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame; // Draw
        uint8_t brightness;   // Brightness: 0..100, 255 automatic
        uint8_t light_level;  // LightSensor
    } payload;
} FrontDisplayMessage;

// Queue depth: one Draw (the GUI waits for each), one DrawEnd, power edges.
constexpr uint32_t kFrontDisplayQueueLength = 8;
constexpr uint32_t kFrontDisplayApiLockFlag = 1;

FrontDisplaySrv* front_display_alloc(void);

// Posts without waiting; a full queue is fatal. For interrupt handlers.
void front_display_post_from_isr(FrontDisplaySrv* srv, FrontDisplayMessageType type);

// --- board seams ---------------------------------------------------------
// The panel's transfer engine (bus, DMA, scan): its operations for the driver
// and the scan's life cycle. Provided by the board's transfer binding.
const FrontDisplayTransferOps* front_display_transfer_ops(void** ctx);
void front_display_scan_init(void);
void front_display_scan_start(void);
// Harmless when the scan was never initialised or is already stopped.
void front_display_scan_deinit(void);

// The panel power line (PB12, open drain with pull-up, shared with another
// circuit that may pull it low). Provided by the board's pin binding.
void opal_hal_display_power_pin_init(void);
void opal_hal_display_power_enable(void);  // release: pulled high, powered
void opal_hal_display_power_disable(void); // drive low
bool opal_hal_display_power_pin_read(void);
// The callback runs in interrupt context on both edges of the line.
void opal_hal_display_power_pin_attach_callback(void (*callback)(void* context), void* context);
void opal_hal_display_power_pin_interrupt_enable(void);
void opal_hal_display_power_pin_interrupt_disable(void);
