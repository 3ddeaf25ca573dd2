// The themed widget classes: what each builds, that both panels draw them,
// and which children follow a row's focus.
#include <gtest/gtest.h>

#include "applications/services/gui/modules/anim_title_card.h"
#include "applications/services/gui/modules/widget_classes.h"
#include "applications/services/gui/modules/widget_i.h"
#include "lib/settings_helpers/status_view.h"
#include "tests/gui/gui_fixture.h"

namespace {

// Builds each themed widget class under the main layer's root widget on both displays, counts its
// direct children and gives the GUI time to draw it before it is deleted. A second test moves the
// focus between two dialog options and reads the focused state of their children. Calls on the
// widget tree are made under the GUI lock, and the results are copied out and checked after the
// device run.
struct ClassCase {
    const lv_obj_class_t* class_p;
    uint32_t children;
};

TEST(WidgetClasses, EachBuildsItsChildrenOnBothPanelsAndIsDrawn) {
    const ClassCase cases[] = {
        {&dialog_lvgl_class, 2}, // text, options
        {&menu_lvgl_class, 0}, {&submenu_lvgl_class, 0}, {&var_item_list_lvgl_class, 0},
        {&menu_item_lvgl_class, 4},    // icon, label, sub-label, arrow
        {&submenu_item_lvgl_class, 2}, // cursor, label
        {&var_item_lvgl_class, 3},     // cursor, label, editor
        {&var_item_editor_lvgl_class, 3}, {&title_card_lvgl_class, 2}, {&qr_code_card_lvgl_class, 1},
        {&status_view_lvgl_class, 3},
        {&anim_title_card_lvgl_class, 3}, // icon, title, background (no wave file: the placeholder)
    };
    std::vector<uint32_t> counts;
    DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
        // The displays are the outer loop, so counts holds the whole case list for one display and
        // then again for the next.
        for (uint32_t d = 0; d < GuiDisplayIdMax; d++) {
            for (const ClassCase& c : cases) {
                gui_lock(gui);
                lv_obj_t* obj = widget_create_obj(c.class_p, gui_layer_get_root_widget(main, GuiDisplayId(d)));
                counts.push_back(lv_obj_get_child_count(obj));
                // The lock is given up while the widget is still in the tree, so that the GUI can
                // draw it during the wait. Deleting it first would leave nothing to draw.
                gui_unlock(gui);
                gui_test::let_gui_render();
                gui_lock(gui);
                lv_obj_delete(obj);
                gui_unlock(gui);
            }
        }
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    ASSERT_EQ(counts.size(), 2 * std::size(cases));
    for (size_t i = 0; i < counts.size(); i++) {
        // With 12 cases, counts[14] is case 2 on the second display, as 14 % 12 = 2.
        EXPECT_EQ(counts[i], cases[i % std::size(cases)].children) << cases[i % std::size(cases)].class_p->name;
    }
}

TEST(WidgetClasses, ADialogOptionsCursorAndLabelFollowItsFocus) {
    // Each flag starts as the opposite of what is expected, so a body that never ran cannot pass.
    bool first_cursor = false, second_cursor = true, second_after = false, first_after = true;
    DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        gui_lock(gui);
        lv_obj_t* dialog = widget_create_obj(
            &dialog_lvgl_class, gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        lv_obj_t* options = lv_obj_get_child(dialog, 1);
        lv_obj_t* first = lv_obj_get_child(options, 0);
        lv_obj_t* second = lv_obj_get_child(options, 1);
        lv_group_focus_obj(first);
        first_cursor = lv_obj_has_state(lv_obj_get_child(first, 0), LV_STATE_FOCUSED);
        second_cursor = lv_obj_has_state(lv_obj_get_child(second, 0), LV_STATE_FOCUSED);
        // The focus moves within the dialog's own group, from the first option to the second.
        lv_group_focus_next(widget_classes_get_group(dialog));
        // Child 1 is the label, while the checks before the move read child 0, the cursor. Between
        // them they show that both children follow the row.
        second_after = lv_obj_has_state(lv_obj_get_child(second, 1), LV_STATE_FOCUSED);
        first_after = lv_obj_has_state(lv_obj_get_child(first, 0), LV_STATE_FOCUSED);
        lv_obj_delete(dialog);
        gui_unlock(gui);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_TRUE(first_cursor);
    EXPECT_FALSE(second_cursor);
    EXPECT_TRUE(second_after);
    EXPECT_FALSE(first_after);
}

} // namespace
