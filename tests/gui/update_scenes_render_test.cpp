// The update scenes as the panels receive them: each progress report through
// the executor's handler, then the frames the GUI hands to the panel
// doubles, measured pixel by pixel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "applications/services/gui/modules/label.h"
#include "applications/services/gui/modules/load_error_image.h"
#include "applications/system/updater/update_executor/update_executor_i.h"
#include "deps/lvgl/lvgl_private.h"
#include "lib/opal/core/kernel.h"
#include "tests/gui/gui_fixture.h"

namespace {

using gui_test::screen_area;
using lvgl_test::Frame;

// The executor's display side alone, as the executor sets it up.
UpdateExecutor* executor_alloc() {
    auto* executor = static_cast<UpdateExecutor*>(calloc(1, sizeof(UpdateExecutor)));
    update_executor_display_alloc(executor);
    return executor;
}

void executor_free(UpdateExecutor* executor) {
    update_executor_display_free(executor);
    free(executor);
}

lv_obj_t* child(lv_obj_t* obj, std::initializer_list<int> path) {
    for (int i : path) obj = lv_obj_get_child(obj, i);
    return obj;
}

std::string text_of(lv_obj_t* label_widget) { return label_get_text(reinterpret_cast<Label*>(label_widget)); }

// Columns of the bar's middle row that show the fill, counted from the bar's
// left edge: everything that is not the empty track's colour (taken at the
// bar's right end; the front fill is a gradient).
int fill_columns(const Frame& f, const lv_area_t& bar) {
    const int y = (bar.y1 + bar.y2) / 2;
    const uint32_t track = f.pixel(bar.x2 - 1, y);
    int n = 0;
    for (int x = bar.x1; x <= bar.x2 && f.pixel(x, y) != track; x++) n++;
    return n;
}

bool has_ink(const Frame& f, const lv_area_t& a, uint32_t background) {
    for (int y = a.y1; y <= a.y2; y++) {
        for (int x = a.x1; x <= a.x2; x++) {
            if (x >= 0 && y >= 0 && x < f.w && y < f.h && f.pixel(x, y) != background) return true;
        }
    }
    return false;
}

struct InstallView {
    std::string back_percent, back_extras, front_percent;
    lv_area_t back_bar, front_bar, back_title;
};

InstallView install_view(UpdateExecutor* executor) {
    InstallView v;
    gui_lock(executor->gui);
    lv_obj_t* back = child(widget_get_obj(executor->back_container), {0});
    lv_obj_t* front = child(widget_get_obj(executor->front_container), {0});
    v.back_percent = text_of(child(back, {0, 2}));
    v.back_extras = text_of(child(back, {2}));
    v.front_percent = text_of(child(front, {0, 1}));
    v.back_bar = screen_area(child(back, {1}));
    v.front_bar = screen_area(child(front, {1}));
    v.back_title = screen_area(child(back, {0, 1}));
    gui_unlock(executor->gui);
    return v;
}

TEST(UpdateScenes, WritingFlashAt42PercentShowsThePercentAndBarsOnBothPanels) {
    InstallView view;
    Frame back, front;
    DeviceRun run = gui_test::with_gui([&](Gui*) {
        gui_test::install_updater_assets();
        UpdateExecutor* executor = executor_alloc();
        update_executor_task_on_progress("Writing flash", UpdateExecutorTaskStageFlashWrite, 42, executor);
        gui_test::let_gui_render();
        view = install_view(executor);
        back = gui_test::back_frame();
        front = gui_test::front_frame();
        executor_free(executor);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    gui_test::keep_picture(back, "back");
    gui_test::keep_picture(front, "front");

    EXPECT_EQ(view.back_percent, "(42%)");
    EXPECT_EQ(view.back_extras, "Writing flash");
    EXPECT_EQ(view.front_percent, "42%");
    // The bars on the screens: 42 % of each bar's width is filled.
    const int back_w = lv_area_get_width(&view.back_bar);
    const int front_w = lv_area_get_width(&view.front_bar);
    EXPECT_EQ(lv_area_get_height(&view.back_bar), 8);
    EXPECT_EQ(lv_area_get_height(&view.front_bar), 4);
    EXPECT_NEAR(fill_columns(back, view.back_bar), back_w * 42 / 100, 1);
    EXPECT_NEAR(fill_columns(front, view.front_bar), front_w * 42 / 100, 1);
    EXPECT_EQ(back.pixel(view.back_bar.x1 + 4, (view.back_bar.y1 + view.back_bar.y2) / 2), 0xFFFFFFu);
    // The stage text sits below the bar on the back panel.
    lvgl_test::Box below = lvgl_test::ink_box(back, 0, 0, view.back_bar.y2 + 1, 147, 79);
    EXPECT_GT(below.h, 0) << "no stage text under the bar";
    // The back main layer leaves the rightmost 12 columns untouched.
    EXPECT_EQ(lvgl_test::ink_box(back, 0, 148, 0, 159, 79).w, 0);
}

TEST(UpdateScenes, FailureShowsUpdateFailedOnBothPanelsAndTheCodedReasonOnTheBack) {
    std::string back_title, front_title, reason;
    Frame back;
    lv_area_t reason_area{};
    DeviceRun run = gui_test::with_gui([&](Gui*) {
        gui_test::install_updater_assets();
        UpdateExecutor* executor = executor_alloc();
        update_executor_task_on_progress("Writing flash", UpdateExecutorTaskStageFlashWrite, 42, executor);
        const std::string status =
            std::string(update_executor_task_error_get_text(UpdateExecutorTaskStageFlashWrite, 42)) + "\n#[3-42]";
        update_executor_task_on_progress(status.c_str(), UpdateExecutorTaskStageError, 42, executor);
        gui_test::let_gui_render();
        gui_lock(executor->gui);
        lv_obj_t* b = child(widget_get_obj(executor->back_container), {0});
        lv_obj_t* f = child(widget_get_obj(executor->front_container), {0});
        back_title = text_of(child(b, {0, 1}));
        reason = text_of(child(b, {2}));
        reason_area = screen_area(child(b, {2}));
        front_title = text_of(child(f, {1}));
        gui_unlock(executor->gui);
        back = gui_test::back_frame();
        executor_free(executor);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    gui_test::keep_picture(back, "back");
    EXPECT_EQ(back_title, "Update failed");
    EXPECT_EQ(front_title, "Update failed");
    EXPECT_NE(reason.find("\n#[3-42]"), std::string::npos) << reason;
    // Two lines of reason text on the panel.
    lvgl_test::Box ink = lvgl_test::ink_box(back, 0, reason_area.x1, reason_area.y1, reason_area.x2, reason_area.y2);
    EXPECT_GT(ink.h, 8) << "the code line is not drawn";
}

TEST(UpdateScenes, CompletedShowsRestartingAndHoldsTheReporterForOneAndAHalfSeconds) {
    uint32_t held_ms = 0;
    std::string back_text, front_text;
    int front_changes = 0;
    DeviceRun run = gui_test::with_gui([&](Gui*) {
        gui_test::install_updater_assets();
        UpdateExecutor* executor = executor_alloc();
        const uint32_t start = opal_get_tick();
        update_executor_task_on_progress("Completed", UpdateExecutorTaskStageCompleted, 100, executor);
        held_ms = opal_get_tick() - start;
        gui_lock(executor->gui);
        back_text = text_of(child(widget_get_obj(executor->back_container), {0, 1}));
        front_text = text_of(child(widget_get_obj(executor->front_container), {0, 1}));
        gui_unlock(executor->gui);
        // The spinner turns: the front frame changes from one tenth of a
        // second to the next.
        std::vector<uint8_t> last = gui_test::panels().front;
        for (int i = 0; i < 5; i++) {
            opal_delay_ms(100);
            if (gui_test::panels().front != last) front_changes++;
            last = gui_test::panels().front;
        }
        executor_free(executor);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    EXPECT_GE(held_ms, 1500u);
    EXPECT_LT(held_ms, 1600u);
    EXPECT_EQ(back_text, "Restarting device...");
    EXPECT_EQ(front_text, "Restarting device...");
    EXPECT_GE(front_changes, 4);
    // The drawn spinners are accepted as they are.
    EXPECT_EQ(run.log.find("[AnimImage]"), std::string::npos) << run.log;
}

// Releasing the display side in any scene runs that scene's exit once: each
// layout is freed once (the sanitizer build would stop at a second free) and
// the GUI lock is taken once at a time (a second take would hang the worker).
TEST(UpdateScenes, ReleasingTheDisplaySideInEachSceneLeavesTheMainLayerEmpty) {
    struct Row {
        UpdateExecutorTaskStage stage;
        uint8_t percent;
    };
    const Row rows[] = {{UpdateExecutorTaskStageFlashWrite, 10}, {UpdateExecutorTaskStageError, 10},
        {UpdateExecutorTaskStageCompleted, 100}};
    std::vector<uint32_t> left;
    bool finished = false;
    DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        gui_test::install_updater_assets();
        for (const Row& r : rows) {
            UpdateExecutor* executor = executor_alloc();
            update_executor_task_on_progress("status", r.stage, r.percent, executor);
            gui_test::let_gui_render();
            executor_free(executor);
            gui_lock(gui);
            GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
            left.push_back(lv_obj_get_child_count(widget_get_obj(gui_layer_get_root_widget(main, GuiDisplayIdBack))) +
                           lv_obj_get_child_count(widget_get_obj(gui_layer_get_root_widget(main, GuiDisplayIdFront))));
            gui_unlock(gui);
        }
        finished = true;
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    EXPECT_TRUE(finished) << run.outcome;
    EXPECT_EQ(left, (std::vector<uint32_t>{0, 0, 0}));
}

// No assets on the card: every picture is the load-error image, and the
// scene is still drawn.
TEST(UpdateScenes, MissingAssetsShowTheLoadErrorImageAndTheSceneStillAppears) {
    const void* back_icon_src = nullptr;
    lv_area_t icon{};
    std::string percent;
    Frame back;
    DeviceRun run = gui_test::with_gui([&](Gui*) {
        UpdateExecutor* executor = executor_alloc();
        update_executor_task_on_progress("Writing flash", UpdateExecutorTaskStageFlashWrite, 42, executor);
        gui_test::let_gui_render();
        gui_lock(executor->gui);
        lv_obj_t* image_widget = child(widget_get_obj(executor->back_container), {0, 0, 0});
        back_icon_src = lv_image_get_src(lv_obj_get_child(image_widget, 0));
        icon = screen_area(image_widget);
        percent = text_of(child(widget_get_obj(executor->back_container), {0, 0, 2}));
        gui_unlock(executor->gui);
        back = gui_test::back_frame();
        // The success scene's spinners fall back the same way.
        update_executor_task_on_progress("Completed", UpdateExecutorTaskStageCompleted, 100, executor);
        executor_free(executor);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    gui_test::keep_picture(back, "back");
    EXPECT_EQ(back_icon_src, &load_error_image);
    EXPECT_EQ(lv_area_get_width(&icon), 9);
    EXPECT_EQ(lv_area_get_height(&icon), 9);
    EXPECT_TRUE(has_ink(back, icon, 0)) << "the load-error picture is not drawn";
    EXPECT_EQ(percent, "(42%)");
    EXPECT_NE(run.log.find("Failed to open file /ext/apps_assets/updater/animations/spinner_back_16x16.anim"),
        std::string::npos);
}

} // namespace
