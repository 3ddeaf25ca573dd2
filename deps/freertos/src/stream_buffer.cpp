// Stream buffers: a byte ring between one sender and one receiver.
//
// The ring keeps one byte unused so that head == tail means empty. A blocked
// receiver is woken (task notification slot 0) once the trigger level is
// reached; a blocked sender once there is room for all it wants to write
// (or the whole capacity). A woken task takes what there is; the time-out
// only bounds the wait.
#include <string.h>

#include "FreeRTOS.h"
#include "kernel_private.h"
#include "stream_buffer.h"
#include "task.h"

// --- constants --------------------------------------------------------------------------

namespace {
// Written last on creation and zeroed on deletion, so check() stops calls made with a null, unset
// or deleted handle.
constexpr uint32_t kStreamBufferMagic = 0x5b0ff3e5u;
// Both ends wait on this slot of their own task. A task that also uses the slot for something else
// would lose a pending notification, because send and receive clear the slot's state before they
// wait.
constexpr UBaseType_t kNotifyIndex = tskDEFAULT_INDEX_TO_NOTIFY;
} // namespace

// --- types -------------------------------------------------------------------------------

// Invariants: head, tail < length; available = (head - tail) mod length
// never exceeds length - 1.
struct StreamBufferDef_t {
    uint8_t* storage;     // length bytes
    size_t length;        // storage size: capacity + 1
    size_t head;          // next byte to write
    size_t tail;          // next byte to read
    size_t trigger_level; // 1 .. capacity
    TaskHandle_t waiting_receiver;
    TaskHandle_t waiting_sender;
    uint32_t magic; // kStreamBufferMagic while it exists
};
typedef StreamBufferDef_t StreamBuffer_t;
// Creation lays the control structure over the caller's static memory, so that memory must be at
// least as large.
static_assert(sizeof(StaticStreamBuffer_t) >= sizeof(StreamBuffer_t), "StaticStreamBuffer_t must hold a stream buffer");

// --- internal helpers ------------------------------------------------------------------------

namespace {

void check(const StreamBuffer_t* b) { configASSERT(b && b->magic == kStreamBufferMagic); }

// Adding length before subtracting keeps the unsigned difference from wrapping when head has
// passed the end of the ring. With length 10, head 2 and tail 7 the result is (2 + 10 - 7) % 10 =
// 5.
size_t available(const StreamBuffer_t* b) { return (b->head + b->length - b->tail) % b->length; }
// The extra 1 is the byte kept unused: with length 10 and 5 bytes stored, 4 more fit.
size_t space(const StreamBuffer_t* b) { return b->length - 1 - available(b); }

// Writes what fits and returns that number, in up to two pieces around the end of the ring. With
// length 10, head 8, tail 5 and n 5, two bytes go to 8 and 9, three go to 0 to 2, and head becomes
// 3. The caller must keep the other end out while head moves.
size_t write_bytes(StreamBuffer_t* b, const uint8_t* data, size_t n) {
    n = n < space(b) ? n : space(b);
    size_t first = b->length - b->head;
    if (first > n) first = n;
    memcpy(b->storage + b->head, data, first);
    memcpy(b->storage, data + first, n - first);
    b->head = (b->head + n) % b->length;
    return n;
}

// Mirror of write_bytes: takes at most what is stored, copies the part up to the end of the
// storage, then the rest from its start, and advances only tail.
size_t read_bytes(StreamBuffer_t* b, uint8_t* data, size_t n) {
    n = n < available(b) ? n : available(b);
    size_t first = b->length - b->tail;
    if (first > n) first = n;
    memcpy(data, b->storage + b->tail, first);
    memcpy(data + first, b->storage, n - first);
    b->tail = (b->tail + n) % b->length;
    return n;
}

// Wakes the task waiting on the other end, if any. Task context.
void wake(TaskHandle_t* waiting) {
    // The registration is cleared before the notification goes out, so one wait gets one
    // notification. eNoAction leaves the task's notification value untouched; only the slot's
    // state changes.
    TaskHandle_t t = *waiting;
    if (t) {
        *waiting = nullptr;
        (void)xTaskGenericNotify(t, kNotifyIndex, 0, eNoAction, nullptr);
    }
}

// Interrupt form of wake. `woken` may be null; it is set to pdTRUE only when the woken task
// outranks the running one.
void wake_from_isr(TaskHandle_t* waiting, BaseType_t* woken) {
    TaskHandle_t t = *waiting;
    if (t) {
        *waiting = nullptr;
        (void)xTaskGenericNotifyFromISR(t, kNotifyIndex, 0, eNoAction, nullptr, woken);
    }
}

} // namespace

