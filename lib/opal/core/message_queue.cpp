// Message queue over a kernel queue; the message storage follows the header
// in the same heap block.

#include "message_queue.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <queue.h>
#include <task.h>

#include "kernel.h"
#include "sync_private.h"

// Moves messages between threads and interrupt handlers and reports each successful transfer to
// the event loop link. The kernel's control block must stay the first member, because the object's
// own address is used as the kernel handle. Put and get pick the kernel call that fits the calling
// context, then notify the link only once the transfer is done: In after a put, Out after a get.
struct OpalMessageQueue {
    StaticQueue_t container; // the kernel queue; its handle is this object
    OpalEventLoopLink event_loop_link;
    uint32_t msg_count;
    uint32_t msg_size;
    alignas(8) uint8_t storage[]; // msg_count × msg_size bytes
};

namespace {

QueueHandle_t queue_handle(OpalMessageQueue* queue) { return reinterpret_cast<QueueHandle_t>(queue); }

} // namespace

const OpalEventLoopContract opal_message_queue_event_loop_contract = {opal_sync_get_link<OpalMessageQueue>,
    opal_sync_get_level<OpalMessageQueue, opal_message_queue_get_count, opal_message_queue_get_space>};

OpalMessageQueue* opal_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    opal_check(!opal_kernel_is_irq_or_masked());
    opal_check(msg_count > 0 && msg_size > 0);
    // Multiplied in 64 bits so that the check sees the true product: 65536 × 65536 would wrap to 0
    // in 32 bits, but here it exceeds UINT32_MAX and crashes.
    const uint64_t storage = static_cast<uint64_t>(msg_count) * msg_size;
    opal_check(storage <= UINT32_MAX);
    auto* queue = static_cast<OpalMessageQueue*>(malloc(sizeof(OpalMessageQueue) + static_cast<size_t>(storage)));
    // The heap returns zeroed memory and never null, so event_loop_link starts out empty without
    // being set here.
    queue->msg_count = msg_count;
    queue->msg_size = msg_size;
    QueueHandle_t handle =
        xQueueGenericCreateStatic(msg_count, msg_size, queue->storage, &queue->container, queueQUEUE_TYPE_BASE);
    opal_check(handle == queue_handle(queue));
    return queue;
}

OpalStatus opal_message_queue_put(OpalMessageQueue* queue, const void* msg, uint32_t timeout) {
    opal_check(queue != nullptr);
    if (opal_kernel_is_irq_or_masked()) {
        // Code in an interrupt or with interrupts masked can't block, so a non-zero timeout is
        // refused before the queue is touched.
        if (msg == nullptr || timeout != 0) return OpalStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        // The kernel sets this to pdTRUE when the message readied a task of higher priority than
        // the interrupted one.
        if (xQueueGenericSendFromISR(queue_handle(queue), msg, &woken, queueSEND_TO_BACK) != pdTRUE) {
            return OpalStatusErrorResource;
        }
        opal_sync_yield_from_isr(woken);
    } else {
        if (msg == nullptr) return OpalStatusErrorParameter;
        if (xQueueGenericSend(queue_handle(queue), msg, timeout, queueSEND_TO_BACK) != pdPASS) {
            return OPAL_SYNC_WAIT_FAILURE(timeout);
        }
    }
    opal_event_loop_link_notify(&queue->event_loop_link, OpalEventLoopEventIn);
    return OpalStatusOk;
}

OpalStatus opal_message_queue_get(OpalMessageQueue* queue, void* msg, uint32_t timeout) {
    opal_check(queue != nullptr);
    if (opal_kernel_is_irq_or_masked()) {
        if (msg == nullptr || timeout != 0) return OpalStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if (xQueueReceiveFromISR(queue_handle(queue), msg, &woken) != pdPASS) return OpalStatusErrorResource;
        opal_sync_yield_from_isr(woken);
    } else {
        if (msg == nullptr) return OpalStatusErrorParameter;
        if (xQueueReceive(queue_handle(queue), msg, timeout) != pdPASS) return OPAL_SYNC_WAIT_FAILURE(timeout);
    }
    opal_event_loop_link_notify(&queue->event_loop_link, OpalEventLoopEventOut);
    return OpalStatusOk;
}

uint32_t opal_message_queue_get_count(OpalMessageQueue* queue) {
    opal_check(queue != nullptr);
    return opal_kernel_is_irq_or_masked() ? uxQueueMessagesWaitingFromISR(queue_handle(queue))
                                          : uxQueueMessagesWaiting(queue_handle(queue));
}

uint32_t opal_message_queue_get_space(OpalMessageQueue* queue) {
    opal_check(queue != nullptr);
    if (!opal_kernel_is_irq_or_masked()) return uxQueueSpacesAvailable(queue_handle(queue));
    // The kernel offers no interrupt form of uxQueueSpacesAvailable, so the space is derived:
    // capacity 8 with 3 messages waiting gives 5. The saved mask is restored afterwards, so a
    // caller that was already masked stays masked.
    const UBaseType_t mask = taskENTER_CRITICAL_FROM_ISR();
    const uint32_t space = queue->msg_count - uxQueueMessagesWaitingFromISR(queue_handle(queue));
    taskEXIT_CRITICAL_FROM_ISR(mask);
    return space;
}

uint32_t opal_message_queue_get_capacity(OpalMessageQueue* queue) {
    opal_check(queue != nullptr);
    return queue->msg_count;
}

uint32_t opal_message_queue_get_message_size(OpalMessageQueue* queue) {
    opal_check(queue != nullptr);
    return queue->msg_size;
}
