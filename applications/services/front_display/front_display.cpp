// Front display service: a one-deep frame pipeline onto the LED drivers,
// brightness from the settings file or the light level, and the panel power
// line. The service thread owns all state; interrupt handlers only post
// messages (DrawEnd from the transfer-done interrupt, On and Off from the
// power line).

#include "applications/services/front_display/front_display_i.h"

#include "applications/services/power/power_service/power.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/record.h"
#include "lib/toolbox/json_helper.h"

#include <cstdlib>
#include <cstring>

namespace {

// Turns messages from callers and interrupts into panel actions, one message at a time on the
// service thread, so the state needs no mutex. Three flags steer the sending: enabled,
// send_in_progress and need_update. A frame goes out only when the panel runs and no transfer is
// in flight; otherwise need_update remembers the work, and the check after each handled message
// catches up. Off and On stop and rebuild the driver and scan, while last_frame and the brightness
// settings survive in the service.
constexpr const char* kTag = "FrontDisplaySrv";
constexpr const char* kConfigPath = "/data/config.json";
constexpr const char* kBrightnessKey = "brightness";
constexpr uint32_t kPowerSettleMs = 50;
constexpr uint32_t kStartSettleMs = 5;

uint8_t front_display_brightness(const FrontDisplaySrv* srv) {
    return static_cast<uint8_t>(front_display_get_brightness(
        static_cast<uint32_t>(srv->brightness_override), static_cast<uint8_t>(srv->sensor_level)));
}

// A stored value outside 0..100 and 255 would be cut to a byte and give an
// arbitrary brightness; it counts as automatic instead.
int32_t front_display_load_brightness(void) {
    const int fallback = kFrontDisplayBrightnessAuto;
    int value = fallback;
    json_config_read_single_int(kConfigPath, kBrightnessKey, &value, &fallback);
    if (!front_display_brightness_is_valid(value)) {
        OPAL_LOG_W(kTag, "Brightness %d out of range, using automatic", value);
        value = kFrontDisplayBrightnessAuto;
    }
    return value;
}

void front_display_transfer_done(void* context) {
    front_display_post_from_isr(static_cast<FrontDisplaySrv*>(context), FrontDisplayMessageTypeDrawEnd);
}

void front_display_power_line_changed(void* context) {
    // Both edges of the line share this callback, so the level read now decides which message is
    // posted.
    front_display_post_from_isr(static_cast<FrontDisplaySrv*>(context),
        opal_hal_display_power_pin_read() ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff);
}

void front_display_stop(void) {
    front_display_scan_deinit();
    front_display_driver_deinit();
}

// Scan with blank rows, registers, warm-up frames, rows on. When the engine
// does not complete its transfers the panel is stopped again and stays dark,
// so start-up goes on without it.
bool front_display_start(FrontDisplaySrv* srv) {
    front_display_scan_init();
    // Initialising zeroes the driver state, so the completion callback can only be installed
    // afterwards. The scan has to run before front_display_driver_start, because armed frames,
    // including the blank warm-up ones, begin on a scan cycle.
    bool ok = front_display_driver_init(front_display_brightness(srv));
    if (ok) {
        front_display_driver_set_update_callback(front_display_transfer_done, srv);
        front_display_scan_start();
        ok = front_display_driver_start();
    }
    if (!ok) {
        OPAL_LOG_E(kTag, "Panel transfers do not complete, panel stays off");
        // Also needed when only the register writes failed, because the driver then leaves the bus
        // open.
        front_display_stop();
        return false;
    }
    opal_delay_ms(kStartSettleMs);
    return true;
}

// Power-cycles the panel and takes at least 100 ms. The interrupt is off meanwhile, since the
// edges made here would otherwise post Off and On messages and trigger another restart.
void front_display_power_reset(void) {
    opal_hal_display_power_pin_interrupt_disable();
    opal_hal_display_power_disable();
    opal_delay_ms(kPowerSettleMs);
    opal_hal_display_power_enable();
    opal_delay_ms(kPowerSettleMs);
    opal_hal_display_power_pin_interrupt_enable();
}

// Call only when the panel is enabled and no transfer is in flight. The DrawEnd message is handled
// on this same thread, so it cannot clear send_in_progress before this function returns.
void front_display_send(FrontDisplaySrv* srv) {
    srv->need_update = false;
    srv->send_in_progress = true;
    front_display_driver_send_frame(srv->last_frame);
}

// The new brightness affects only frames encoded later, so last_frame is marked for another send
// to make the change visible on a still picture. With the panel stopped nothing is lost:
// front_display_start passes the current brightness to the driver again.
void front_display_set_brightness_from_state(FrontDisplaySrv* srv) {
    front_display_driver_set_brightness(front_display_brightness(srv));
    srv->need_update = true;
}

void front_display_handle(FrontDisplaySrv* srv, const FrontDisplayMessage& msg) {
    switch (msg.type) {
    case FrontDisplayMessageTypeDraw:
        opal_check(msg.payload.frame != nullptr);
        // Copied even while the panel is off, so that a restart can show the newest picture. The
        // caller's buffer may change as soon as its lock flag is set, so the pointer must not be
        // kept.
        std::memcpy(srv->last_frame, msg.payload.frame, sizeof srv->last_frame);
        if (srv->enabled && !srv->send_in_progress) {
            front_display_send(srv);
        } else {
            srv->need_update = true;
        }
        break;
    case FrontDisplayMessageTypeDrawEnd: srv->send_in_progress = false; break;
    case FrontDisplayMessageTypeBrightness:
        // Only values the settings file accepts are taken and stored.
        if (!front_display_brightness_is_valid(msg.payload.brightness)) {
            OPAL_LOG_W(kTag, "Brightness %u out of range, ignored", unsigned{msg.payload.brightness});
            break;
        }
        srv->brightness_override = msg.payload.brightness;
        if (json_config_write_single_int(kConfigPath, kBrightnessKey, srv->brightness_override) != JsonConfigStatusOk)
            OPAL_LOG_E(kTag, "Failed to save brightness");
        // Runs even when saving failed, so the new value still applies until the service restarts.
        front_display_set_brightness_from_state(srv);
        break;
    case FrontDisplayMessageTypeLightSensor:
        srv->sensor_level = msg.payload.light_level;
        front_display_set_brightness_from_state(srv);
        break;
    case FrontDisplayMessageTypeOn:
        if (srv->enabled) break;
        front_display_power_reset();
        srv->enabled = front_display_start(srv);
        // The restarted panel has shown only blank frames, so the kept picture is sent again.
        srv->need_update = true;
        break;
    case FrontDisplayMessageTypeOff:
        front_display_stop();
        srv->enabled = false;
        // A transfer cut short by the stop may never report its end, and a flag left set would
        // block sending after the next start.
        srv->send_in_progress = false;
        break;
    default: break;
    }
}

void front_display_message_callback(OpalEventLoopObject*, void* context) {
    auto* srv = static_cast<FrontDisplaySrv*>(context);
    FrontDisplayMessage msg{};
    if (opal_message_queue_get(srv->message_queue, &msg, 0) != OpalStatusOk)
        opal_crash("FrontDisplaySrv: Failed to get message from queue");
    front_display_handle(srv, msg);
    // Releases the caller waiting in front_display_draw, which then frees the flag, so it must not
    // be touched after this. Messages from interrupts carry null here.
    if (msg.api_lock) opal_event_flag_set(msg.api_lock, kFrontDisplayApiLockFlag);
    // Example: with frame A in flight, B and then C are drawn. Both only overwrite last_frame, and
    // when A's DrawEnd arrives this line sends C; B is never shown.
    if (srv->enabled && !srv->send_in_progress && srv->need_update) front_display_send(srv);
}

} // namespace

