// Stream buffer over a kernel stream buffer; the byte storage follows the
// header in the same heap block.

#include "stream_buffer.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <stream_buffer.h>

#include "kernel.h"
#include "sync_private.h"

struct OpalStreamBuffer {
    StaticStreamBuffer_t container; // the kernel stream buffer; its handle is this object
    OpalEventLoopLink event_loop_link;
    size_t size;                  // capacity in bytes
    size_t trigger_level;         // bytes that wake a blocked receiver
    alignas(8) uint8_t storage[]; // size + 1 bytes
};

namespace {

StreamBufferHandle_t buffer_handle(OpalStreamBuffer* buffer) { return reinterpret_cast<StreamBufferHandle_t>(buffer); }

} // namespace

const OpalEventLoopContract opal_stream_buffer_event_loop_contract = {opal_sync_get_link<OpalStreamBuffer>,
    opal_sync_get_level<OpalStreamBuffer, opal_stream_buffer_bytes_available, opal_stream_buffer_spaces_available>};

OpalStreamBuffer* opal_stream_buffer_alloc(size_t size, size_t trigger_level) {
    // The upper bound keeps size + 1 from wrapping to 0 where size_t has 32 bits.
    opal_check(size > 0 && size < UINT32_MAX);
    // event_loop_link is not assigned below, so this relies on the block coming zero-filled.
    auto* buffer = static_cast<OpalStreamBuffer*>(malloc(sizeof(OpalStreamBuffer) + size + 1));
    buffer->size = size;
    buffer->trigger_level = trigger_level;
    // The kernel is given the whole storage: one byte more than the capacity.
    StreamBufferHandle_t handle =
        xStreamBufferGenericCreateStatic(size + 1, trigger_level, pdFALSE, buffer->storage, &buffer->container);
    opal_check(handle == buffer_handle(buffer));
    return buffer;
}

void opal_stream_buffer_free(OpalStreamBuffer* buffer) {
    opal_check(buffer != nullptr);
    // An event loop still holding the link would later reach into freed memory.
    opal_check(buffer->event_loop_link.item_in == nullptr && buffer->event_loop_link.item_out == nullptr);
    vStreamBufferDelete(buffer_handle(buffer));
    free(buffer);
}

size_t opal_stream_buffer_send(OpalStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout) {
    opal_check(buffer != nullptr);
    size_t sent;
    if (opal_kernel_is_exception()) {
        BaseType_t woken = pdFALSE;
        sent = xStreamBufferSendFromISR(buffer_handle(buffer), data, length, &woken);
        opal_sync_yield_from_isr(woken);
    } else {
        sent = xStreamBufferSend(buffer_handle(buffer), data, length, timeout);
    }
    // With a trigger level of 4, sending 3 bytes notifies nobody; one more byte makes 4 and raises
    // In. The count is read after the send, so bytes the receiver has already taken do not count.
    if (sent > 0 && xStreamBufferBytesAvailable(buffer_handle(buffer)) >= buffer->trigger_level) {
        opal_event_loop_link_notify(&buffer->event_loop_link, OpalEventLoopEventIn);
    }
    return sent;
}

size_t opal_stream_buffer_receive(OpalStreamBuffer* buffer, void* data, size_t length, uint32_t timeout) {
    opal_check(buffer != nullptr);
    size_t received;
    if (opal_kernel_is_exception()) {
        BaseType_t woken = pdFALSE;
        received = xStreamBufferReceiveFromISR(buffer_handle(buffer), data, length, &woken);
        opal_sync_yield_from_isr(woken);
    } else {
        received = xStreamBufferReceive(buffer_handle(buffer), data, length, timeout);
    }
    // Removing even one byte makes room, so Out has no threshold.
    if (received > 0) opal_event_loop_link_notify(&buffer->event_loop_link, OpalEventLoopEventOut);
    return received;
}

size_t opal_stream_buffer_bytes_available(OpalStreamBuffer* buffer) {
    opal_check(buffer != nullptr);
    return xStreamBufferBytesAvailable(buffer_handle(buffer));
}

size_t opal_stream_buffer_spaces_available(OpalStreamBuffer* buffer) {
    opal_check(buffer != nullptr);
    return xStreamBufferSpacesAvailable(buffer_handle(buffer));
}
