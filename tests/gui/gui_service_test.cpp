// The GUI service: layer roots on both panels, whole frames to the panels,
// input dispatch order, the log bridge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/services/gui/gui_i.h"
#include "applications/services/gui/modules/widget_i.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/message_queue.h"
#include "tests/gui/gui_fixture.h"

namespace {

using gui_test::screen_area;

TEST(GuiService, MainRootsCoverTheFrontScreenAndLeaveTheBackRightColumnFree) {
    lv_area_t front{}, back{};
    bool front_is_screen = false;
    // Starts on the failing side; only the body sets it to false before looking at the roots.
    bool any_scrollable = true;
    DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        gui_lock(gui);
        GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
        lv_obj_t* f = widget_get_obj(gui_layer_get_root_widget(main, GuiDisplayIdFront));
        // The main layer's front root has to be the active LVGL screen itself, not an object
        // placed on it.
        front_is_screen = f == lv_display_get_screen_active(gui->displays[GuiDisplayIdFront].lv_display);
        front = screen_area(f);
        back = screen_area(widget_get_obj(gui_layer_get_root_widget(main, GuiDisplayIdBack)));
        any_scrollable = false;
        for (uint32_t l = 0; l < GuiLayerIdMax; l++) {
            for (uint32_t d = 0; d < GuiDisplayIdMax; d++) {
                if (lv_obj_has_flag(gui->layers[l].root_objs[d], LV_OBJ_FLAG_SCROLLABLE)) any_scrollable = true;
            }
        }
        gui_unlock(gui);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_TRUE(front_is_screen);
    EXPECT_EQ(front.x1, 0);
    EXPECT_EQ(lv_area_get_width(&front), 72);
    EXPECT_EQ(lv_area_get_height(&front), 16);
    EXPECT_EQ(back.x1, 0);
    EXPECT_EQ(back.y1, 0);
    // 160 - 148 leaves a column 12 pixels wide free at the right edge.
    EXPECT_EQ(lv_area_get_width(&back), 148);
    EXPECT_EQ(lv_area_get_height(&back), 80);
    EXPECT_FALSE(any_scrollable);
}

// A small change is redrawn, and the panels still get the whole frame.
TEST(GuiService, AChangeOfOneSmallAreaHandsTheWholeFrameToBothPanels) {
    std::vector<uint8_t> back;
    int draws_before = 0, draws_after = 0;
    DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        // Lets the drawing after start-up finish first, so that the count taken next is a baseline
        // for the dot alone.
        gui_test::let_gui_render();
        draws_before = gui_test::panels().back_draws;
        gui_lock(gui);
        lv_obj_t* root =
            widget_get_obj(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        lv_obj_t* dot = lv_obj_create(root);
        lv_obj_set_size(dot, 2, 2);
        lv_obj_set_pos(dot, 10, 10);
        lv_obj_set_style_bg_color(dot, lv_color_white(), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(dot, LV_OPA_COVER, LV_PART_MAIN);
        gui_unlock(gui);
        gui_test::let_gui_render();
        draws_after = gui_test::panels().back_draws;
        back = gui_test::panels().back;
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_GT(draws_after, draws_before);
    // Stops the test here if no frame came, since the next line indexes into the vector.
    ASSERT_EQ(back.size(), 160u * 80u);
    // The root starts at the panel's corner, so the dot's first pixel is row 10, column 10: byte
    // 10 * 160 + 10 = 1610. White is 255 in a one-byte grey frame.
    EXPECT_EQ(back[10 * 160 + 10], 255);
    EXPECT_GT(gui_test::panels().front_draws, 0);
}

// Input: widgets record what reached them.
struct Seen {
    std::vector<std::string> names;
};
// A global because the widget callback has no context argument. Each input test points it at its
// own local list before any event is sent, and reads the list after the run.
Seen* g_seen;

// The widget keeps only a pointer to its probe, so the probe must outlive the device run; the
// tests declare theirs outside the body.
struct Probe {
    const char* name;
    bool consume;
};

// Finds its probe through the LVGL object's user data and notes the name before answering, so a
// consuming widget is recorded too. Returning true claims the event.
bool probe_feed(Widget* widget, const InputEvent*) {
    auto* probe = static_cast<Probe*>(lv_obj_get_user_data(widget_get_obj(widget)));
    g_seen->names.push_back(probe->name);
    return probe->consume;
}

// Takes over the object's user data and the widget's input callback. Call it with the GUI lock
// held, as it changes the widget tree.
Widget* probe_alloc(Gui* gui, GuiLayerId layer, GuiDisplayId display, Probe* probe) {
    Widget* w = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, layer), display));
    lv_obj_set_user_data(widget_get_obj(w), probe);
    w->input_feed_callback = probe_feed;
    return w;
}

