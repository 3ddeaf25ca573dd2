// The logger: levelled, tagged, coloured lines sent to a list of handlers.
//
// One line is "<tick> ESC<colour>[<letter>][<tag>] ESC[0m<message>\r\n",
// sent as three transmissions under the recursive log mutex, so lines of
// different threads never mix. Lines are for thread context only; the raw
// output (opal_log_tx, opal_log_puts and the number printers) also works in
// interrupt handlers and with interrupts masked, without any heap use.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef enum : uint8_t {
    OpalLogLevelDefault = 0, // stored as Info
    OpalLogLevelNone = 1,
    OpalLogLevelError = 2,
    OpalLogLevelWarn = 3,
    OpalLogLevelInfo = 4,
    OpalLogLevelDebug = 5,
    OpalLogLevelTrace = 6,
} OpalLogLevel;

typedef void (*OpalLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

// Two handlers are equal when both fields are equal.
typedef struct {
    OpalLogHandlerCallback callback;
    void* context;
} OpalLogHandler;

// Level Info, a new recursive mutex, no handlers. Called by opal_init.
void opal_log_init(void);

// Returns false (list unchanged) when an equal handler is already listed.
// The newest handler is called first. A null callback is a crash.
bool opal_log_add_handler(OpalLogHandler handler);
// Removes every equal handler; returns true when at least one was removed.
bool opal_log_remove_handler(OpalLogHandler handler);

// Raw output to every handler. In interrupt context (or masked) the bytes are
// dropped while some thread holds the log mutex.
void opal_log_tx(const uint8_t* data, size_t size);
// opal_log_tx of a NUL-terminated text (null is a crash).
void opal_log_puts(const char* data);
// Unsigned decimal, no padding ("0" for zero).
void opal_log_putu32(uint32_t value);
// Lowercase hexadecimal, no prefix or padding ("0" for zero).
void opal_log_puthex32(uint32_t value);

// One log line; nothing happens when `level` is above the current level.
void opal_log_print_format(OpalLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void opal_log_print_vformat(OpalLogLevel level, const char* tag, const char* format, va_list args);

// A level above Trace is a crash; Default stores Info.
void opal_log_set_level(OpalLogLevel level);
OpalLogLevel opal_log_get_level(void);

#define OPAL_LOG_E(tag, ...) opal_log_print_format(OpalLogLevelError, tag, __VA_ARGS__)
#define OPAL_LOG_W(tag, ...) opal_log_print_format(OpalLogLevelWarn, tag, __VA_ARGS__)
#define OPAL_LOG_I(tag, ...) opal_log_print_format(OpalLogLevelInfo, tag, __VA_ARGS__)
#define OPAL_LOG_D(tag, ...) opal_log_print_format(OpalLogLevelDebug, tag, __VA_ARGS__)
#define OPAL_LOG_T(tag, ...) opal_log_print_format(OpalLogLevelTrace, tag, __VA_ARGS__)
