#pragma once
// Resource manifest: the list of installed resource files and folders under
// "/ext", one entry per line, walked forward and backward.
//
// Lines are trimmed of spaces, tabs, CR and LF; empty lines and lines of an
// unknown kind are skipped. The first character is the kind, the second a
// separator (":"), the rest the value:
//   V:<version>   T:<timestamp>   D:<folder>   F:<32 hex digits>:<size>:<file>
// Folder and file paths are relative to "/ext"; a file path may contain ":".
// An "F" line whose first ":" is not after exactly 32 characters is skipped;
// one whose size is not a decimal number ends the walk.
//
// Every call returns the reader's one entry, overwritten by the next call.

#include <cstdint>

#include "applications/services/storage/storage.h"
#include "lib/opal/core/opal_string.h"

typedef enum : uint8_t {
    ResourceManifestEntryTypeUnknown = 0,
    ResourceManifestEntryTypeVersion = 1,
    ResourceManifestEntryTypeTimestamp = 2,
    ResourceManifestEntryTypeDirectory = 3,
    ResourceManifestEntryTypeFile = 4,
} ResourceManifestEntryType;

typedef struct {
    ResourceManifestEntryType type;
    OpalString* name; // path, version or timestamp text; owned by the reader
    uint32_t size;    // "F" lines, else 0
    uint8_t hash[16]; // "F" lines, else zero
} ResourceManifestEntry;

typedef struct ResourceManifestReader ResourceManifestReader;

// What one line gives.
typedef enum : uint8_t {
    ResourceManifestLineEntry, // an entry
    ResourceManifestLineSkip,  // empty, of an unknown kind or a malformed "F" line: no entry
    ResourceManifestLineStop,  // an "F" line whose size is not a number: a walk ends here
} ResourceManifestLine;

// Parses one line (which it changes) into entry; the entry's name string
// must be allocated by the caller. The reader walks with this too.
ResourceManifestLine resource_manifest_parse_line(OpalString* line, ResourceManifestEntry* entry);

// A reader with a buffered file stream; a null storage is fatal.
ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage);
// Closes the manifest and frees the reader. Null is fatal.
void resource_manifest_reader_free(ResourceManifestReader* reader);

// Opens an existing manifest for reading; false when it cannot be opened.
bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* filename);

// The next entry, or null at the end (or at an "F" line with a bad size).
ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader);

// Walking backward: the entry before the one the previous call of this
// function returned, or, when the walk starts, the last entry whose line
// ends at or before the stream's position. So after a forward pass to the
// end, repeated calls return the entries from the last to the first, then
// null. Null (position unchanged) when there is no earlier entry.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader);

// Back to the first line; false when the stream cannot seek.
bool resource_manifest_rewind(ResourceManifestReader* reader);

// True when a read or seek of the manifest failed on the card since it was
// opened (a walk that ended for that reason, in either direction, did not
// reach the manifest's end).
bool resource_manifest_reader_failed(ResourceManifestReader* reader);
