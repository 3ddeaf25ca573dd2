// The GUI's layout, for the GUI's own modules and its tests.
#pragma once

#include "applications/services/gui/gui.h"
#include "applications/services/gui/gui_display_services.h"
#include "deps/lvgl/lvgl.h"
#include "lib/opal/core/event_loop.h"
#include "lib/opal/core/message_queue.h"

typedef struct Power Power;

#define GUI_INPUT_QUEUE_SIZE 16
#define GUI_TICK_INTERVAL_MS 8

typedef struct GuiInputItem GuiInputItem;
struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    GuiInputItem* next; // singly linked, in call order
};

typedef struct {
    lv_display_t* lv_display;
    uint8_t* draw_buffer; // the one full frame the library renders into (owned)
    size_t draw_buffer_size;
    void* driver; // FrontDisplaySrv* or BackDisplaySrv*
} GuiDisplay;

struct GuiLayer {
    GuiInputItem* input_list;             // empty until an input source adds items
    lv_obj_t* root_objs[GuiDisplayIdMax]; // one plain root per display
};

struct Gui {
    Power* power; // held open; the GUI does not otherwise use it
    OpalEventLoop* event_loop;
    OpalMessageQueue* input_queue; // InputEvent, 16 deep
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
};

// Allocates the service (opens its records, starts the library, creates both
// displays and the layers) and publishes "gui".
Gui* gui_alloc(void);

// The log bridge: one library line to the core log (tag "Gui").
void gui_log_print(lv_log_level_t level, const char* buf);
