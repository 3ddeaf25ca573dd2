// Helpers shared by the update scenes.
#pragma once

#include "applications/services/gui/gui.h"
#include "applications/services/gui/modules/flex_layout.h"
#include "applications/services/gui/modules/label.h"
#include "applications/system/updater/update_executor/scenes/update_executor_scene.h"
#include "applications/system/updater/update_executor/update_executor_i.h"

// The executor behind a handler's context (null is fatal).
UpdateExecutor* update_executor_scene_executor(void* context);
// The current scene's data block of type T.
template <class T>
T* update_executor_scene_data(UpdateExecutor* executor, UpdateExecutorSceneId id) {
    return static_cast<T*>(scene_manager_get_scene_data(executor->scene_manager, id));
}

// A flex layout with spacing and alignment.
FlexLayout* update_executor_scene_flex(Widget* parent, FlexLayoutType type, int32_t spacing, FlexLayoutAlign main,
    FlexLayoutAlign cross, FlexLayoutAlign track);
// A content-sized label with `text`.
Label* update_executor_scene_label(Widget* parent, const char* text);
// The back column with the 4-px side margins, its first row holding an icon
// and the title (the row is returned through `row_out` when not null).
FlexLayout* update_executor_scene_back_column(
    Widget* container, const char* icon_path, const char* title, Widget** row_out);
// A small grey label for the stage text or the coded reason.
Label* update_executor_scene_extras_label(Widget* parent);
// The front row: icon or spinner and a label, sized to content, left-middle.
FlexLayout* update_executor_scene_front_row(Widget* container);
