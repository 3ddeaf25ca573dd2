// Serial control: the service thread that owns the serial ports' handles and
// the log hand-over.

#include "opal_hal_serial_control.h"

#include <stdlib.h>

#include "opal_hal_serial.h"

#include "lib/opal/core/api_lock.h"
#include "lib/opal/core/base.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/thread.h"

namespace {

// --- constants ------------------------------------------------------------------

constexpr uint32_t kQueueLength = 8;
constexpr uint32_t kStackSize = 768;
// Narrower than the ports' own range of 10 to 20,000,000. Both limits are inclusive, and the rate
// is checked even when logging is being turned off.
constexpr uint32_t kLogBaudRateMin = 9600;
constexpr uint32_t kLogBaudRateMax = 4000000;

// --- types ----------------------------------------------------------------------

struct OpalHalSerialControlMessage {
    OpalHalSerialControlMessageType type;
    OpalApiLock api_lock; // set when handled; may be null
    // Meaning depends on the type: a port id for acquire and is-busy, the handle itself for
    // release, a LoggingInput for logging. The pointers refer to the caller's data, which stays
    // alive because the caller blocks until the request is handled.
    const void* input;
    void* output;
};

struct LoggingInput {
    OpalHalSerialId id;
    uint32_t baud_rate;
};

// The handlers change this state one request at a time on the service thread, so the in_use flags
// and the log fields need no lock of their own. The log_config fields are what was asked for and
// survive while a user has the port; log_serial is what carries the log right now.
struct OpalHalSerialControl {
    OpalHalSerialHandle handles[OpalHalSerialIdMax]; // ids 0 to 5
    OpalMessageQueue* queue;
    OpalThread* thread;
    OpalHalSerialId log_config_serial_id; // Max: logging off
    uint32_t log_config_serial_baud_rate;
    OpalLogHandler log_handler;
    OpalHalSerialHandle* log_serial; // the handle carrying the log, or null
};

OpalHalSerialControl* serial_control;

// --- internal helpers -------------------------------------------------------------

void log_handler_tx(const uint8_t* data, size_t size, void* context) {
    // A size of 0 would stop the system in the transmit call, so an empty piece of log output is
    // dropped here.
    if (size == 0) return;
    (void)opal_hal_serial_tx(static_cast<OpalHalSerialHandle*>(context), data, size, OpalWaitForever);
}

// Does nothing when no port carries the log. The handler is removed before the port is
// deinitialised, because a log write to an uninitialised port stops the system. The configuration
// stays, so the log can return later.
void logging_stop(OpalHalSerialControl* control) {
    if (control->log_serial == nullptr) return;
    opal_log_remove_handler(control->log_handler);
    opal_hal_serial_deinit(control->log_serial);
    control->log_serial->in_use = false;
    control->log_serial = nullptr;
}

// The handle must be free on entry. The port is initialised before the handler is added, so the
// first log output finds it ready. Marking it in use makes is-busy report it.
void logging_start(OpalHalSerialControl* control, OpalHalSerialHandle* handle) {
    logging_stop(control);
    control->log_serial = handle;
    handle->in_use = true;
    opal_hal_serial_init(handle, control->log_config_serial_baud_rate);
    control->log_handler = OpalLogHandler{log_handler_tx, handle};
    opal_check(opal_log_add_handler(control->log_handler));
}

// Compares with the configured port, not the current carrier, so it also holds while a user has
// borrowed the log port. With logging off the configured id is 6, which matches no handle.
bool is_log_port(const OpalHalSerialControl* control, OpalHalSerialId id) {
    return control->log_config_serial_id == id;
}

// The false result ends the service loop; the other handlers return true.
bool handle_stop(OpalHalSerialControl*, OpalHalSerialControlMessage&) { return false; }

bool handle_acquire(OpalHalSerialControl* control, OpalHalSerialControlMessage& message) {
    const auto id = *static_cast<const OpalHalSerialId*>(message.input);
    OpalHalSerialHandle* handle = &control->handles[id];
    auto* out = static_cast<OpalHalSerialHandle**>(message.output);
    // Stopping the log clears in_use, so the test below then finds the port free and lends it. If
    // a user already holds the log port, log_serial is not this handle and the request gets null.
    if (is_log_port(control, id) && control->log_serial == handle) logging_stop(control);
    if (handle->in_use) {
        *out = nullptr;
        return true;
    }
    handle->in_use = true;
    *out = handle;
    return true;
}

bool handle_release(OpalHalSerialControl* control, OpalHalSerialControlMessage& message) {
    auto* handle = const_cast<OpalHalSerialHandle*>(static_cast<const OpalHalSerialHandle*>(message.input));
    // A port carrying the log is also marked in use, so the second condition is needed to reject
    // releasing it.
    opal_check(handle->in_use && handle != control->log_serial, "Serial: release of a handle not lent out");
    opal_hal_serial_deinit(handle);
    handle->in_use = false;
    // No other request can slip in between freeing the port and giving it back to the log, since
    // both happen within one message.
    if (is_log_port(control, handle->id)) logging_start(control, handle);
    return true;
}

bool handle_is_busy(OpalHalSerialControl* control, OpalHalSerialControlMessage& message) {
    const auto id = *static_cast<const OpalHalSerialId*>(message.input);
    *static_cast<bool*>(message.output) = control->handles[id].in_use;
    return true;
}

bool handle_logging(OpalHalSerialControl* control, OpalHalSerialControlMessage& message) {
    const auto* input = static_cast<const LoggingInput*>(message.input);
    // Stopping first frees the old port, so the same port can be chosen again at a new rate:
    // Usart1 at 9600 moving to 115200 passes the in_use test below.
    logging_stop(control);
    control->log_config_serial_id = input->id;
    control->log_config_serial_baud_rate = input->baud_rate;
    // If a user holds the chosen port, just the configuration is stored and the log starts when
    // that user releases it. Id 6 starts nothing, which leaves logging off.
    if (input->id < OpalHalSerialIdMax && !control->handles[input->id].in_use) {
        logging_start(control, &control->handles[input->id]);
    }
    return true;
}

using MessageHandler = bool (*)(OpalHalSerialControl*, OpalHalSerialControlMessage&);
// One row per message type, in type order.
constexpr MessageHandler message_handlers[] = {
    handle_stop, handle_acquire, handle_release, handle_is_busy, handle_logging};

int32_t serial_control_thread(void* context) {
    auto* control = static_cast<OpalHalSerialControl*>(context);
    bool running = true;
    // After a stop request the loop still drains the queue, so callers already waiting on queued
    // requests are answered before the thread ends.
    while (running || opal_message_queue_get_count(control->queue) > 0) {
        OpalHalSerialControlMessage message;
        opal_check(opal_message_queue_get(control->queue, &message, OpalWaitForever) == OpalStatusOk);
        // The type indexes the handler table, whose five rows cover types 0 to 4.
        opal_check(message.type <= OpalHalSerialControlMessageTypeLogging, "Serial: unknown control message");
        if (!message_handlers[message.type](control, message)) running = false;
        // Unlocked last, because the caller may read the output and drop its variables as soon as
        // it wakes.
        if (message.api_lock != nullptr) opal_api_lock_unlock(message.api_lock);
    }
    return 0;
}

// Queues a request and blocks until the service thread unlocks it, then frees the lock. It must
// not be called from the service thread, which would wait for itself, and serial control must be
// initialised.
void serial_control_call(OpalHalSerialControlMessageType type, const void* input, void* output) {
    OpalHalSerialControlMessage message{type, opal_api_lock_alloc_locked(), input, output};
    opal_check(opal_message_queue_put(serial_control->queue, &message, OpalWaitForever) == OpalStatusOk);
    opal_api_lock_wait_unlock_and_free(message.api_lock);
}

} // namespace

