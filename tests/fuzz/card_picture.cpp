// Shared by the ".anim" and ".bin" picture targets.
#include "tests/fuzz/card_picture.h"

#include "applications/services/gui/gui_i.h"
#include "applications/services/gui/modules/anim_image.h"
#include "applications/services/gui/modules/image.h"
#include "lib/opal/core/kernel.h"
#include "tests/fuzz/fuzz_device.h"
#include "tests/gui/gui_fixture.h"

namespace {
Gui* g_gui = nullptr;
}

void fuzz_device_setup(Storage*) {
    g_gui = gui_test::start_gui();
    // The GUI's own allocations of its first frames are not an input's.
    opal_delay_ms(200);
}

void fuzz_card_picture(bool animation, const uint8_t* data, size_t size) {
    if (size < 1) return;
    const char* path = animation ? "/ext/picture.anim" : "/ext/picture.bin";
    fuzz_card_write(path, data + 1, size - 1);
    const GuiDisplayId panel = (data[0] & 1) != 0 ? GuiDisplayIdFront : GuiDisplayIdBack;
    gui_lock(g_gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdMain), panel);
    Widget* widget = nullptr;
    if (animation) {
        AnimImage* anim = anim_image_alloc(root);
        (void)anim_image_set_source(anim, path);
        widget = anim_image_get_base(anim);
    } else {
        Image* image = image_alloc(root);
        (void)image_set_source(image, path);
        widget = image_get_base(image);
    }
    gui_unlock(g_gui);
    // A few frames of an animation are played.
    opal_delay_ms((data[0] & 2) != 0 ? 120 : 0);
    gui_lock(g_gui);
    widget_free(widget);
    gui_unlock(g_gui);
}
