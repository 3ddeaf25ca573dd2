// The graphics library's OS interface on the runtime: its threads are
// runtime threads, its mutexes plain runtime mutexes, and its thread sync a
// one-shot signal over thread flag 1 of the waiting thread.
//
// Threads cannot be deleted (the library's render thread runs until the
// device is reset); null records are fatal.
#include "lib/lvgl_addons/osal/lv_opal.h"

#include "deps/lvgl/lvgl.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/mutex.h"
#include "lib/opal/core/thread.h"

namespace {

// The thread flag that wakes a thread waiting on a thread sync.
constexpr uint32_t sync_flag = 1;

constexpr OpalThreadPriority lv_prio_map[] = {
    OpalThreadPriorityLowest,  // LV_THREAD_PRIO_LOWEST
    OpalThreadPriorityLow,     // LV_THREAD_PRIO_LOW
    OpalThreadPriorityNormal,  // LV_THREAD_PRIO_MID
    OpalThreadPriorityHigh,    // LV_THREAD_PRIO_HIGH
    OpalThreadPriorityHighest, // LV_THREAD_PRIO_HIGHEST
};

int32_t lv_thread_opal_callback(void* arg) {
    auto* thread = static_cast<lv_thread_t*>(arg);
    thread->callback(thread->user_data);
    return 0;
}

} // namespace

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
    size_t stack_size, void* user_data) {
    opal_check(thread);
    opal_check(callback);
    opal_check(prio < sizeof(lv_prio_map) / sizeof(lv_prio_map[0]));
    thread->opal_thread = opal_thread_alloc_ex(name, uint32_t(stack_size), lv_thread_opal_callback, thread);
    thread->callback = callback;
    thread->user_data = user_data;
    opal_thread_set_priority(thread->opal_thread, lv_prio_map[prio]);
    opal_thread_start(thread->opal_thread);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    opal_check(thread);
    opal_crash("OpalOsal: Cannot delete threads");
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    opal_check(mutex);
    mutex->opal_mutex = opal_mutex_alloc(OpalMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    opal_check(mutex);
    return opal_mutex_acquire(mutex->opal_mutex, OpalWaitForever) == OpalStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    opal_check(mutex);
    return opal_mutex_release(mutex->opal_mutex) == OpalStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    opal_check(sync);
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

// A signal that races with the wait is never lost: either the waiter's id is
// recorded before the signal looks for it, or the signal leaves the pending
// mark for the waiter to find.
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    opal_check(sync);
    OPAL_CRITICAL_ENTER();
    bool pending = sync->sync_pending;
    sync->sync_pending = false;
    if (!pending) sync->sync_thread = opal_thread_get_current_id();
    OPAL_CRITICAL_EXIT();
    if (pending) return LV_RESULT_OK;
    uint32_t r = opal_thread_flags_wait(sync_flag, OpalFlagWaitAll, OpalWaitForever);
    return (r & OpalFlagError) ? LV_RESULT_INVALID : LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    opal_check(sync);
    OPAL_CRITICAL_ENTER();
    OpalThreadId waiting = sync->sync_thread;
    sync->sync_thread = nullptr;
    if (!waiting) sync->sync_pending = true;
    OPAL_CRITICAL_EXIT();
    if (waiting) opal_thread_flags_set(waiting, sync_flag);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    opal_check(sync);
    return LV_RESULT_OK;
}
