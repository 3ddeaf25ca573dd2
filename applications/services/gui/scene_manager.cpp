// Scene manager.

#include "applications/services/gui/scene_manager.h"

#include <stdlib.h>

#include "lib/opal/core/check.h"

namespace {

// Runs an application's scenes as a stack whose top is the current scene. A change of scene calls
// the old scene's exit while its id is still on top, then alters the stack, then calls the new
// scene's enter, so each handler finds its own scene current and can fetch its data. Data blocks
// live as long as the manager, not as long as a visit: a scene entered again finds what it left
// there. The context pointer is handed to the handlers and never freed here.
constexpr uint32_t kStackFirstCapacity = 16;

// Grows on demand (16, then doubling); never shrinks before the manager goes.
struct SceneIdStack {
    // Null until the first push, when realloc acts as malloc.
    uint32_t* ids;
    uint32_t size;
    uint32_t capacity;
};

} // namespace

// Invariant: stack.size <= stack.capacity; every id on the stack is below
// scene_count.
struct SceneManager {
    const SceneArray* scenes;
    SceneData** scene_data; // scene_count entries; null for scenes without data
    uint32_t scene_count;
    SceneIdStack scene_id_stack;
    void* context;
};

namespace {

const Scene* scene_manager_scene(const SceneManager* manager, uint32_t scene_id) {
    return (*manager->scenes)[scene_id];
}

bool scene_manager_stack_empty(const SceneManager* manager) { return manager->scene_id_stack.size == 0; }

// The reference lets a replacement overwrite the top in place. It holds only until the next push,
// which may move the array.
uint32_t& scene_manager_stack_top(SceneManager* manager) {
    SceneIdStack& stack = manager->scene_id_stack;
    opal_assert(stack.size > 0 && stack.size <= stack.capacity && stack.ids != nullptr);
    return stack.ids[stack.size - 1];
}

void scene_manager_stack_push(SceneManager* manager, uint32_t scene_id) {
    SceneIdStack& stack = manager->scene_id_stack;
    if (stack.size == stack.capacity) {
        // The first push sets the capacity to 16; the 17th finds 16 ids in 16 places and doubles
        // it to 32.
        stack.capacity = stack.capacity == 0 ? kStackFirstCapacity : stack.capacity * 2;
        stack.ids = static_cast<uint32_t*>(realloc(stack.ids, stack.capacity * sizeof(uint32_t)));
    }
    stack.ids[stack.size++] = scene_id;
}

void scene_manager_exit_current(SceneManager* manager) {
    const uint32_t id = scene_manager_stack_top(manager);
    // Handlers are called without a null check, so a scene must supply all three. An exit handler
    // must not change scenes: its own id is still on top, so its exit would be called again.
    scene_manager_scene(manager, id)->exit_callback(manager->context);
}

void scene_manager_enter_current(SceneManager* manager) {
    const uint32_t id = scene_manager_stack_top(manager);
    scene_manager_scene(manager, id)->enter_callback(manager->context);
}

} // namespace

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context) {
    opal_check(scenes != nullptr);
    opal_check(scene_count > 0);
    // Zeroed memory is already a valid empty stack: no array, size 0, capacity 0.
    SceneManager* manager = static_cast<SceneManager*>(calloc(1, sizeof(SceneManager)));
    manager->scenes = scenes;
    manager->scene_count = scene_count;
    manager->context = context;
    manager->scene_data = static_cast<SceneData**>(calloc(scene_count, sizeof(SceneData*)));
    for (uint32_t i = 0; i < scene_count; i++) {
        const Scene* scene = scene_manager_scene(manager, i);
        // Every entry below scene_count must be filled; a gap in the table is fatal at once, not
        // when the scene is first entered.
        opal_check(scene != nullptr);
        if (scene->data_size != 0) manager->scene_data[i] = calloc(1, scene->data_size);
    }
    return manager;
}

void scene_manager_free(SceneManager* manager) {
    opal_check(manager != nullptr);
    // The exit handler runs before anything is released, because it may still ask the manager for
    // its data.
    if (!scene_manager_stack_empty(manager)) scene_manager_exit_current(manager);
    free(manager->scene_id_stack.ids);
    for (uint32_t i = 0; i < manager->scene_count; i++) free(manager->scene_data[i]);
    free(manager->scene_data);
    free(manager);
}

void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id) {
    opal_check(manager != nullptr);
    opal_check(scene_id < manager->scene_count);
    if (!scene_manager_stack_empty(manager)) scene_manager_exit_current(manager);
    // The same id may be on the stack more than once; its entries then share one data block.
    scene_manager_stack_push(manager, scene_id);
    scene_manager_enter_current(manager);
}

bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id) {
    opal_check(manager != nullptr);
    opal_check(scene_id < manager->scene_count);
    if (scene_manager_stack_empty(manager)) return false;
    scene_manager_exit_current(manager);
    // The depth stays the same. Replacing a scene with itself runs its exit and its enter but
    // keeps its data.
    scene_manager_stack_top(manager) = scene_id;
    scene_manager_enter_current(manager);
    return true;
}

bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event) {
    opal_check(manager != nullptr);
    if (scene_manager_stack_empty(manager)) return false;
    const SceneManagerEvent event = {SceneManagerEventTypeCustom, custom_event};
    const uint32_t id = scene_manager_stack_top(manager);
    // The event lives on this call's stack, so a handler must copy what it wants to keep. Nothing
    // is read from the manager after the handler returns, so the handler may change scenes.
    return scene_manager_scene(manager, id)->event_callback(&event, manager->context);
}

uint32_t scene_manager_get_current_scene_id(const SceneManager* manager) {
    opal_check(manager != nullptr);
    opal_check(!scene_manager_stack_empty(manager));
    return manager->scene_id_stack.ids[manager->scene_id_stack.size - 1];
}

SceneData* scene_manager_get_scene_data(const SceneManager* manager, uint32_t scene_id) {
    // The inner call also rejects a null manager and an empty stack. Equality with the current id
    // puts scene_id below scene_count, so the index needs no check of its own.
    opal_check(scene_manager_get_current_scene_id(manager) == scene_id);
    return manager->scene_data[scene_id];
}
