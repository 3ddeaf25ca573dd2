// Threads: kernel tasks with a state machine, reclaimed by the Init thread.
//
// State changes and where their callbacks run: Starting in the starter,
// Running and Stopping in the thread itself, Stopped in the Init thread.
// The thread object holds the kernel's task control block, so the task
// handle and the OpalThread* are the same address.

#include "thread.h"

#include <stdlib.h>
#include <string.h>

#include <FreeRTOS.h>
#include <task.h>

#include "check.h"
#include "kernel.h"
#include "kernel_hooks.h"
#include "log.h"
#include "memmgr.h"
#include "message_queue.h"
#include "opal_string.h"
#include "opal_hal/opal_hal_memory.h"

// --- constants ---------------------------------------------------------------

namespace {

// Runs kernel tasks as thread objects that are configured while stopped, started, and taken back
// once their entry function returns. opal_thread_start creates the task in the object's own
// storage; thread_body then registers the object in a thread-local slot, runs the callback and
// posts the object's pointer to the reclaim queue. opal_thread_scrub takes it from there, deletes
// the task and sets Stopped, which opal_thread_join polls for and opal_thread_free requires.
// opal_thread_init has to create the queue before any thread can finish. Thread flags are separate
// and use one kernel notification slot.
constexpr const char* kTag = "OpalThread";
constexpr BaseType_t kThreadLocalSlot = 1;   // slot 0 is not used
constexpr UBaseType_t kFlagsNotifyIndex = 1; // 0: stream buffers, 2: event loops
constexpr size_t kMaxStackSize = 262140;     // 65535 words
constexpr uint32_t kScrubQueueLength = 8;
constexpr uint32_t kJoinPollTicks = 2;
constexpr uint32_t kHeapBalanceSettleMs = 33;
constexpr uint32_t kMaxPriority = 31;

} // namespace

// --- types -------------------------------------------------------------------

typedef struct {
    OpalThreadStdoutWriteCallback write_callback;
    OpalString* buffer;
    void* context;
} OpalThreadStdout;

typedef struct {
    OpalThreadStdinReadCallback read_callback;
    OpalString* unread_buffer;
    void* context;
} OpalThreadStdin;

// All fields start zero (the object is a zero-filled heap block).
struct OpalThread {
    // Has to stay the first member: the kernel returns the address of this block as the task
    // handle, and the casts between handle and OpalThread* rely on the two being equal.
    StaticTask_t container;         // the kernel task lives here
    uint32_t* stack_buffer;         // owned by the thread (heap) or the pool (services)
    volatile OpalThreadState state; // written by the owner and by Init, polled by joiners
    int32_t ret;                    // value returned by the entry function
    OpalThreadCallback callback;
    void* context;
    OpalThreadStateCallback state_callback;
    void* state_context;
    OpalThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;  // private copy or null
    char* appid; // private copy or null
    OpalThreadPriority priority;
    size_t stack_size; // bytes
    size_t heap_size;  // last heap balance measurement
    OpalThreadStdout output;
    OpalThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
};

// Carries pointers, not objects, from finishing threads to opal_thread_scrub. Null until
// opal_thread_init has run.
OpalMessageQueue* opal_thread_scrub_message_queue = nullptr;

// --- internal helpers ----------------------------------------------------------