// The context is the name itself. It never claims the event, so an item cannot be what stops one.
bool item_feed(const InputEvent*, void* context) {
    g_seen->names.push_back(static_cast<const char*>(context));
    return false;
}

// Puts the event straight into the service's queue without waiting: a full queue fails the test
// instead of blocking it. The tests call it with the GUI lock released, so the service can take
// the event.
void send(Gui* gui, InputKey key, InputType type) {
    InputEvent event{key, type, 0, 0};
    ASSERT_EQ(opal_message_queue_put(gui->input_queue, &event, 0), OpalStatusOk);
}

TEST(GuiInput, AConsumingSystemWidgetStopsLowerLayersButTheOtherPanelOfItsLayerSeesTheEvent) {
    Seen seen;
    g_seen = &seen;
    // The hidden and top probes would both claim the event if asked, so their absence from the
    // list shows they were passed over.
    Probe sys_front{"system-front", true}, sys_back{"system-back", false}, top{"top-front", true},
        hidden{"hidden-back", true};
    GuiInputItem item{item_feed, const_cast<char*>("system-item"), nullptr};
    // Starts above zero so that the 0 expected later has to be read from the queue.
    uint32_t left = 1;
    DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        gui_lock(gui);
        probe_alloc(gui, GuiLayerIdSystem, GuiDisplayIdFront, &sys_front);
        probe_alloc(gui, GuiLayerIdSystem, GuiDisplayIdBack, &sys_back);
        probe_alloc(gui, GuiLayerIdTop, GuiDisplayIdFront, &top);
        Widget* h = probe_alloc(gui, GuiLayerIdSystem, GuiDisplayIdBack, &hidden);
        lv_obj_add_flag(widget_get_obj(h), LV_OBJ_FLAG_HIDDEN);
        gui->layers[GuiLayerIdSystem].input_list = &item;
        gui_unlock(gui);
        send(gui, InputKeyOk, InputTypeShort);
        // Gives the service thread time to take the event before the queue is counted.
        opal_delay_ms(20);
        left = opal_message_queue_get_count(gui->input_queue);
        gui_lock(gui);
        // The item belongs to the test, so the layer lets go of it before the body ends.
        gui->layers[GuiLayerIdSystem].input_list = nullptr;
        gui_unlock(gui);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(left, 0u);
    // system-back is asked although system-front has already claimed the event. After that layer's
    // widgets nothing more runs: neither the layer's own input item nor the top layer.
    EXPECT_EQ(seen.names, (std::vector<std::string>{"system-front", "system-back"}));
}