// --- interface ----------------------------------------------------------------------------------

StreamBufferHandle_t xStreamBufferGenericCreateStatic(size_t xBufferSizeBytes, size_t xTriggerLevelBytes,
    BaseType_t xIsMessageBuffer, uint8_t* const pucStreamBufferStorageArea,
    StaticStreamBuffer_t* const pxStaticStreamBuffer) {
    if (!pucStreamBufferStorageArea || !pxStaticStreamBuffer || xIsMessageBuffer) return nullptr;
    // One byte stays unused, so a size of 1 would leave no capacity at all.
    if (xBufferSizeBytes < 2) return nullptr;
    if (xTriggerLevelBytes == 0) xTriggerLevelBytes = 1;
    // A trigger level above the capacity could never be reached, and a waiting receiver would
    // sleep until its time-out.
    if (xTriggerLevelBytes > xBufferSizeBytes - 1) return nullptr;
    StreamBuffer_t* b = reinterpret_cast<StreamBuffer_t*>(pxStaticStreamBuffer);
    memset(static_cast<void*>(b), 0, sizeof(*b));
    b->storage = pucStreamBufferStorageArea;
    b->length = xBufferSizeBytes;
    b->trigger_level = xTriggerLevelBytes;
    b->magic = kStreamBufferMagic;
    return b;
}

// Only marks the structure dead; the structure and its storage belong to the caller. Neither end
// may be waiting.
void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer) {
    check(xStreamBuffer);
    configASSERT(!xStreamBuffer->waiting_receiver && !xStreamBuffer->waiting_sender);
    xStreamBuffer->magic = 0;
}

// Waits for room first, then writes once. After a time-out it still writes whatever fits, so the
// result may be anything from 0 to xDataLengthBytes.
size_t xStreamBufferSend(
    StreamBufferHandle_t xStreamBuffer, const void* pvTxData, size_t xDataLengthBytes, TickType_t xTicksToWait) {
    check(xStreamBuffer);
    configASSERT(pvTxData || xDataLengthBytes == 0);
    StreamBuffer_t* b = xStreamBuffer;
    // More than the capacity can never be free, so a longer write waits for an empty ring instead:
    // with capacity 99 and 150 bytes to send, it waits for 99 and writes 99.
    size_t required = xDataLengthBytes < b->length - 1 ? xDataLengthBytes : b->length - 1;
    if (xTicksToWait != 0) {
        TimeOut_t timeout;
        vTaskSetTimeOutState(&timeout);
        do {
            taskENTER_CRITICAL();
            // Testing for room and registering as waiting sender share one critical section;
            // otherwise a receiver could make room in between and find nobody to wake.
            if (space(b) >= required) {
                taskEXIT_CRITICAL();
                break;
            }
            (void)xTaskGenericNotifyStateClear(nullptr, kNotifyIndex);
            configASSERT(b->waiting_sender == nullptr); // one sender at a time
            b->waiting_sender = xTaskGetCurrentTaskHandle();
            // A notification that arrives between here and the wait leaves the slot received, so
            // the wait returns at once.
            taskEXIT_CRITICAL();
            (void)xTaskGenericNotifyWait(kNotifyIndex, 0, 0, nullptr, xTicksToWait);
            // After a time-out the registration is still there; without this, a later receive
            // would notify a task that no longer waits here.
            b->waiting_sender = nullptr;
        } while (xTaskCheckForTimeOut(&timeout, &xTicksToWait) == pdFALSE);
    }
    taskENTER_CRITICAL();
    size_t written = write_bytes(b, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes);
    // Below the trigger level the receiver stays asleep and the bytes stay in the ring for a later
    // send to count.
    if (written > 0 && available(b) >= b->trigger_level) wake(&b->waiting_receiver);
    taskEXIT_CRITICAL();
    return written;
}