namespace {

void thread_check_stopped(const OpalThread* thread) {
    opal_check(thread != nullptr);
    opal_check(thread->state == OpalThreadStateStopped);
}

void thread_set_state(OpalThread* thread, OpalThreadState state) {
    thread->state = state;
    if (thread->state_callback != nullptr) thread->state_callback(thread, state, thread->state_context);
}

// Replaces an owned string. Null text leaves the field null, which is how opal_thread_free
// releases the name and the application id.
char* thread_copy_text(char* previous, const char* text) {
    free(previous);
    return text == nullptr ? nullptr : strdup(text);
}

// A null task means the calling one. A task whose slot was never filled, because opal_thread_start
// did not create it, gives null.
OpalThread* thread_of_task(TaskHandle_t task) {
    return static_cast<OpalThread*>(pvTaskGetThreadLocalStoragePointer(task, kThreadLocalSlot));
}

// Shared by heap and pool allocation. It relies on a zero-filled block, since
// opal_thread_set_appid checks for Stopped, which is 0, and frees the previous text.
void thread_common_init(OpalThread* thread) {
    thread->output.buffer = opal_string_alloc();
    thread->input.unread_buffer = opal_string_alloc();

    OpalThread* parent = nullptr;
    // Before the scheduler runs there is no thread to inherit from. Later threads copy the id of
    // the thread that allocates them, not of the one that starts them.
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        opal_thread_set_appid(thread, "driver");
    } else {
        parent = opal_thread_get_current();
        opal_thread_set_appid(thread, parent != nullptr && parent->appid != nullptr ? parent->appid : "unknown");
    }
    thread->priority = OpalThreadPriorityNormal;

    switch (opal_hal_memory_get_heap_track_mode()) {
    case OpalHalMemoryHeapTrackModeAll: thread->heap_trace_enabled = true; break;
    case OpalHalMemoryHeapTrackModeTree:
        thread->heap_trace_enabled = parent != nullptr && parent->heap_trace_enabled;
        break;
    default: thread->heap_trace_enabled = false; break;
    }
}

void thread_flush_stdout(OpalThread* thread) {
    OpalString* buffer = thread->output.buffer;
    if (opal_string_empty(buffer)) return;
    if (thread->output.write_callback != nullptr) {
        thread->output.write_callback(opal_string_get_cstr(buffer), opal_string_size(buffer), thread->output.context);
    } else {
        opal_log_tx(reinterpret_cast<const uint8_t*>(opal_string_get_cstr(buffer)), opal_string_size(buffer));
    }
    opal_string_reset(buffer);
}

void thread_body(void* parameter) {
    auto* thread = static_cast<OpalThread*>(parameter);
    opal_check(thread != nullptr);
    opal_check(thread_of_task(nullptr) == nullptr);
    // From here on opal_thread_get_current works in this task; opal_thread_stdout_write depends on
    // it.
    vTaskSetThreadLocalStoragePointer(nullptr, kThreadLocalSlot, thread);
    {
        // The switch into this task came before the slot named the thread,
        // so the stack guard could not follow yet: move it now.
        OPAL_CRITICAL_ENTER();
        opal_kernel_task_switched_in();
        OPAL_CRITICAL_EXIT();
    }

    opal_check(thread->state == OpalThreadStateStarting);
    thread_set_state(thread, OpalThreadStateRunning);

    if (thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(thread);
    thread->ret = thread->callback(thread->context);
    if (thread->is_service) opal_crash("Service threads MUST NOT return");

    if (thread->heap_trace_enabled) {
        opal_delay_ms(kHeapBalanceSettleMs);
        thread->heap_size = memmgr_heap_get_thread_memory(thread);
        const char* name = thread->name != nullptr ? thread->name : "Thread";
        opal_log_print_format(thread->heap_size != 0 ? OpalLogLevelError : OpalLogLevelInfo, kTag,
            "%s allocation balance: %zu", name, thread->heap_size);
        memmgr_heap_disable_thread_trace(thread);
    }

    opal_check(thread->state == OpalThreadStateRunning);
    // Done while still Running, so the output is complete before a joiner can see Stopped.
    thread_flush_stdout(thread);
    thread_set_state(thread, OpalThreadStateStopping);

    OpalThread* self = thread;
    // The queue's elements are pointers, hence the address of a local pointer variable. After this
    // call opal_thread_scrub may delete the task at any moment, so no work may follow.
    opal_check(opal_message_queue_put(opal_thread_scrub_message_queue, &self, OpalWaitForever) == OpalStatusOk);
    vTaskSuspend(nullptr);
    opal_thread_catch();
}

} // namespace

