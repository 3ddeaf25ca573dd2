// Threads: a kernel task with its stack, entry function, name, application id,
// priority, return code and an observable state machine.
//
// Threads are created stopped, configured, started, run their entry function
// once and are reclaimed by the Init thread (opal_thread_scrub). Configuration
// calls are only valid while the thread is stopped. Service threads live for
// the life of the system and must never return. Misuse (null thread, wrong
// state, out-of-range values) is a crash with "opal_check failed".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base.h"

typedef struct OpalThread OpalThread;
typedef void* OpalThreadId; // the kernel task handle; for runtime threads the OpalThread*

typedef enum : uint8_t {
    OpalThreadStateStopped = 0,
    OpalThreadStateStopping = 1,
    OpalThreadStateStarting = 2,
    OpalThreadStateRunning = 3,
} OpalThreadState;

typedef enum : uint32_t {
    OpalThreadPriorityIdle = 0,
    OpalThreadPriorityInit = 4,
    OpalThreadPriorityLowest = 14,
    OpalThreadPriorityLow = 15,
    OpalThreadPriorityNormal = 16,
    OpalThreadPriorityHigh = 17,
    OpalThreadPriorityHighest = 18,
    OpalThreadPriorityIsr = 31,
} OpalThreadPriority;

typedef int32_t (*OpalThreadCallback)(void* context);
typedef void (*OpalThreadStateCallback)(OpalThread* thread, OpalThreadState state, void* context);
typedef bool (*OpalThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*OpalThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*OpalThreadStdinReadCallback)(char* buffer, size_t size, OpalWait timeout, void* context);

// Creation and configuration.
OpalThread* opal_thread_alloc(void);
OpalThread* opal_thread_alloc_ex(const char* name, uint32_t stack_size, OpalThreadCallback callback, void* context);
// Object and stack from the memory pool; never freed.
OpalThread* opal_thread_alloc_service(
    const char* name, uint32_t stack_size, OpalThreadCallback callback, void* context);
// Crash for a service thread or unless stopped.
void opal_thread_free(OpalThread* thread);
void opal_thread_set_name(OpalThread* thread, const char* name);
void opal_thread_set_appid(OpalThread* thread, const char* appid);
// Crash for 0, above 262140, not a multiple of 4, or a service thread.
void opal_thread_set_stack_size(OpalThread* thread, size_t stack_size);
void opal_thread_set_callback(OpalThread* thread, OpalThreadCallback callback);
void opal_thread_set_context(OpalThread* thread, void* context);
void opal_thread_set_state_callback(OpalThread* thread, OpalThreadStateCallback callback);
// Crash above 31.
void opal_thread_set_priority(OpalThread* thread, OpalThreadPriority priority);
void opal_thread_set_current_priority(OpalThreadPriority priority);
// Allowed when stopped or for the calling thread itself.
void opal_thread_set_signal_callback(OpalThread* thread, OpalThreadSignalCallback callback, void* context);
OpalThreadSignalCallback opal_thread_get_signal_callback(OpalThread* thread);
void* opal_thread_get_signal_context(OpalThread* thread);
// Where the thread's standard output goes when it ends (null: the log).
void opal_thread_set_stdout_callback(OpalThread* thread, OpalThreadStdoutWriteCallback callback, void* context);
// Appends to the calling thread's standard output buffer.
void opal_thread_stdout_write(const char* data, size_t size);

// Running.
// Crash without callback or stack, or unless stopped.
void opal_thread_start(OpalThread* thread);
// Sleeps 2 ticks at a time until the thread is stopped; crash for a service
// thread or the caller itself.
bool opal_thread_join(OpalThread* thread);
OpalThreadState opal_thread_get_state(OpalThread* thread);
// Only when stopped.
int32_t opal_thread_get_return_code(OpalThread* thread);
OpalThreadId opal_thread_get_id(OpalThread* thread);
const char* opal_thread_get_name(OpalThreadId id);
OpalThread* opal_thread_get_current(void);
OpalThreadId opal_thread_get_current_id(void);
// "system" in an interrupt, for null and for tasks that are not runtime threads.
const char* opal_thread_get_appid(OpalThreadId id);
size_t opal_thread_get_heap_size(OpalThread* thread);
// The lowest address of the thread's stack (null before one is set).
uint32_t* opal_thread_get_stack_start(OpalThread* thread);
void opal_thread_yield(void);

// Thread flags (kernel notification slot 1).
// OpalFlagErrorParameter for a null id or flags with bit 31 set.
uint32_t opal_thread_flags_set(OpalThreadId id, uint32_t flags);
// OpalFlagErrorISR in an interrupt, OpalFlagErrorParameter for bit 31,
// OpalFlagErrorResource when nothing came and timeout was 0,
// OpalFlagErrorTimeout when the time ran out.
uint32_t opal_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// Runtime plumbing.
void opal_thread_init(void);               // creates the reclaim queue (opal_init)
[[noreturn]] void opal_thread_scrub(void); // reclaim loop of the Init thread
[[noreturn]] void opal_thread_catch(void);