void front_display_post_from_isr(FrontDisplaySrv* srv, FrontDisplayMessageType type) {
    FrontDisplayMessage msg{};
    msg.type = type;
    opal_check(opal_message_queue_put(srv->message_queue, &msg, 0) == OpalStatusOk);
}

FrontDisplaySrv* front_display_alloc(void) {
    auto* srv = static_cast<FrontDisplaySrv*>(calloc(1, sizeof(FrontDisplaySrv)));
    opal_check(srv != nullptr);
    // Loaded before the panel starts, because front_display_start derives the first brightness
    // from it.
    srv->brightness_override = front_display_load_brightness();
    srv->sensor_level = 0;
    srv->event_loop = opal_event_loop_alloc();
    srv->message_queue = opal_message_queue_alloc(kFrontDisplayQueueLength, sizeof(FrontDisplayMessage));
    opal_event_loop_subscribe_message_queue(
        srv->event_loop, srv->message_queue, OpalEventLoopEventIn, front_display_message_callback, srv);
    srv->power = static_cast<Power*>(opal_record_open("power"));

    void* engine_ctx = nullptr;
    const FrontDisplayTransferOps* ops = front_display_transfer_ops(&engine_ctx);
    front_display_driver_bind(ops, engine_ctx);

    opal_hal_display_power_pin_init();
    opal_hal_display_power_enable();
    opal_hal_display_power_pin_attach_callback(front_display_power_line_changed, srv);
    opal_delay_ms(kPowerSettleMs);

    // If the battery is not ready, enabled stays false from calloc and the panel waits for an On
    // message.
    if (power_is_battery_ready(srv->power)) srv->enabled = front_display_start(srv);
    opal_record_create("front_display", srv);
    return srv;
}

// Lends the frame to the service and blocks until it is copied. Calling it from the service thread
// would wait forever, as that thread is the one that sets the flag.
void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame_buffer) {
    opal_check(srv != nullptr && frame_buffer != nullptr);
    FrontDisplayMessage msg{};
    msg.api_lock = opal_event_flag_alloc();
    msg.type = FrontDisplayMessageTypeDraw;
    msg.payload.frame = frame_buffer;
    opal_check(opal_message_queue_put(srv->message_queue, &msg, OpalWaitForever) == OpalStatusOk);
    opal_event_flag_wait(msg.api_lock, kFrontDisplayApiLockFlag, OpalFlagWaitAny, OpalWaitForever);
    opal_event_flag_free(msg.api_lock);
}

int32_t front_display_srv(void*) {
    FrontDisplaySrv* srv = front_display_alloc();
    OPAL_LOG_I(kTag, "Front Display Service started");
    opal_event_loop_run(srv->event_loop);
    return 0;
}
