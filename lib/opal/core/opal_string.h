// OpalString: a growable NUL-terminated byte string on the heap.
//
// The text is always terminated at position size; size never counts the
// terminator. Texts of up to 6 characters live inside the object. Pointers
// from opal_string_get_cstr become stale at the next change of the string.
// A failed precondition (null argument, position beyond the size) is a crash
// whose message is the failed condition. Not thread-safe: one user at a time.
#pragma once

#include <stdarg.h>
#include <stddef.h>

typedef struct OpalString OpalString;

// Returned by the searches when nothing is found.
#define OPAL_STRING_FAILURE ((size_t)-1)

OpalString* opal_string_alloc(void);
OpalString* opal_string_alloc_set_str(const char* text);
OpalString* opal_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
OpalString* opal_string_alloc_vprintf(const char* format, va_list args);
void opal_string_free(OpalString* string);
// Capacity `alloc` bytes (terminator included), never less than size + 1.
void opal_string_reserve(OpalString* string, size_t alloc);
void opal_string_reset(OpalString* string);

const char* opal_string_get_cstr(const OpalString* string);
size_t opal_string_size(const OpalString* string);
bool opal_string_empty(const OpalString* string);
// `index` must be below the size.
char opal_string_get_char(const OpalString* string, size_t index);

void opal_string_set(OpalString* string, const OpalString* source);
void opal_string_set_str(OpalString* string, const char* text);
void opal_string_cat(OpalString* string, const OpalString* source);
void opal_string_cat_str(OpalString* string, const char* text);
void opal_string_push_back(OpalString* string, char c);
// Replace the content with the formatted text. Returns the formatter's
// result; a negative result leaves the string empty.
int opal_string_printf(OpalString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int opal_string_vprintf(OpalString* string, const char* format, va_list args);
// Append the formatted text; returns the formatter's result.
int opal_string_cat_printf(OpalString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int opal_string_cat_vprintf(OpalString* string, const char* format, va_list args);

int opal_string_cmp(const OpalString* a, const OpalString* b);
int opal_string_cmp_str(const OpalString* a, const char* b);
bool opal_string_start_with_str(const OpalString* string, const char* prefix);
bool opal_string_end_with_str(const OpalString* string, const char* suffix);

// `start` must not exceed the size.
size_t opal_string_search_char(const OpalString* string, char c, size_t start);
size_t opal_string_search_rchar(const OpalString* string, char c, size_t start);
size_t opal_string_search_str(const OpalString* string, const char* needle, size_t start);

// Keep the first `index` characters (no change when index >= size).
void opal_string_left(OpalString* string, size_t index);
// Drop the first `index` characters (empty when index >= size).
void opal_string_right(OpalString* string, size_t index);
// Remove every character of `charac` from the end, then from the start.
void opal_string_trim(OpalString* string, const char* charac);
// Replace `len` characters at `pos` with `str2`; pos + len must not exceed the size.
void opal_string_replace_at(OpalString* string, size_t pos, size_t len, const char* str2);
