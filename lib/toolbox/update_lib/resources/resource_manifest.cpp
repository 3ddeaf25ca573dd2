// Resource manifest reader over a buffered file stream.
//
// Walking backward keeps the start of the line it returned last, so that
// each step looks only at the lines before it; lines that give no entry
// (empty, unknown kind, malformed "F") are stepped over in both directions.

#include "lib/toolbox/update_lib/resources/resource_manifest.h"

#include <cstdlib>
#include <cstring>

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/toolbox/hex.h"
#include "lib/toolbox/stream/buffered_file_stream.h"
#include "lib/toolbox/stream/stream.h"
#include "lib/toolbox/strint.h"

namespace {

constexpr const char* kTag = "ResManifest";
constexpr const char* kLineTrim = " \t\r\n";
constexpr size_t kHashDigits = 32;
// The longest line an entry can need: an "F" line, its kind and separator
// (2), the hash and a colon (33), the largest size a uint32 holds in
// decimal and a colon (11), and the longest path the card holds: 260
// characters, the path limit of FAT volumes (a path's text is the card's
// code page, one byte a character). A longer line names nothing that can
// be on the card; it is skipped rather than read into memory whole.
constexpr size_t kCardPathMax = 260;
constexpr size_t kLineMax = 2 + kHashDigits + 1 + 10 + 1 + kCardPathMax;
// Bytes read at a time while looking backward for a line feed.
constexpr size_t kBackScanChunk = 32;

using LineKind = ResourceManifestLine;

} // namespace

struct ResourceManifestReader {
    Storage* storage;
    Stream* stream; // buffered file stream, owned
    OpalString* linebuf;
    ResourceManifestEntry entry;
    bool walking_back;  // the last call was a previous() that returned an entry
    size_t back_cursor; // then: the start of that entry's line
    // The card failed under a read or seek of this reader. Kept until the
    // next open: the seeks that put the position back clear the stream's
    // own error.
    bool io_failed;
};

namespace {

void clear_entry(ResourceManifestEntry* entry) {
    opal_string_reset(entry->name);
    entry->type = ResourceManifestEntryTypeUnknown;
    entry->size = 0;
    memset(entry->hash, 0, sizeof(entry->hash));
}

LineKind parse_file_line(OpalString* line, ResourceManifestEntry* entry) {
    if (opal_string_search_char(line, ':', 0) != kHashDigits) {
        return ResourceManifestLineSkip;
    }
    char digits[kHashDigits + 1];
    memcpy(digits, opal_string_get_cstr(line), kHashDigits);
    digits[kHashDigits] = '\0';
    hex_chars_to_uint8(digits, entry->hash);
    opal_string_right(line, kHashDigits + 1);
    uint32_t size = 0;
    char* end = nullptr;
    if (strint_to_uint32(opal_string_get_cstr(line), &end, &size, 10) != StrintParseNoError) {
        return ResourceManifestLineStop;
    }
    const size_t colon = opal_string_search_char(line, ':', static_cast<size_t>(end - opal_string_get_cstr(line)));
    if (colon == OPAL_STRING_FAILURE) {
        return ResourceManifestLineSkip; // no path after the size
    }
    opal_string_right(line, colon + 1);
    entry->type = ResourceManifestEntryTypeFile;
    entry->size = size;
    opal_string_set(entry->name, line);
    return ResourceManifestLineEntry;
}

} // namespace

ResourceManifestLine resource_manifest_parse_line(OpalString* line, ResourceManifestEntry* entry) {
    opal_check(line != nullptr && entry != nullptr && entry->name != nullptr);
    clear_entry(entry);
    opal_string_trim(line, kLineTrim);
    if (opal_string_empty(line)) {
        return ResourceManifestLineSkip;
    }
    const char kind = opal_string_get_char(line, 0);
    opal_string_right(line, 2);
    switch (kind) {
    case 'V': entry->type = ResourceManifestEntryTypeVersion; break;
    case 'T': entry->type = ResourceManifestEntryTypeTimestamp; break;
    case 'D': entry->type = ResourceManifestEntryTypeDirectory; break;
    case 'F': return parse_file_line(line, entry);
    default: return ResourceManifestLineSkip;
    }
    opal_string_set(entry->name, line);
    return ResourceManifestLineEntry;
}

