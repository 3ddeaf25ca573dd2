// Mutex over a kernel mutex or recursive mutex, in one heap block.

#include "mutex.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>

#include "kernel.h"
#include "sync_private.h"

struct OpalMutex {
    StaticSemaphore_t container; // the kernel mutex; its handle is this object
    OpalEventLoopLink event_loop_link;
    OpalMutexType type;
};

OpalMutex* opal_mutex_alloc(OpalMutexType type) {
    opal_check(!opal_kernel_is_exception());
    if (type != OpalMutexTypeNormal && type != OpalMutexTypeRecursive) opal_crash();
    auto* mutex = static_cast<OpalMutex*>(malloc(sizeof(OpalMutex)));
    const uint8_t kind = type == OpalMutexTypeRecursive ? queueQUEUE_TYPE_RECURSIVE_MUTEX : queueQUEUE_TYPE_MUTEX;
    QueueHandle_t handle = xQueueCreateMutexStatic(kind, &mutex->container);
    opal_check(handle == reinterpret_cast<QueueHandle_t>(mutex));
    mutex->type = type;
    return mutex;
}

void opal_mutex_free(OpalMutex* mutex) {
    opal_check(!opal_kernel_is_exception());
    opal_check(mutex != nullptr);
    // An event loop still linked to this mutex would be left pointing into freed memory.
    opal_check(mutex->event_loop_link.item_in == nullptr && mutex->event_loop_link.item_out == nullptr);
    vQueueDelete(reinterpret_cast<QueueHandle_t>(mutex));
    free(mutex);
}

OpalStatus opal_mutex_acquire(OpalMutex* mutex, uint32_t timeout) {
    opal_check(mutex != nullptr);
    if (opal_kernel_is_exception()) return OpalStatusErrorISR;
    auto handle = reinterpret_cast<QueueHandle_t>(mutex);
    const BaseType_t taken = mutex->type == OpalMutexTypeRecursive ? xQueueTakeMutexRecursive(handle, timeout)
                                                                   : xQueueSemaphoreTake(handle, timeout);
    // A thread that takes a Normal mutex it already holds also ends here, once its timeout has run
    // out.
    if (taken != pdPASS) return OPAL_SYNC_WAIT_FAILURE(timeout);
    opal_event_loop_link_notify(&mutex->event_loop_link, OpalEventLoopEventOut);
    return OpalStatusOk;
}

OpalStatus opal_mutex_release(OpalMutex* mutex) {
    opal_check(mutex != nullptr);
    if (opal_kernel_is_exception()) return OpalStatusErrorISR;
    auto handle = reinterpret_cast<QueueHandle_t>(mutex);
    BaseType_t given;
    if (mutex->type == OpalMutexTypeRecursive) {
        // The kernel checks the holder itself here, and a mutex taken twice is free only after the
        // second give.
        given = xQueueGiveMutexRecursive(handle);
    } else if (xQueueGetMutexHolder(handle) != xTaskGetCurrentTaskHandle()) {
        given = pdFAIL; // only the holder may give it back
    } else {
        // A mutex is a queue with items of size zero, so giving it back is a send without data,
        // and no wait is needed.
        given = xQueueGenericSend(handle, nullptr, 0, queueSEND_TO_BACK);
    }
    if (given != pdPASS) return OpalStatusErrorResource;
    opal_event_loop_link_notify(&mutex->event_loop_link, OpalEventLoopEventIn);
    return OpalStatusOk;
}

OpalThreadId opal_mutex_get_owner(OpalMutex* mutex) {
    opal_check(mutex != nullptr);
    auto handle = reinterpret_cast<QueueHandle_t>(mutex);
    // Null while nobody holds the mutex.
    return opal_kernel_is_exception() ? xQueueGetMutexHolderFromISR(handle) : xQueueGetMutexHolder(handle);
}
