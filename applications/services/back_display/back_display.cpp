// Back display service: double-buffered frames written on the FR edge, and
// contrast from brightness. The controller is written only from the service
// thread; the FR interrupt only sets an event bit.

#include "applications/services/back_display/back_display_i.h"

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "lib/toolbox/json_helper.h"

#include <cstdlib>
#include <utility>

namespace {

// A caller packs a frame into draw_buffer and raises the Draw event; the event handler swaps the
// two buffer pointers and marks the frame dirty, and an FR edge then sends it. Two mutexes split
// the shared state: buffers_mutex covers the pointers and the packing, property_mutex covers
// brightness, sleep and saving. back_display_alloc publishes the record last, so users of the
// record find a finished service.
constexpr const char* kTag = "BackDisplaySrv";
constexpr const char* kConfigPath = "/data/config.json";
constexpr const char* kBrightnessKey = "brightness";

void back_display_tearing_callback(void* context) {
    auto* srv = static_cast<BackDisplaySrv*>(context);
    opal_event_loop_set_custom_event(srv->event_loop, BackDisplayEventTearing);
}

// A stored value outside 0..100 and 255 would be cut to a byte and give an
// arbitrary contrast; it counts as automatic instead.
int32_t back_display_load_brightness(void) {
    const int fallback = kBackDisplayBrightnessAuto;
    int value = fallback;
    json_config_read_single_int(kConfigPath, kBrightnessKey, &value, &fallback);
    // A stored 300, for instance, would become 44 if cast to a byte. 255 has to pass, being both
    // the default and the automatic setting.
    if (!back_display_brightness_is_valid(value)) {
        OPAL_LOG_W(kTag, "Brightness %d out of range, using automatic", value);
        value = kBackDisplayBrightnessAuto;
    }
    return value;
}

void back_display_custom_event_callback(uint32_t events, void* context) {
    opal_check(context != nullptr);
    auto* srv = static_cast<BackDisplaySrv*>(context);
    if (events & BackDisplayEventDraw) {
        // Waits for a frame that back_display_draw is still packing, so that a half-written buffer
        // is not swapped in.
        opal_check(opal_mutex_acquire(srv->buffers_mutex, OpalWaitForever) == OpalStatusOk);
        std::swap(srv->send_buffer, srv->draw_buffer);
        opal_check(opal_mutex_release(srv->buffers_mutex) == OpalStatusOk);
        srv->dirty = true;
    }
    // Tested after the swap, so when Draw and Tearing arrive together the frame just swapped in
    // goes out on this edge. An edge without a dirty frame writes nothing. The transfer runs
    // without buffers_mutex, since send_buffer changes only in this handler, and callers can pack
    // the other half meanwhile.
    if ((events & BackDisplayEventTearing) && srv->dirty) {
        ssd1320_draw(srv->send_buffer);
        srv->dirty = false;
    }
    opal_check(opal_mutex_acquire(srv->property_mutex, OpalWaitForever) == OpalStatusOk);
    if (events & BackDisplayEventLightLevelUpdate) back_display_update_brightness(srv);
    if (events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(srv->sleep_holders != 0);
    if (events & BackDisplayEventSaveConfig) {
        if (json_config_write_single_int(kConfigPath, kBrightnessKey, srv->brightness_override) != JsonConfigStatusOk)
            OPAL_LOG_E(kTag, "Failed to save brightness");
    }
    opal_check(opal_mutex_release(srv->property_mutex) == OpalStatusOk);
}

} // namespace

// Takes no lock itself: the event handler calls it holding property_mutex, and back_display_alloc
// before the record exists. An override of 0 is a real setting, not automatic.
void back_display_update_brightness(BackDisplaySrv* srv) {
    if (srv->brightness_override == kBackDisplayBrightnessAuto) {
        ssd1320_set_contrast(srv->sensor_contrast);
    } else {
        ssd1320_set_contrast(back_display_brightness_to_contrast(static_cast<uint8_t>(srv->brightness_override)));
    }
}

BackDisplaySrv* back_display_alloc(void) {
    auto* srv = static_cast<BackDisplaySrv*>(calloc(1, sizeof(BackDisplaySrv)));
    opal_check(srv != nullptr);
    srv->event_loop = opal_event_loop_alloc();
    srv->buffers_mutex = opal_mutex_alloc(OpalMutexTypeNormal);
    srv->send_buffer = srv->data[0];
    srv->draw_buffer = srv->data[1];
    srv->dirty = false;
    srv->property_mutex = opal_mutex_alloc(OpalMutexTypeNormal);
    srv->brightness_override = back_display_load_brightness();
    srv->sensor_contrast = back_display_sensor_level_to_contrast(0);
    opal_event_loop_set_custom_event_callback(srv->event_loop, back_display_custom_event_callback, srv);
    void* bus_ctx = nullptr;
    const Ssd1320BusOps* ops = back_display_bus_ops(&bus_ctx);
    ssd1320_bind(ops, bus_ctx);
    ssd1320_init();
    back_display_update_brightness(srv);
    // Attached after the handler is registered and the controller initialised, because edges can
    // arrive from here on.
    back_display_fr_attach(back_display_tearing_callback, srv);
    opal_thread_set_current_priority(OpalThreadPriorityHigh);
    opal_record_create("back_display", srv);
    return srv;
}

void back_display_draw(BackDisplaySrv* srv, const uint8_t* data) {
    opal_check(srv != nullptr && data != nullptr);
    opal_check(opal_mutex_acquire(srv->buffers_mutex, OpalWaitForever) == OpalStatusOk);
    buffer_l8_to_l4(data, srv->draw_buffer);
    opal_check(opal_mutex_release(srv->buffers_mutex) == OpalStatusOk);
    // Raised after the mutex is released, so the service thread need not wait for this caller
    // before swapping.
    opal_event_loop_set_custom_event(srv->event_loop, BackDisplayEventDraw);
}

int32_t back_display_srv(void*) {
    BackDisplaySrv* srv = back_display_alloc();
    opal_event_loop_run(srv->event_loop);
    return 0;
}