// --- public functions ----------------------------------------------------------------

void opal_hal_serial_control_init(void) {
    opal_check(serial_control == nullptr);
    auto* control = static_cast<OpalHalSerialControl*>(calloc(1, sizeof(OpalHalSerialControl)));
    opal_check(control != nullptr);
    for (uint32_t id = 0; id < OpalHalSerialIdMax; id++) control->handles[id].id = OpalHalSerialId(id);
    // The zeroed memory would otherwise name Usart1, id 0, as the log port.
    control->log_config_serial_id = OpalHalSerialIdMax;
    control->queue = opal_message_queue_alloc(kQueueLength, sizeof(OpalHalSerialControlMessage));
    control->thread = opal_thread_alloc_service("SerialControlDriver", kStackSize, serial_control_thread, control);
    opal_thread_set_priority(control->thread, OpalThreadPriorityHighest);
    // Published before the thread starts; the thread itself gets the control through its context.
    serial_control = control;
    opal_thread_start(control->thread);
}

OpalHalSerialHandle* opal_hal_serial_control_acquire(OpalHalSerialId id) {
    opal_check(id < OpalHalSerialIdMax);
    // Filled in by the service thread before the call returns; null reports a port in use.
    OpalHalSerialHandle* handle = nullptr;
    serial_control_call(OpalHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

void opal_hal_serial_control_release(OpalHalSerialHandle* handle) {
    opal_check(handle != nullptr);
    serial_control_call(OpalHalSerialControlMessageTypeRelease, handle, nullptr);
}

bool opal_hal_serial_control_is_busy(OpalHalSerialId id) {
    opal_check(id < OpalHalSerialIdMax);
    bool busy = false;
    serial_control_call(OpalHalSerialControlMessageTypeIsBusy, &id, &busy);
    return busy;
}

void opal_hal_serial_control_set_logging_config(OpalHalSerialId id, uint32_t baud_rate) {
    opal_check(id <= OpalHalSerialIdMax);
    opal_check(baud_rate >= kLogBaudRateMin && baud_rate <= kLogBaudRateMax);
    // The argument checks above apply even before initialisation, when a valid request is then
    // dropped without being remembered.
    if (serial_control == nullptr) return;
    if (id < OpalHalSerialIdMax) {
        opal_check(opal_hal_serial_is_baud_rate_supported(&serial_control->handles[id], baud_rate));
    }
    const LoggingInput input{id, baud_rate};
    serial_control_call(OpalHalSerialControlMessageTypeLogging, &input, nullptr);
}
