// The GUI service. Runs on the "Gui" thread; other threads reach the
// graphics library only under gui_lock.

#include "applications/services/gui/gui_i.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/gui/modules/widget.h"
#include "lib/lvgl_addons/fs/lv_fs.h"
#include "lib/lvgl_addons/themes/lv_theme_back.h"
#include "lib/lvgl_addons/themes/lv_theme_front.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/event_loop_timer.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/record.h"

namespace {

// Builds one LVGL display per panel, stacks four layers on each, and drives everything from a
// single event loop. A periodic tick runs the library's timers; their rendering ends in a flush
// callback that passes the full frame to the panel's driver. Input takes the other path: events
// leave a queue and are offered to the layers in id order until one consumes them. Both paths
// share the Gui object and the library's global lock, so gui_alloc must finish before the loop
// runs.
constexpr const char* kTag = "Gui";
constexpr int32_t kFrontWidth = 72;
constexpr int32_t kFrontHeight = 16;
// The back main layer leaves a column at the right edge free.
constexpr int32_t kBackMainMarginRight = 12;

// Library log levels to core log levels; anything else is Debug.
OpalLogLevel gui_log_level(lv_log_level_t level) {
    switch (level) {
    case LV_LOG_LEVEL_INFO: return OpalLogLevelInfo;
    case LV_LOG_LEVEL_WARN: return OpalLogLevelWarn;
    case LV_LOG_LEVEL_ERROR: return OpalLogLevelError;
    default: return OpalLogLevelDebug;
    }
}

// Shared body of both flush callbacks; the id decides which service type the untyped driver
// pointer is cast to.
void gui_flush(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map, GuiDisplayId id) {
    (void)area; // the panels always take the whole frame
    GuiDisplay* display = static_cast<GuiDisplay*>(lv_display_get_user_data(disp));
    opal_check(display != nullptr);
    // In direct mode the library passes the start of the draw buffer, not of the changed area.
    // Partial rendering or a second buffer would trip this check.
    opal_check(px_map == display->draw_buffer);
    if (id == GuiDisplayIdFront) {
        front_display_draw(static_cast<FrontDisplaySrv*>(display->driver), display->draw_buffer);
    } else {
        back_display_draw(static_cast<BackDisplaySrv*>(display->driver), display->draw_buffer);
    }
    // Comes after the draw call, which is done with the buffer when it returns. Signalling earlier
    // would let the library render into a frame still being read; not signalling would stall
    // rendering.
    lv_display_flush_ready(disp);
}

// The library's callback signature has no room for a display id, so each panel gets a wrapper that
// fixes it.
void gui_flush_front(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map) {
    gui_flush(disp, area, px_map, GuiDisplayIdFront);
}

void gui_flush_back(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map) {
    gui_flush(disp, area, px_map, GuiDisplayIdBack);
}

struct GuiDisplayConfig {
    const char* driver_record;
    lv_color_format_t color_format;
    // Must agree with color_format, because the draw buffer is sized from this number alone.
    uint32_t bytes_per_pixel;
    lv_display_flush_cb_t flush;
    lv_theme_t* (*theme_alloc)(lv_display_t*);
};

// Indexed by GuiDisplayId, so the rows must keep the enum's order.
constexpr GuiDisplayConfig kDisplayConfigs[GuiDisplayIdMax] = {
    {RECORD_FRONT_DISPLAY, LV_COLOR_FORMAT_RGB888, 3, gui_flush_front, lv_theme_front_alloc},
    {RECORD_BACK_DISPLAY, LV_COLOR_FORMAT_L8, 1, gui_flush_back, lv_theme_back_alloc},
};

void gui_display_init(GuiDisplay* display, GuiDisplayId id, int32_t width, int32_t height) {
    const GuiDisplayConfig& config = kDisplayConfigs[id];
    // Front panel: 72 * 16 * 3 = 3456 bytes.
    display->draw_buffer_size = size_t(width) * size_t(height) * config.bytes_per_pixel;
    display->draw_buffer = static_cast<uint8_t*>(malloc(display->draw_buffer_size));
    display->lv_display = lv_display_create(width, height);
    display->driver = opal_record_open(config.driver_record);
    // gui_flush gets the display back from here, so the GuiDisplay must stay at this address.
    lv_display_set_user_data(display->lv_display, display);
    lv_display_set_flush_cb(display->lv_display, config.flush);
    // Set before the buffers, since the library derives the row stride from the format.
    lv_display_set_color_format(display->lv_display, config.color_format);
    lv_display_set_buffers(display->lv_display, display->draw_buffer, nullptr, uint32_t(display->draw_buffer_size),
        LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(display->lv_display, config.theme_alloc(display->lv_display));
}

// Three layers map to ones the library already keeps for each display. Main uses the active screen
// itself on the front, and on the back a child object 12 pixels narrower than the screen.
lv_obj_t* gui_layer_root_create(lv_display_t* disp, GuiLayerId layer, GuiDisplayId id) {
    switch (layer) {
    case GuiLayerIdSystem: return lv_display_get_layer_sys(disp);
    case GuiLayerIdTop: return lv_display_get_layer_top(disp);
    case GuiLayerIdBottom: return lv_display_get_layer_bottom(disp);
    case GuiLayerIdMain: break;
    default: opal_crash();
    }
    lv_obj_t* screen = lv_display_get_screen_active(disp);
    if (id == GuiDisplayIdFront) return screen;
    lv_obj_t* root = lv_obj_create(screen);
    lv_obj_set_size(root, lv_display_get_horizontal_resolution(disp) - kBackMainMarginRight,
        lv_display_get_vertical_resolution(disp));
    return root;
}

void gui_layers_init(Gui* gui) {
    for (uint32_t l = 0; l < GuiLayerIdMax; l++) {
        GuiLayer* layer = &gui->layers[l];
        for (uint32_t d = 0; d < GuiDisplayIdMax; d++) {
            // Relies on the zeroed allocation in gui_alloc, and stops a second run over the same
            // Gui.
            opal_check(layer->root_objs[d] == nullptr);
            lv_obj_t* root = gui_layer_root_create(gui->displays[d].lv_display, GuiLayerId(l), GuiDisplayId(d));
            lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
            layer->root_objs[d] = root;
        }
        layer->input_list = nullptr;
    }
}

void gui_tick(void* context) {
    opal_check(context != nullptr);
    // Called without gui_lock: the library takes its own lock inside, and that lock is not
    // recursive.
    lv_timer_periodic_handler();
}

// Feeds every widget child of the layer's roots (both displays); the event is
// consumed when any of them took it.
bool gui_layer_feed_widgets(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        lv_obj_t* root = layer->root_objs[d];
        for (uint32_t i = 0; i < lv_obj_get_child_count(root); i++) {
            lv_obj_t* child = lv_obj_get_child(root, int32_t(i));
            // The cast below is valid only for this class or one derived from it; other children
            // are skipped.
            if (!lv_obj_has_class(child, &widget_lvgl_class)) continue;
            if (widget_input(reinterpret_cast<Widget*>(child), event)) consumed = true;
        }
    }
    return consumed;
}

bool gui_layer_feed_items(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    // next is read after the callback returns, so a callback must not free its own item.
    for (GuiInputItem* item = layer->input_list; item != nullptr; item = item->next) {
        if (item->callback(event, item->context)) consumed = true;
    }
    return consumed;
}

void gui_input(OpalEventLoopObject* object, void* context) {
    Gui* gui = static_cast<Gui*>(context);
    opal_check(gui != nullptr);
    opal_check(object == reinterpret_cast<OpalEventLoopObject*>(gui->input_queue));
    // Held until the queue is empty, so widget handlers and item callbacks must not call gui_lock.
    lv_lock();
    InputEvent event;
    // Zero timeout: an empty queue ends the loop instead of blocking the GUI thread.
    while (opal_message_queue_get(gui->input_queue, &event, 0) == OpalStatusOk) {
        for (uint32_t l = 0; l < GuiLayerIdMax; l++) {
            GuiLayer* layer = &gui->layers[l];
            // Widgets go first, and items see only what no widget in the layer took. If a Top
            // widget consumes an event, Top's items, Main and Bottom never get it.
            if (gui_layer_feed_widgets(layer, &event) || gui_layer_feed_items(layer, &event)) break;
        }
    }
    lv_unlock();
}

} // namespace

