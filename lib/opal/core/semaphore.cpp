// Semaphore over a kernel binary or counting semaphore, in one heap block.

#include "semaphore.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <semphr.h>

#include "kernel.h"
#include "sync_private.h"

struct OpalSemaphore {
    // Must stay the first member: semaphore_handle casts the object's address straight to a kernel
    // handle.
    StaticSemaphore_t container; // the kernel semaphore; its handle is this object
    OpalEventLoopLink event_loop_link;
    // Kept here so that opal_semaphore_get_space can work out the free room.
    uint32_t max_count;
};

namespace {

QueueHandle_t semaphore_handle(OpalSemaphore* semaphore) { return reinterpret_cast<QueueHandle_t>(semaphore); }

} // namespace

const OpalEventLoopContract opal_semaphore_event_loop_contract = {opal_sync_get_link<OpalSemaphore>,
    opal_sync_get_level<OpalSemaphore, opal_semaphore_get_count, opal_semaphore_get_space>};

OpalSemaphore* opal_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    opal_check(!opal_kernel_is_exception());
    opal_check(max_count > 0 && initial_count <= max_count);
    auto* semaphore = static_cast<OpalSemaphore*>(malloc(sizeof(OpalSemaphore)));
    semaphore->max_count = max_count;
    QueueHandle_t handle;
    if (max_count == 1) {
        // One slot with item size 0: only the fill level matters, so sends and receives pass null
        // for the item.
        handle = xQueueGenericCreateStatic(1, 0, nullptr, &semaphore->container, queueQUEUE_TYPE_BINARY_SEMAPHORE);
        // Confirms the assumption behind semaphore_handle, that the kernel's handle is the address
        // of the storage it was given.
        opal_check(handle == semaphore_handle(semaphore));
        // A binary semaphore is created empty, so an initial count of 1 takes one give. The
        // counting variant below accepts its initial count directly.
        if (initial_count == 1) xQueueGenericSend(handle, nullptr, 0, queueSEND_TO_BACK);
    } else {
        handle = xQueueCreateCountingSemaphoreStatic(max_count, initial_count, &semaphore->container);
        opal_check(handle == semaphore_handle(semaphore));
    }
    return semaphore;
}

OpalStatus opal_semaphore_acquire(OpalSemaphore* semaphore, uint32_t timeout) {
    opal_check(semaphore != nullptr);
    if (opal_kernel_is_exception()) {
        // An interrupt handler cannot block, so a non-zero timeout is refused before the semaphore
        // is touched.
        if (timeout != 0) return OpalStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if (xQueueReceiveFromISR(semaphore_handle(semaphore), nullptr, &woken) != pdPASS) {
            return OpalStatusErrorResource;
        }
        opal_sync_yield_from_isr(woken);
    } else if (xQueueSemaphoreTake(semaphore_handle(semaphore), timeout) != pdPASS) {
        return OPAL_SYNC_WAIT_FAILURE(timeout);
    }
    // Reached only after a unit was really taken, so the freed space is visible before the event
    // loop hears of it. The failure paths return without notifying.
    opal_event_loop_link_notify(&semaphore->event_loop_link, OpalEventLoopEventOut);
    return OpalStatusOk;
}

OpalStatus opal_semaphore_release(OpalSemaphore* semaphore) {
    opal_check(semaphore != nullptr);
    if (opal_kernel_is_exception()) {
        BaseType_t woken = pdFALSE;
        if (xQueueGiveFromISR(semaphore_handle(semaphore), &woken) != pdPASS) return OpalStatusErrorResource;
        // The send does not wait: at the maximum it fails at once, the count stays as it was and
        // no event is reported.
        opal_sync_yield_from_isr(woken);
    } else if (xQueueGenericSend(semaphore_handle(semaphore), nullptr, 0, queueSEND_TO_BACK) != pdPASS) {
        return OpalStatusErrorResource;
    }
    opal_event_loop_link_notify(&semaphore->event_loop_link, OpalEventLoopEventIn);
    return OpalStatusOk;
}

uint32_t opal_semaphore_get_count(OpalSemaphore* semaphore) {
    opal_check(semaphore != nullptr);
    // The kernel has separate calls for interrupt context. The value is a snapshot that other
    // threads or handlers may change straight away.
    return opal_kernel_is_exception() ? uxQueueMessagesWaitingFromISR(semaphore_handle(semaphore))
                                      : uxQueueMessagesWaiting(semaphore_handle(semaphore));
}

uint32_t opal_semaphore_get_space(OpalSemaphore* semaphore) {
    // With a maximum of 5 and a count of 2 the space is 3, meaning three more releases would
    // succeed.
    return semaphore->max_count - opal_semaphore_get_count(semaphore);
}
