// Scene manager: a stack of scene ids over an application's table of scene
// handlers, one private data block per scene (zeroed once, at allocation).
//
// The manager holds no lock and knows nothing of the graphics library; one
// thread at a time uses a manager, and the handlers take the GUI lock
// themselves.
//
// Misuse is fatal ("opal_check failed"): a null manager or table, a count of
// 0, a scene id not below the count, asking the current id or data of an
// empty stack, asking the data of a scene that is not the current one.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef enum : uint32_t {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event; // the custom event code
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

// One scene's handlers, as constant data of the application.
typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size; // 0: the scene has no private data
} Scene;

typedef const Scene* const SceneArray[];
typedef void SceneData;
typedef struct SceneManager SceneManager;

// `scenes` is kept by pointer and must outlive the manager. No handler runs.
SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context);
// Runs the current scene's exit (if any); scenes below it get none.
void scene_manager_free(SceneManager* manager);

// Exit of the current scene (if any), push, enter of the new one.
void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id);
// Exit of the current scene, swap the top, enter of the new one. False (and
// nothing called) with an empty stack.
bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id);
// The current scene's answer to a custom event; false with an empty stack.
bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event);

uint32_t scene_manager_get_current_scene_id(const SceneManager* manager);
// The current scene's data block (null for a scene without data).
SceneData* scene_manager_get_scene_data(const SceneManager* manager, uint32_t scene_id);