void gui_log_print(lv_log_level_t level, const char* buf) {
    size_t len = strlen(buf);
    // The text is const, so the newline is cut from a copy: "abc\n" has length 4, takes 5 bytes,
    // and index 3 becomes the terminator.
    char* line = static_cast<char*>(malloc(len + 1));
    memcpy(line, buf, len + 1);
    // Only a trailing newline goes; a line without one keeps its last letter.
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    // Passed through "%s" so that percent signs in the text are not read as format directives.
    opal_log_print_format(gui_log_level(level), kTag, "%s", line);
    free(line);
}

Gui* gui_alloc(void) {
    Gui* gui = static_cast<Gui*>(calloc(1, sizeof(Gui)));
    gui->power = static_cast<Power*>(opal_record_open(RECORD_POWER));

    gui->event_loop = opal_event_loop_alloc();
    gui->input_queue = opal_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    opal_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, OpalEventLoopEventIn, gui_input, gui);
    opal_event_loop_tick_set(gui->event_loop, GUI_TICK_INTERVAL_MS, gui_tick, gui);

    lv_init();
    lv_storage_driver_init();
    // The library counts in milliseconds and the tick is passed unscaled, so one tick has to be 1
    // ms.
    lv_tick_set_cb(opal_get_tick);
    lv_delay_set_cb(opal_delay_ms);
    lv_log_register_print_cb(gui_log_print);

    gui_display_init(&gui->displays[GuiDisplayIdFront], GuiDisplayIdFront, kFrontWidth, kFrontHeight);
    gui_display_init(&gui->displays[GuiDisplayIdBack], GuiDisplayIdBack, int32_t(back_display_get_width()),
        int32_t(back_display_get_height()));
    gui_layers_init(gui);

    // Published last, so whoever opens the record finds displays and layers complete.
    opal_record_create(RECORD_GUI, gui);
    return gui;
}

int32_t gui_srv(void* arg) {
    (void)arg;
    Gui* gui = gui_alloc();
    opal_event_loop_run(gui->event_loop);
    return 0;
}

// The instance is only checked; the lock is the library's global one.
void gui_lock(Gui* instance) {
    opal_check(instance != nullptr);
    lv_lock();
}

void gui_unlock(Gui* instance) {
    opal_check(instance != nullptr);
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* instance, GuiLayerId layer_id) {
    opal_check(instance != nullptr);
    opal_check(layer_id < GuiLayerIdMax);
    return &instance->layers[layer_id];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    opal_check(layer != nullptr);
    opal_check(display_id < GuiDisplayIdMax);
    // The root is a plain library object, not a real Widget; the cast only lets it be passed as a
    // parent.
    return reinterpret_cast<Widget*>(layer->root_objs[display_id]);
}