// --- public functions: creation and configuration ---------------------------------

OpalThread* opal_thread_alloc(void) {
    auto* thread = static_cast<OpalThread*>(malloc(sizeof(OpalThread)));
    thread_common_init(thread);
    return thread;
}

OpalThread* opal_thread_alloc_ex(const char* name, uint32_t stack_size, OpalThreadCallback callback, void* context) {
    OpalThread* thread = opal_thread_alloc();
    opal_thread_set_name(thread, name);
    opal_thread_set_stack_size(thread, stack_size);
    opal_thread_set_callback(thread, callback);
    opal_thread_set_context(thread, context);
    return thread;
}

OpalThread* opal_thread_alloc_service(
    const char* name, uint32_t stack_size, OpalThreadCallback callback, void* context) {
    auto* thread = static_cast<OpalThread*>(memmgr_alloc_from_pool(sizeof(OpalThread)));
    auto* stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_size));
    thread_common_init(thread);
    // The stack fields are filled directly because opal_thread_set_stack_size takes its memory
    // from the heap and rejects service threads.
    thread->stack_buffer = stack;
    thread->stack_size = stack_size;
    thread->is_service = true;
    opal_thread_set_name(thread, name);
    opal_thread_set_callback(thread, callback);
    opal_thread_set_context(thread, context);
    return thread;
}

// Works for a thread that has finished and for one that was never started, since both are Stopped.
// Everything the object owns goes before the object itself.
void opal_thread_free(OpalThread* thread) {
    opal_check(thread != nullptr);
    opal_check(!thread->is_service);
    thread_check_stopped(thread);
    opal_thread_set_name(thread, nullptr);
    opal_thread_set_appid(thread, nullptr);
    free(thread->stack_buffer);
    opal_string_free(thread->output.buffer);
    opal_string_free(thread->input.unread_buffer);
    free(thread);
}

void opal_thread_set_name(OpalThread* thread, const char* name) {
    thread_check_stopped(thread);
    thread->name = thread_copy_text(thread->name, name);
}

void opal_thread_set_appid(OpalThread* thread, const char* appid) {
    thread_check_stopped(thread);
    thread->appid = thread_copy_text(thread->appid, appid);
}

// The old stack can be freed here because no task uses it while the thread is stopped. For example
// 2048 passes, 2050 fails the multiple-of-4 check and 262144 is one word too large.
void opal_thread_set_stack_size(OpalThread* thread, size_t stack_size) {
    thread_check_stopped(thread);
    opal_check(stack_size > 0 && stack_size <= kMaxStackSize && stack_size % 4 == 0);
    opal_check(!thread->is_service);
    free(thread->stack_buffer);
    thread->stack_buffer = static_cast<uint32_t*>(malloc(stack_size));
    thread->stack_size = stack_size;
}

void opal_thread_set_callback(OpalThread* thread, OpalThreadCallback callback) {
    thread_check_stopped(thread);
    thread->callback = callback;
}

void opal_thread_set_context(OpalThread* thread, void* context) {
    thread_check_stopped(thread);
    thread->context = context;
}

void opal_thread_set_state_callback(OpalThread* thread, OpalThreadStateCallback callback) {
    thread_check_stopped(thread);
    thread->state_callback = callback;
}

void opal_thread_set_priority(OpalThread* thread, OpalThreadPriority priority) {
    thread_check_stopped(thread);
    opal_check(priority <= kMaxPriority);
    thread->priority = priority;
}

// Changes the running task only; the stored priority keeps its value and applies again at the next
// start.
void opal_thread_set_current_priority(OpalThreadPriority priority) {
    opal_check(priority <= kMaxPriority);
    vTaskPrioritySet(nullptr, priority);
}

