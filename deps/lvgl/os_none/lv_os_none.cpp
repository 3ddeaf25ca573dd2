// The OS interface for programs without threads (host tests and tools):
// no thread can be started, so the library renders in the calling thread,
// and the general lock only checks that it is not taken twice.
#include "deps/lvgl/lvgl.h"

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
    size_t stack_size, void* user_data) {
    (void)thread;
    (void)name;
    (void)prio;
    (void)callback;
    (void)stack_size;
    (void)user_data;
    return LV_RESULT_INVALID;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    (void)thread;
    return LV_RESULT_INVALID;
}

// A taken mutex points its runtime handle at itself (there is no runtime).
lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    LV_ASSERT_NULL(mutex);
    mutex->opal_mutex = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    LV_ASSERT_NULL(mutex);
    LV_ASSERT(mutex->opal_mutex == nullptr); // one thread taking the lock twice would deadlock
    mutex->opal_mutex = reinterpret_cast<struct OpalMutex*>(mutex);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    LV_ASSERT_NULL(mutex);
    if (mutex->opal_mutex == nullptr) return LV_RESULT_INVALID;
    mutex->opal_mutex = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    // Without threads nobody could signal a waiter.
    if (!sync->sync_pending) return LV_RESULT_INVALID;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    sync->sync_pending = true;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    (void)sync;
    return LV_RESULT_OK;
}
