// Stream buffer: a byte pipe with one sender and one receiver at a time. A
// blocked receiver wakes when at least the trigger level is available. The
// kernel wakes waiters through task notification slot 0.
#pragma once

#include <stddef.h>

#include "base.h"
#include "event_loop_link.h"

typedef struct OpalStreamBuffer OpalStreamBuffer;

// Holds at most `size` bytes; size 0 is a crash.
OpalStreamBuffer* opal_stream_buffer_alloc(size_t size, size_t trigger_level);
// Crash for null or while an event loop watches it.
void opal_stream_buffer_free(OpalStreamBuffer* buffer);
// Bytes written (possibly fewer than length; 0 on time-out). In an exception
// the time-out is ignored.
size_t opal_stream_buffer_send(OpalStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout);
// Bytes read (0 on time-out). In an exception the time-out is ignored.
size_t opal_stream_buffer_receive(OpalStreamBuffer* buffer, void* data, size_t length, uint32_t timeout);
size_t opal_stream_buffer_bytes_available(OpalStreamBuffer* buffer);
size_t opal_stream_buffer_spaces_available(OpalStreamBuffer* buffer);

extern const OpalEventLoopContract opal_stream_buffer_event_loop_contract;
