// The logger: levels, the handler list and the line format.
//
// The recursive log mutex serialises whole lines and guards the handler
// list. In interrupt context (an exception, or interrupts masked) the raw
// output never waits: it sends without locking when no thread holds the
// mutex, and drops the bytes otherwise.

#include "log.h"

#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "kernel.h"
#include "mutex.h"
#include "opal_string.h"
#include "thread.h"
#include "opal_hal/regs/core_cm33.h"

// --- constants ---------------------------------------------------------------

namespace {

struct LogLevelStyle {
    const char* letter;
    const char* colour; // ESC and the colour sequence
};

// Indexed by OpalLogLevel; other values print like Default.
constexpr LogLevelStyle kLogLevelStyles[] = {
    {" ", "\033[0m"},    // Default
    {" ", "\033[0m"},    // None
    {"E", "\033[0;31m"}, // Error, red
    {"W", "\033[0;33m"}, // Warn, yellow
    {"I", "\033[0;32m"}, // Info, green
    {"D", "\033[0;34m"}, // Debug, blue
    {"T", "\033[0;35m"}, // Trace, magenta
};

// Decimal and hexadecimal texts of 32-bit values fit in 11 bytes.
constexpr size_t kNumberBufferSize = 11;

// --- types -------------------------------------------------------------------

struct OpalLogHandlerNode {
    OpalLogHandlerNode* next;
    OpalLogHandler handler;
};

struct OpalLogParams {
    OpalLogLevel log_level;
    OpalMutex* mutex;                // recursive
    OpalLogHandlerNode* tx_handlers; // newest first
};

OpalLogParams opal_log = {OpalLogLevelInfo, nullptr, nullptr};

// --- internal helpers ----------------------------------------------------------

// An exception is active or interrupts are masked, whatever the scheduler.
bool log_in_interrupt_context() { return __get_IPSR() != 0 || __get_PRIMASK() != 0; }

bool handler_equal(const OpalLogHandler& a, const OpalLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

void log_send_to_handlers(const uint8_t* data, size_t size) {
    for (OpalLogHandlerNode* node = opal_log.tx_handlers; node != nullptr; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

void log_lock() {
    if (opal_log.mutex != nullptr) opal_check(opal_mutex_acquire(opal_log.mutex, OpalWaitForever) == OpalStatusOk);
}

void log_unlock() {
    if (opal_log.mutex != nullptr) opal_mutex_release(opal_log.mutex);
}

const LogLevelStyle& log_level_style(OpalLogLevel level) {
    const size_t index = static_cast<size_t>(level);
    return index < sizeof(kLogLevelStyles) / sizeof(kLogLevelStyles[0]) ? kLogLevelStyles[index] : kLogLevelStyles[0];
}

} // namespace

// --- public functions ----------------------------------------------------------

void opal_log_init(void) {
    // The handler list starts empty with the image; it is left as it is, so
    // a handler registered before start-up (the virtual device's capture)
    // sees every line.
    opal_log.log_level = OpalLogLevelInfo;
    opal_log.mutex = opal_mutex_alloc(OpalMutexTypeRecursive);
}

bool opal_log_add_handler(OpalLogHandler handler) {
    opal_check(handler.callback != nullptr);
    bool added = false;
    log_lock();
    bool present = false;
    for (OpalLogHandlerNode* node = opal_log.tx_handlers; node != nullptr; node = node->next) {
        if (handler_equal(node->handler, handler)) present = true;
    }
    if (!present) {
        auto* node = static_cast<OpalLogHandlerNode*>(malloc(sizeof(OpalLogHandlerNode)));
        node->handler = handler;
        node->next = opal_log.tx_handlers;
        opal_log.tx_handlers = node;
        added = true;
    }
    log_unlock();
    return added;
}

bool opal_log_remove_handler(OpalLogHandler handler) {
    bool removed = false;
    log_lock();
    OpalLogHandlerNode** link = &opal_log.tx_handlers;
    while (*link != nullptr) {
        OpalLogHandlerNode* node = *link;
        if (handler_equal(node->handler, handler)) {
            *link = node->next;
            free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    log_unlock();
    return removed;
}

void opal_log_tx(const uint8_t* data, size_t size) {
    if (log_in_interrupt_context()) {
        // Another thread in the middle of a line: drop the bytes rather than
        // mix them into it. A thread that holds the log itself (a crash in a
        // log handler) still gets its bytes out.
        const OpalThreadId owner = opal_log.mutex != nullptr ? opal_mutex_get_owner(opal_log.mutex) : nullptr;
        if (owner != nullptr && (__get_IPSR() != 0 || owner != opal_thread_get_current_id())) return;
        log_send_to_handlers(data, size);
        return;
    }
    log_lock();
    log_send_to_handlers(data, size);
    log_unlock();
}

void opal_log_puts(const char* data) {
    opal_check(data != nullptr);
    opal_log_tx(reinterpret_cast<const uint8_t*>(data), strlen(data));
}

void opal_log_putu32(uint32_t value) {
    char buffer[kNumberBufferSize];
    size_t position = sizeof(buffer) - 1;
    buffer[position] = '\0';
    do {
        buffer[--position] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    opal_log_puts(&buffer[position]);
}

void opal_log_puthex32(uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buffer[kNumberBufferSize];
    size_t position = sizeof(buffer) - 1;
    buffer[position] = '\0';
    do {
        buffer[--position] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    opal_log_puts(&buffer[position]);
}

void opal_log_print_vformat(OpalLogLevel level, const char* tag, const char* format, va_list args) {
    if (level > opal_log.log_level) return;
    if (opal_log.mutex == nullptr) return;
    const uint32_t timeout = opal_kernel_is_running() ? OpalWaitForever : 0;
    if (opal_mutex_acquire(opal_log.mutex, timeout) != OpalStatusOk) return;

    const LogLevelStyle& style = log_level_style(level);
    OpalString* line = opal_string_alloc();
    opal_string_printf(
        line, "%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(opal_get_tick()), style.colour, style.letter, tag);
    opal_log_puts(opal_string_get_cstr(line));
    opal_string_reset(line);
    opal_string_vprintf(line, format, args);
    opal_log_puts(opal_string_get_cstr(line));
    opal_string_free(line);
    opal_log_puts("\r\n");

    opal_mutex_release(opal_log.mutex);
}

void opal_log_print_format(OpalLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    opal_log_print_vformat(level, tag, format, args);
    va_end(args);
}

void opal_log_set_level(OpalLogLevel level) {
    opal_check(level <= OpalLogLevelTrace);
    opal_log.log_level = level == OpalLogLevelDefault ? OpalLogLevelInfo : level;
}

OpalLogLevel opal_log_get_level(void) { return opal_log.log_level; }
