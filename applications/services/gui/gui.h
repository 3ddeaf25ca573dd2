// The GUI service: owns the graphics library, both panels' displays, their
// layers and the input queue; renders on its own thread ("Gui") every 8 ms
// and hands each finished frame to the panel's service.
//
// Rule for callers: every call into the graphics library or into a widget
// from any thread other than the GUI thread is made between gui_lock and
// gui_unlock. The lock is not recursive: code the library itself calls
// (timer, event, flush callbacks, widget constructors) never takes it.
//
// Misuse is fatal ("opal_check failed"): a null instance or layer, a layer id
// above 3, a display id above 1.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/gui/input.h"

#define RECORD_GUI "gui"

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
typedef struct Widget Widget;

typedef enum : uint8_t {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

typedef enum : uint8_t {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

// Returns true when the event was consumed.
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

// Service entry: allocates the GUI, publishes "gui" and runs its loop.
int32_t gui_srv(void* arg);

void gui_lock(Gui* instance);
void gui_unlock(Gui* instance);

GuiLayer* gui_get_layer(Gui* instance, GuiLayerId layer_id);
// The layer's root for that display, for use as a widget parent only.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);
