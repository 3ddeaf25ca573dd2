// JSON settings files: one JSON object per file on the storage service.
//
// Open a file into an in-memory document, read keys with defaults (a missing
// or unusable key takes the default, which is added to the document), write
// keys, and release: the document is written back when anything was added or
// changed. The file is held open only inside open and release. An instance
// belongs to one thread.
//
// Null instances, keys or outputs, reading before a successful open, and
// opening twice are failed checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Largest settings file read into memory; a bigger one is treated like an
// unparsable file (defaults, then rewritten on release).
#define JSON_CONFIG_FILE_SIZE_MAX (64u * 1024u)

// A JSON text from the card is parsed only when it holds at most
// JSON_TEXT_VALUES_MAX values nested at most JSON_TEXT_DEPTH_MAX deep. The
// parser makes one heap item for every value (about 50 bytes on the device,
// more with its key and string copies), so the size cap alone would let a
// 64 KiB file of "0,0,0,..." ask for more than the whole heap; and it
// descends one call level for every nesting level, on stacks of 4 or 5 KB.
// Every settings file, session file and manifest of this system holds
// fewer than 20 values one level deep: 1024 values cost at most about
// 100 KB of heap, 8 levels well under 1 KB of stack.
#define JSON_TEXT_VALUES_MAX 1024u
#define JSON_TEXT_DEPTH_MAX 8u

// True when the first `size` bytes of `text` stay within those bounds (a
// text that is not JSON may pass: the parser refuses it). Counts, without
// allocating, an upper bound of the values: one, plus one for every comma
// and every opening bracket or brace outside strings.
bool json_text_is_bounded(const char* text, size_t size);

typedef struct JsonConfig JsonConfig;

typedef enum {
    JsonConfigStatusOk = 0,
    // The file or the key was missing or unusable; a default or an empty
    // document took its place.
    JsonConfigStatusMissing = 1,
    // The file could not be opened, read or written.
    JsonConfigStatusError = 2,
} JsonConfigStatus;

// An empty, unopened instance.
JsonConfig* json_config_alloc(void);
// Reads `file_path` (created when missing) into the document.
// Ok: parsed. Missing: the file was empty, unparsable or too big, and the
// document starts empty (and will be written on release). Error: the file
// could not be opened or read; there is no document.
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path);
// Writes the document back when needed, then frees the instance.
// Ok when nothing had to be written or the write succeeded, Error otherwise,
// with one Error line naming the file and the cause: a file that cannot be
// opened for writing keeps its old content; a write that fails after the
// file was truncated leaves it short (the next open takes the defaults).
JsonConfigStatus json_config_free(JsonConfig* inst);

// Ok with the stored number (fractions cut, saturated to int); Missing when
// the key is absent or not a number: *val becomes the default (which is added
// to the document) or, without a default, stays unchanged.
JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int* val, const int* val_default);
// Replaces the key (it moves to the end of the object). Always Ok.
JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int val);
// As json_config_read_int, for JSON true and false.
JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* val, const bool* val_default);
JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val);

// Open, read one int, release (writing back an added default). Without a
// readable file *val is the default and the result Error.
JsonConfigStatus json_config_read_single_int(const char* file_path, const char* key, int* val, const int* val_default);
// Open, write one int, release; the result is that of the write-back.
JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int val);