TEST(GuiInput, EventsNobodyTakesAreDrainedAndReachEveryLayerInOrder) {
    Seen seen;
    g_seen = &seen;
    // Indexed by layer id in the loop below, so the names must stay in the order of the ids:
    // system, top, main, bottom. The items follow the same order.
    Probe probes[] = {{"system", false}, {"top", false}, {"main", false}, {"bottom", false}};
    GuiInputItem items[GuiLayerIdMax] = {{item_feed, const_cast<char*>("system-item"), nullptr},
        {item_feed, const_cast<char*>("top-item"), nullptr}, {item_feed, const_cast<char*>("main-item"), nullptr},
        {item_feed, const_cast<char*>("bottom-item"), nullptr}};
    uint32_t left = 1;
    DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        gui_lock(gui);
        for (uint32_t l = 0; l < GuiLayerIdMax; l++) {
            probe_alloc(gui, GuiLayerId(l), GuiDisplayIdBack, &probes[l]);
            gui->layers[l].input_list = &items[l];
        }
        gui_unlock(gui);
        // Three events are queued back to back, to show that the service empties the queue and not
        // just its first entry.
        for (int i = 0; i < 3; i++) send(gui, InputKeyDown, InputTypePress);
        opal_delay_ms(20);
        left = opal_message_queue_get_count(gui->input_queue);
        gui_lock(gui);
        for (uint32_t l = 0; l < GuiLayerIdMax; l++) gui->layers[l].input_list = nullptr;
        gui_unlock(gui);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(left, 0u);
    // In each layer the widget comes before the input item, and a layer is finished before the
    // next one down is asked.
    const std::vector<std::string> one = {
        "system", "system-item", "top", "top-item", "main", "main-item", "bottom", "bottom-item"};
    std::vector<std::string> three;
    // 3 events x 8 names = 24 entries. Comparing the whole list also shows that one event passes
    // through the layers completely before the next begins.
    for (int i = 0; i < 3; i++) three.insert(three.end(), one.begin(), one.end());
    EXPECT_EQ(seen.names, three);
}

// With its scrollbar on, a widget takes a short Up or Down even when its
// content cannot move; with it off (the default) it takes nothing.
TEST(GuiInput, OnlyAWidgetWithItsScrollbarOnTakesShortUpAndDown) {
    struct Row {
        lv_scrollbar_mode_t mode;
        InputKey key;
        InputType type;
        bool consumed;
    };
    // The last two rows keep the scrollbar on and change one thing each, a long press and then the
    // Ok key, to show that both the type and the key count.
    const Row rows[] = {
        {LV_SCROLLBAR_MODE_OFF, InputKeyUp, InputTypeShort, false},
        {LV_SCROLLBAR_MODE_ON, InputKeyUp, InputTypeShort, true},
        {LV_SCROLLBAR_MODE_ON, InputKeyDown, InputTypeShort, true},
        {LV_SCROLLBAR_MODE_ON, InputKeyDown, InputTypeLong, false},
        {LV_SCROLLBAR_MODE_ON, InputKeyOk, InputTypeShort, false},
    };
    std::vector<bool> results;
    DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        gui_lock(gui);
        Widget* w = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        // One widget without children serves all the rows, so there is nothing to scroll and the
        // mode is set afresh before each event.
        for (const Row& r : rows) {
            lv_obj_set_scrollbar_mode(widget_get_obj(w), r.mode);
            const InputEvent e{r.key, r.type, 0, 0};
            // Asks the widget directly instead of going through the queue, because only this call
            // hands back whether the event was taken.
            results.push_back(widget_input(w, &e));
        }
        gui_unlock(gui);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    ASSERT_EQ(results.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) EXPECT_EQ(results[i], rows[i].consumed) << "row " << i;
}

TEST(GuiLogBridge, StripsATrailingNewlineOnlyWhenThereIsOne) {
    // The bridge is called on its own here, so the device runs without the storage and GUI
    // services.
    DeviceRun run = run_firmware([] {
        gui_log_print(LV_LOG_LEVEL_WARN, "with newline\n");
        gui_log_print(LV_LOG_LEVEL_ERROR, "without");
        // An empty text has no last character to compare with a newline; the run must get past it
        // without a crash.
        gui_log_print(LV_LOG_LEVEL_INFO, "");
        gui_log_print(LV_LOG_LEVEL_TRACE, "trace\n");
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    // The text has to be followed at once by the log's own line end. A newline left in place would
    // give "newline\n\r\n" and the search would fail.
    EXPECT_NE(run.log.find("[W][Gui] \x1b[0mwith newline\r\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("[E][Gui] \x1b[0mwithout\r\n"), std::string::npos) << run.log;
    // Trace goes out at Debug, below the default level.
    EXPECT_EQ(run.log.find("trace"), std::string::npos);
}

} // namespace