namespace {

// Parses the line in linebuf into the reader's entry.
LineKind parse_line(ResourceManifestReader* reader) {
    return resource_manifest_parse_line(reader->linebuf, &reader->entry);
}

// The next line into linebuf; false at the end of the manifest. A line
// above kLineMax is skipped with a warning (it is given as an empty line).
bool read_line(ResourceManifestReader* reader) {
    size_t length = 0;
    const bool got = stream_read_line_bounded(reader->stream, reader->linebuf, kLineMax, &length);
    if (got && length > kLineMax) {
        opal_log_print_format(
            OpalLogLevelWarn, kTag, "Skipping a line of %zu bytes: longer than %zu", length, kLineMax);
        opal_string_reset(reader->linebuf);
    }
    return got;
}

// Notes a card failure of the last stream operation; true once there was one.
bool note_failure(ResourceManifestReader* reader) {
    if (buffered_file_stream_get_error(reader->stream) != FSE_OK) reader->io_failed = true;
    return reader->io_failed;
}

// Start of the line that ends just before `limit` (its line feed, if any,
// at limit - 1) into *start: after the last line feed before it, or 0. False
// when the card failed while looking (the bytes before `limit` were read
// once, so a seek or a short read there is a card failure, and a line feed
// not found would be no proof that the line starts the file).
bool line_start_before(ResourceManifestReader* reader, size_t limit, size_t* start) {
    uint8_t buffer[kBackScanChunk];
    size_t end = limit - 1; // the bytes before `end` are examined
    while (end > 0) {
        const size_t chunk = end < sizeof(buffer) ? end : sizeof(buffer);
        const size_t from = end - chunk;
        if (!stream_seek(reader->stream, static_cast<int32_t>(from), StreamOffsetFromStart) ||
            stream_read(reader->stream, buffer, chunk) != chunk) {
            reader->io_failed = true;
            return false;
        }
        for (size_t i = chunk; i > 0; i--) {
            if (buffer[i - 1] == '\n') {
                *start = from + i;
                return true;
            }
        }
        end = from;
    }
    *start = 0;
    return true;
}

} // namespace

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage) {
    opal_check(storage != nullptr);
    auto* reader = static_cast<ResourceManifestReader*>(malloc(sizeof(ResourceManifestReader)));
    memset(reader, 0, sizeof(*reader));
    reader->storage = storage;
    reader->stream = buffered_file_stream_alloc(storage);
    reader->linebuf = opal_string_alloc();
    reader->entry.name = opal_string_alloc();
    return reader;
}

void resource_manifest_reader_free(ResourceManifestReader* reader) {
    opal_check(reader != nullptr);
    opal_string_free(reader->entry.name);
    opal_string_free(reader->linebuf);
    stream_free(reader->stream); // closes the manifest if it is open
    free(reader);
}

bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* filename) {
    opal_check(reader != nullptr);
    reader->walking_back = false;
    reader->io_failed = false;
    return buffered_file_stream_open(reader->stream, filename, FSAM_READ, FSOM_OPEN_EXISTING);
}

ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader) {
    opal_check(reader != nullptr);
    reader->walking_back = false;
    clear_entry(&reader->entry);
    while (read_line(reader)) {
        switch (parse_line(reader)) {
        case ResourceManifestLineEntry: return &reader->entry;
        case ResourceManifestLineStop: clear_entry(&reader->entry); return nullptr;
        case ResourceManifestLineSkip: break;
        }
    }
    note_failure(reader);
    return nullptr;
}

ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader) {
    opal_check(reader != nullptr);
    const size_t position = stream_tell(reader->stream);
    size_t limit = reader->walking_back ? reader->back_cursor : position;
    while (limit > 0) {
        size_t start = 0;
        if (!line_start_before(reader, limit, &start) ||
            !stream_seek(reader->stream, static_cast<int32_t>(start), StreamOffsetFromStart) || !read_line(reader)) {
            break;
        }
        const LineKind kind = parse_line(reader);
        if (kind == ResourceManifestLineEntry) {
            reader->walking_back = true;
            reader->back_cursor = start;
            return &reader->entry;
        }
        if (kind == ResourceManifestLineStop) {
            break;
        }
        limit = start;
    }
    clear_entry(&reader->entry);
    note_failure(reader); // before the seek back clears the stream's error
    stream_seek(reader->stream, static_cast<int32_t>(position), StreamOffsetFromStart);
    return nullptr;
}

bool resource_manifest_reader_failed(ResourceManifestReader* reader) {
    opal_check(reader != nullptr);
    return note_failure(reader);
}

bool resource_manifest_rewind(ResourceManifestReader* reader) {
    opal_check(reader != nullptr);
    reader->walking_back = false;
    return stream_seek(reader->stream, 0, StreamOffsetFromStart);
}