void opal_thread_set_signal_callback(OpalThread* thread, OpalThreadSignalCallback callback, void* context) {
    opal_check(thread != nullptr);
    opal_check(thread->state == OpalThreadStateStopped || thread == opal_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

OpalThreadSignalCallback opal_thread_get_signal_callback(OpalThread* thread) {
    opal_check(thread != nullptr);
    return thread->signal_callback;
}

void* opal_thread_get_signal_context(OpalThread* thread) {
    opal_check(thread != nullptr);
    return thread->signal_context;
}

void opal_thread_set_stdout_callback(OpalThread* thread, OpalThreadStdoutWriteCallback callback, void* context) {
    thread_check_stopped(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

// Only gathers text: nothing is written out before the entry function returns, so long output
// takes up memory until then.
void opal_thread_stdout_write(const char* data, size_t size) {
    OpalThread* thread = opal_thread_get_current();
    opal_check(thread != nullptr);
    for (size_t i = 0; i < size; i++) opal_string_push_back(thread->output.buffer, data[i]);
}

// --- public functions: running ------------------------------------------------------

void opal_thread_start(OpalThread* thread) {
    opal_check(thread != nullptr);
    opal_check(thread->callback != nullptr);
    thread_check_stopped(thread);
    opal_check(thread->stack_size != 0);

    // Starting is set before the task exists, because a task of higher priority can run as soon as
    // it is created, and thread_body checks for this state.
    thread_set_state(thread, OpalThreadStateStarting);
    // The kernel counts the stack in words of 4 bytes: 2048 bytes are passed as 512.
    TaskHandle_t task = xTaskCreateStatic(thread_body, thread->name, static_cast<uint32_t>(thread->stack_size / 4),
        thread, thread->priority, reinterpret_cast<StackType_t*>(thread->stack_buffer), &thread->container);
    opal_check(task == reinterpret_cast<TaskHandle_t>(thread));
}

// Returns at once for a thread that was never started. Otherwise the end depends on the Init
// thread, which sets Stopped, and the sleep between looks lets other tasks run.
bool opal_thread_join(OpalThread* thread) {
    opal_check(thread != nullptr);
    opal_check(!thread->is_service);
    opal_check(thread != opal_thread_get_current());
    while (thread->state != OpalThreadStateStopped) opal_delay_tick(kJoinPollTicks);
    return true;
}

OpalThreadState opal_thread_get_state(OpalThread* thread) {
    opal_check(thread != nullptr);
    return thread->state;
}

int32_t opal_thread_get_return_code(OpalThread* thread) {
    thread_check_stopped(thread);
    return thread->ret;
}

OpalThreadId opal_thread_get_id(OpalThread* thread) {
    opal_check(thread != nullptr);
    return thread;
}

// The id may belong to a plain kernel task without a thread object; the kernel's own name serves
// then. A runtime thread without a name gives null.
const char* opal_thread_get_name(OpalThreadId id) {
    if (id == nullptr) return nullptr;
    OpalThread* thread = thread_of_task(static_cast<TaskHandle_t>(id));
    return thread != nullptr ? thread->name : pcTaskGetName(static_cast<TaskHandle_t>(id));
}

OpalThread* opal_thread_get_current(void) {
    // Before the first task is created there is no current one, and the slot lookup would follow a
    // null pointer.
    if (xTaskGetCurrentTaskHandle() == nullptr) return nullptr;
    return thread_of_task(nullptr);
}

OpalThreadId opal_thread_get_current_id(void) { return xTaskGetCurrentTaskHandle(); }

const char* opal_thread_get_appid(OpalThreadId id) {
    if (opal_kernel_is_irq_or_masked() || id == nullptr) return "system";
    OpalThread* thread = thread_of_task(static_cast<TaskHandle_t>(id));
    return thread != nullptr ? thread->appid : "system";
}

size_t opal_thread_get_heap_size(OpalThread* thread) {
    opal_check(thread != nullptr);
    return thread->heap_size;
}

uint32_t* opal_thread_get_stack_start(OpalThread* thread) {
    opal_check(thread != nullptr);
    return thread->stack_buffer;
}

void opal_thread_yield(void) {
    opal_check(!opal_kernel_is_irq_or_masked());
    taskYIELD();
}

// Takes two calls: the first sets the bits, the second changes nothing and reads the value. With
// 0x1 already set, adding 0x4 gives 0x5. If the target wakes and clears its flags in between, they
// are missing from the result.
uint32_t opal_thread_flags_set(OpalThreadId id, uint32_t flags) {
    if (id == nullptr || (flags & OpalFlagError) != 0) return OpalFlagErrorParameter;
    auto task = static_cast<TaskHandle_t>(id);
    uint32_t value = 0;
    if (opal_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        xTaskGenericNotifyFromISR(task, kFlagsNotifyIndex, flags, eSetBits, nullptr, &woken);
        xTaskGenericNotifyFromISR(task, kFlagsNotifyIndex, 0, eNoAction, &value, nullptr);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify(task, kFlagsNotifyIndex, flags, eSetBits, nullptr);
        // This call also marks the task as notified, so a wait can return without new bits; the
        // loop in opal_thread_flags_wait copes with that.
        xTaskGenericNotify(task, kFlagsNotifyIndex, 0, eNoAction, &value);
    }
    return value;
}

// Collects flags over several wake-ups, since each successful wait takes the requested bits out of
// the kernel value unless OpalFlagNoClear is given. Waiting for all of 0x3, a first wake with 0x1
// leaves the result at 0x1, and a second with 0x2 completes it to 0x3.
uint32_t opal_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (opal_kernel_is_irq_or_masked()) return OpalFlagErrorISR;
    if ((flags & OpalFlagError) != 0) return OpalFlagErrorParameter;
    const uint32_t clear = (options & OpalFlagNoClear) != 0 ? 0 : flags;
    const uint32_t start = opal_get_tick();
    uint32_t remaining = timeout;
    uint32_t result = 0;
    for (;;) {
        uint32_t value = 0;
        if (xTaskGenericNotifyWait(kFlagsNotifyIndex, 0, clear, &value, remaining) != pdPASS) {
            return timeout == 0 ? OpalFlagErrorResource : OpalFlagErrorTimeout;
        }
        // Only requested bits survive from earlier rounds, but the latest value is added whole, so
        // the returned word can hold other bits too.
        result = (result & flags) | value;
        const bool done = (options & OpalFlagWaitAll) != 0 ? (result & flags) == flags : (result & flags) != 0;
        if (done) return result;
        if (timeout == 0) return OpalFlagErrorResource;
        if (timeout != OpalWaitForever) {
            // Unsigned subtraction stays correct when the tick counter wraps. A wake-up does not
            // renew the time-out: of 100 ticks with 30 gone, 70 remain, and past the limit one
            // last look is taken with 0.
            const uint32_t elapsed = opal_get_tick() - start;
            remaining = elapsed > timeout ? 0 : timeout - elapsed;
        }
    }
}

// --- public functions: runtime plumbing ------------------------------------------------

void opal_thread_init(void) {
    opal_thread_scrub_message_queue = opal_message_queue_alloc(kScrubQueueLength, sizeof(OpalThread*));
}

void opal_thread_scrub(void) {
    for (;;) {
        OpalThread* thread = nullptr;
        opal_check(opal_message_queue_get(opal_thread_scrub_message_queue, &thread, OpalWaitForever) == OpalStatusOk);
        auto task = reinterpret_cast<TaskHandle_t>(thread);
        // The slot is checked and cleared while the (suspended) task still
        // exists; deleting it leaves the control block and stack to the thread.
        opal_check(thread_of_task(task) == thread);
        vTaskSetThreadLocalStoragePointer(task, kThreadLocalSlot, nullptr);
        vTaskDelete(task);
        // Comes after the deletion because Stopped permits the owner to free or restart the
        // thread, and so to reuse the control block and stack that the task was using.
        thread_set_state(thread, OpalThreadStateStopped);
    }
}

void opal_thread_catch(void) { opal_crash("You are doing it wrong"); }
