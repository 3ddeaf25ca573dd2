// OpalString: the runtime's growable text.
//
// Layout: the characters live in `small` while the capacity is at most
// kInlineCapacity bytes, otherwise in the heap block `heap`. The capacity
// always counts the terminator.

#include "opal_string.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

// --- constants ---------------------------------------------------------------

namespace {

// Also the size of the scratch buffer in opal_string_vprintf: a result that fits there fits every
// string without growth, because no capacity is ever set below this.
constexpr size_t kInlineCapacity = 7; // 6 characters and the terminator

} // namespace

// --- types -------------------------------------------------------------------

// Invariant: data()[size] == 0 and size < capacity; heap is null exactly
// when capacity == kInlineCapacity.
struct OpalString {
    size_t size;     // characters, without the terminator
    size_t capacity; // bytes available, terminator included
    char* heap;      // the character block, or null when inline
    char small[kInlineCapacity];
};

// --- internal helpers ----------------------------------------------------------

namespace {

// Passes the condition's own source text as the crash message, so rewording a check also changes
// the message that callers see.
#define OPAL_STRING_CHECK(cond) opal_check(cond, #cond)

// The heap pointer alone decides where the text is, so it has to change together with the
// capacity. A pointer obtained here must be fetched again after any step that may reallocate.
char* string_data(OpalString* v) { return v->heap != nullptr ? v->heap : v->small; }
const char* string_data(const OpalString* v) { return v->heap != nullptr ? v->heap : v->small; }
size_t string_size(const OpalString* v) { return v->size; }

// Sets the capacity to exactly `capacity` bytes (at least size + 1).
void string_set_capacity(OpalString* v, size_t capacity) {
    // A request too small for the current text is raised rather than cutting the text: with size
    // 9, a request for 4 becomes 10.
    if (capacity < v->size + 1) capacity = v->size + 1;
    if (capacity <= kInlineCapacity) {
        if (v->heap != nullptr) {
            // The text and its terminator fit, because size + 1 is at most the requested capacity,
            // which is at most 7 here. The copy has to come before the block is freed.
            memcpy(v->small, v->heap, v->size + 1);
            free(v->heap);
            v->heap = nullptr;
        }
        v->capacity = kInlineCapacity;
        return;
    }
    if (capacity == v->capacity) return;
    char* block = static_cast<char*>(malloc(capacity));
    // Copies from whichever storage is current, so this one path serves both inline to heap and
    // heap to heap. The old block is freed only afterwards, and freeing null does nothing when the
    // text was inline.
    memcpy(block, string_data(v), v->size + 1);
    free(v->heap);
    v->heap = block;
    v->capacity = capacity;
}

// Makes room for `length` characters plus the terminator, with reserve.
void string_fit(OpalString* v, size_t length) {
    if (length + 1 <= v->capacity) return;
    // Growing by half keeps repeated appends from reallocating each time: pushing a 7th character
    // needs 8 bytes and takes 7 + 3 = 10. A larger jump gets exactly what it needs, so 20
    // characters in an empty inline string take 21.
    size_t capacity = v->capacity + v->capacity / 2;
    if (capacity < length + 1) capacity = length + 1;
    string_set_capacity(v, capacity);
}

// Restores the terminator after a change but never grows: the caller must already have room for
// length + 1 bytes.
void string_set_length(OpalString* v, size_t length) {
    v->size = length;
    string_data(v)[length] = '\0';
}

void string_set_bytes(OpalString* v, const char* text, size_t length) {
    // When `text` is a tail of this same string, its length cannot exceed the current size, so no
    // reallocation happens here and the pointer stays good. The ranges may still overlap, hence
    // memmove below.
    string_fit(v, length);
    memmove(string_data(v), text, length);
    string_set_length(v, length);
}

void string_cat_bytes(OpalString* v, const char* text, size_t length) {
    // `text` may point into v itself; the growth below would leave it stale.
    if (text >= string_data(v) && text <= string_data(v) + v->size) {
        // The position inside the text survives a reallocation, the pointer does not. Appending
        // "abcdef" to itself gives offset 0, grows the capacity from 7 to 13, and then reads from
        // the new block.
        const size_t offset = static_cast<size_t>(text - string_data(v));
        string_fit(v, v->size + length);
        text = string_data(v) + offset;
    } else {
        string_fit(v, v->size + length);
    }
    // The length was measured before the call, so a self-append copies only the original
    // characters, even though the first byte written replaces the old terminator.
    memmove(string_data(v) + v->size, text, length);
    string_set_length(v, v->size + length);
}

// strchr also matches the terminator of `set`, so without the first test a zero byte in the text
// would count as a member of every set.
bool string_has_char(const char* set, char c) { return c != '\0' && strchr(set, c) != nullptr; }

} // namespace

// --- public functions ----------------------------------------------------------

OpalString* opal_string_alloc(void) {
    auto* v = static_cast<OpalString*>(malloc(sizeof(OpalString)));
    v->capacity = kInlineCapacity;
    return v;
}