size_t xStreamBufferSendFromISR(StreamBufferHandle_t xStreamBuffer, const void* pvTxData, size_t xDataLengthBytes,
    BaseType_t* const pxHigherPriorityTaskWoken) {
    check(xStreamBuffer);
    configASSERT(pvTxData || xDataLengthBytes == 0);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    size_t written = write_bytes(xStreamBuffer, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes);
    if (written > 0 && available(xStreamBuffer) >= xStreamBuffer->trigger_level) {
        wake_from_isr(&xStreamBuffer->waiting_receiver, pxHigherPriorityTaskWoken);
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return written;
}

// Waits at most once, and only when the ring is empty. After a time-out it returns what has
// arrived, which can be fewer bytes than the trigger level, or 0.
size_t xStreamBufferReceive(
    StreamBufferHandle_t xStreamBuffer, void* pvRxData, size_t xBufferLengthBytes, TickType_t xTicksToWait) {
    check(xStreamBuffer);
    configASSERT(pvRxData || xBufferLengthBytes == 0);
    StreamBuffer_t* b = xStreamBuffer;
    if (xTicksToWait != 0) {
        taskENTER_CRITICAL();
        bool empty = available(b) == 0;
        if (empty) {
            (void)xTaskGenericNotifyStateClear(nullptr, kNotifyIndex);
            configASSERT(b->waiting_receiver == nullptr); // one receiver at a time
            b->waiting_receiver = xTaskGetCurrentTaskHandle();
        }
        taskEXIT_CRITICAL();
        if (empty) {
            (void)xTaskGenericNotifyWait(kNotifyIndex, 0, 0, nullptr, xTicksToWait);
            b->waiting_receiver = nullptr;
        }
    }
    taskENTER_CRITICAL();
    size_t read = read_bytes(b, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes);
    // Any byte read wakes the sender; if the room is still too small, it registers again and waits
    // on for its remaining time.
    if (read > 0) wake(&b->waiting_sender);
    taskEXIT_CRITICAL();
    return read;
}

size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t xStreamBuffer, void* pvRxData, size_t xBufferLengthBytes,
    BaseType_t* const pxHigherPriorityTaskWoken) {
    check(xStreamBuffer);
    configASSERT(pvRxData || xBufferLengthBytes == 0);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    size_t read = read_bytes(xStreamBuffer, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes);
    if (read > 0) wake_from_isr(&xStreamBuffer->waiting_sender, pxHigherPriorityTaskWoken);
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return read;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer) {
    check(xStreamBuffer);
    return available(xStreamBuffer);
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer) {
    check(xStreamBuffer);
    return space(xStreamBuffer);
}

BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer) {
    check(xStreamBuffer);
    return available(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer) {
    check(xStreamBuffer);
    return space(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

// Refused while either end waits, since emptying the ring would not wake a sender that waits for
// room.
BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer) {
    check(xStreamBuffer);
    BaseType_t result = pdFAIL;
    taskENTER_CRITICAL();
    if (!xStreamBuffer->waiting_receiver && !xStreamBuffer->waiting_sender) {
        xStreamBuffer->head = 0;
        xStreamBuffer->tail = 0;
        result = pdPASS;
    }
    taskEXIT_CRITICAL();
    return result;
}

// Zero counts as 1. The new level is looked at by the next send; a receiver already waiting is not
// woken here, even if enough bytes are stored.
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel) {
    check(xStreamBuffer);
    if (xTriggerLevel == 0) xTriggerLevel = 1;
    if (xTriggerLevel > xStreamBuffer->length - 1) return pdFAIL;
    xStreamBuffer->trigger_level = xTriggerLevel;
    return pdPASS;
}