OpalString* opal_string_alloc_set_str(const char* text) {
    OpalString* v = opal_string_alloc();
    opal_string_set_str(v, text);
    return v;
}

OpalString* opal_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    OpalString* v = opal_string_alloc_vprintf(format, args);
    va_end(args);
    return v;
}

OpalString* opal_string_alloc_vprintf(const char* format, va_list args) {
    OpalString* v = opal_string_alloc();
    opal_string_vprintf(v, format, args);
    return v;
}

void opal_string_free(OpalString* v) {
    OPAL_STRING_CHECK((v) != NULL);
    free(v->heap);
    free(v);
}

// Can shrink as well as grow: a request of 7 or less moves a text of up to 6 characters back
// inline and frees its block.
void opal_string_reserve(OpalString* v, size_t alloc) {
    OPAL_STRING_CHECK((v) != NULL);
    string_set_capacity(v, alloc);
}

// Gives the heap block back, unlike opal_string_left with index 0, which empties the text but
// keeps the capacity for reuse.
void opal_string_reset(OpalString* v) {
    OPAL_STRING_CHECK((v) != NULL);
    free(v->heap);
    v->heap = nullptr;
    v->capacity = kInlineCapacity;
    string_set_length(v, 0);
}

const char* opal_string_get_cstr(const OpalString* v) {
    OPAL_STRING_CHECK((v) != NULL);
    return string_data(v);
}

size_t opal_string_size(const OpalString* v) {
    OPAL_STRING_CHECK((v) != NULL);
    return v->size;
}

bool opal_string_empty(const OpalString* v) { return opal_string_size(v) == 0; }

// The index must be strictly below the size, so the terminator cannot be read this way and any
// index into an empty string crashes.
char opal_string_get_char(const OpalString* v, size_t index) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((index) < (string_size(v)));
    return string_data(v)[index];
}

void opal_string_set(OpalString* v, const OpalString* source) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((source) != NULL);
    if (v == source) return;
    string_set_bytes(v, string_data(source), source->size);
}

void opal_string_set_str(OpalString* v, const char* text) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((text) != NULL);
    string_set_bytes(v, text, strlen(text));
}

// `source` may be `v` itself: its pointer and size are read before the growth, and
// string_cat_bytes recognises the overlap.
void opal_string_cat(OpalString* v, const OpalString* source) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((source) != NULL);
    string_cat_bytes(v, string_data(source), source->size);
}

void opal_string_cat_str(OpalString* v, const char* text) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((text) != NULL);
    string_cat_bytes(v, text, strlen(text));
}

void opal_string_push_back(OpalString* v, char c) {
    OPAL_STRING_CHECK((v) != NULL);
    string_fit(v, v->size + 1);
    string_data(v)[v->size] = c;
    string_set_length(v, v->size + 1);
}

int opal_string_printf(OpalString* v, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = opal_string_vprintf(v, format, args);
    va_end(args);
    return result;
}

int opal_string_vprintf(OpalString* v, const char* format, va_list args) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((format) != NULL);
    // The arguments may point into this very string (a path extended with
    // its own text), so its characters stay untouched until the new text is
    // complete: the first pass only measures (into a scratch buffer that holds
    // short results whole), the second formats into a fresh block.
    va_list again;
    // The measuring pass consumes `args`, and a va_list cannot be read twice, so the second pass
    // needs its own copy.
    va_copy(again, args);
    char scratch[kInlineCapacity];
    // vsnprintf returns the full length the text needs even when it cuts the output, so a result
    // of 7 or more means scratch holds only a part.
    int result = vsnprintf(scratch, sizeof(scratch), format, args);
    if (result < 0) {
        string_set_length(v, 0);
    } else if (static_cast<size_t>(result) < sizeof(scratch)) {
        // Any storage has at least 7 bytes, so up to 6 characters and the terminator fit without a
        // capacity change. A string already on the heap keeps its block.
        memcpy(string_data(v), scratch, static_cast<size_t>(result) + 1);
        v->size = static_cast<size_t>(result);
    } else {
        // At least 8 here, so the new block always exceeds the inline capacity and the rule tying
        // `heap` to the capacity holds.
        const size_t capacity = static_cast<size_t>(result) + 1;
        char* block = static_cast<char*>(malloc(capacity));
        result = vsnprintf(block, capacity, format, again);
        // Only now may the old block go: the arguments could have pointed into it until the second
        // pass finished.
        free(v->heap);
        v->heap = block;
        v->capacity = capacity;
        string_set_length(v, result < 0 ? 0 : static_cast<size_t>(result));
    }
    va_end(again);
    return result;
}

int opal_string_cat_printf(OpalString* v, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = opal_string_cat_vprintf(v, format, args);
    va_end(args);
    return result;
}

int opal_string_cat_vprintf(OpalString* v, const char* format, va_list args) {
    OPAL_STRING_CHECK((v) != NULL);
    // Formatting into a separate string lets the arguments refer to `v` while it is extended. If
    // formatting fails, the temporary is empty, so `v` keeps its text and only the negative result
    // tells the caller.
    OpalString* temporary = opal_string_alloc();
    const int result = opal_string_vprintf(temporary, format, args);
    opal_string_cat(v, temporary);
    opal_string_free(temporary);
    return result;
}

int opal_string_cmp(const OpalString* a, const OpalString* b) {
    OPAL_STRING_CHECK((a) != NULL);
    OPAL_STRING_CHECK((b) != NULL);
    // strcmp stops at the first zero byte, so characters after an embedded one, which the size
    // still counts, do not take part.
    return strcmp(string_data(a), string_data(b));
}

int opal_string_cmp_str(const OpalString* a, const char* b) {
    OPAL_STRING_CHECK((a) != NULL);
    OPAL_STRING_CHECK((b) != NULL);
    return strcmp(string_data(a), b);
}

bool opal_string_start_with_str(const OpalString* v, const char* prefix) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((prefix) != NULL);
    const size_t length = strlen(prefix);
    return length <= v->size && memcmp(string_data(v), prefix, length) == 0;
}

bool opal_string_end_with_str(const OpalString* v, const char* suffix) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((suffix) != NULL);
    const size_t length = strlen(suffix);
    // The length test comes first because size - length is unsigned and would wrap for a suffix
    // longer than the text.
    return length <= v->size && memcmp(string_data(v) + v->size - length, suffix, length) == 0;
}

size_t opal_string_search_char(const OpalString* v, char c, size_t start) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((start) < (string_size(v) + 1));
    const char* data = string_data(v);
    for (size_t i = start; i < v->size; i++) {
        if (data[i] == c) return i;
    }
    return OPAL_STRING_FAILURE;
}

// Searches backwards from the end; `start` is the lowest index considered, not where the scan
// begins. In "a/b/c", looking for '/' from 0 gives 3, while from 4 only the 'c' is examined and
// the search fails.
size_t opal_string_search_rchar(const OpalString* v, char c, size_t start) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((start) < (string_size(v) + 1));
    const char* data = string_data(v);
    // `i` stays one above the index examined, so the loop can reach index 0 without the unsigned
    // counter wrapping.
    for (size_t i = v->size; i > start; i--) {
        if (data[i - 1] == c) return i - 1;
    }
    return OPAL_STRING_FAILURE;
}

size_t opal_string_search_str(const OpalString* v, const char* needle, size_t start) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((needle) != NULL);
    OPAL_STRING_CHECK((start) < (string_size(v) + 1));
    const char* found = strstr(string_data(v) + start, needle);
    // The result counts from the beginning of the whole text, not from `start`. An empty needle
    // matches at `start` itself.
    return found == nullptr ? OPAL_STRING_FAILURE : static_cast<size_t>(found - string_data(v));
}

void opal_string_left(OpalString* v, size_t index) {
    OPAL_STRING_CHECK((v) != NULL);
    if (index < v->size) string_set_length(v, index);
}

void opal_string_right(OpalString* v, size_t index) {
    OPAL_STRING_CHECK((v) != NULL);
    if (index >= v->size) {
        string_set_length(v, 0);
        return;
    }
    char* data = string_data(v);
    // Source and destination overlap whenever less than half is dropped, which memmove allows. The
    // terminator is not moved; the next call writes it.
    memmove(data, data + index, v->size - index);
    string_set_length(v, v->size - index);
}

void opal_string_trim(OpalString* v, const char* charac) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((charac) != NULL);
    const char* data = string_data(v);
    size_t end = v->size;
    while (end > 0 && string_has_char(charac, data[end - 1])) end--;
    // Cutting the end first leaves fewer bytes to move afterwards, and `data` stays valid because
    // this never reallocates. With " " as the set, "  ab " is cut to 4 characters, then loses 2 at
    // the front and becomes "ab".
    string_set_length(v, end);
    size_t begin = 0;
    while (begin < end && string_has_char(charac, data[begin])) begin++;
    // If every character was removed, begin and end are both 0 and the string is simply empty.
    opal_string_right(v, begin);
}

void opal_string_replace_at(OpalString* v, size_t pos, size_t len, const char* str2) {
    OPAL_STRING_CHECK((v) != NULL);
    OPAL_STRING_CHECK((str2) != NULL);
    // Written as a subtraction because pos + len could wrap round for huge values and pass the
    // test.
    OPAL_STRING_CHECK((pos) <= (string_size(v)) && (len) <= (string_size(v)) - (pos));
    const size_t insert = strlen(str2);
    const size_t tail = v->size - pos - len;
    const size_t length = v->size - len + insert;
    // The replacement may be part of this very string: keep a copy of it.
    OpalString* replacement = opal_string_alloc_set_str(str2);
    string_fit(v, length);
    char* data = string_data(v);
    // The tail must move before the replacement is written, or a longer replacement would
    // overwrite it. Replacing 2 characters at 1 in "abcdef" with "WXYZ" moves the 3-byte tail from
    // 3 to 5 and gives "aWXYZdef", size 8.
    memmove(data + pos + insert, data + pos + len, tail);
    memcpy(data + pos, opal_string_get_cstr(replacement), insert);
    string_set_length(v, length);
    opal_string_free(replacement);
}
