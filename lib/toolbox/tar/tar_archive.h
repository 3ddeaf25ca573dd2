#pragma once
// Tar archives on the card: opens a ustar archive stored plain, in a
// heatshrink container or gzip-compressed, walks its entries, creates
// folders and writes regular files below a destination folder, and reports
// how far it has read.
//
// Rule: compressed archives are read strictly forward; rewinding restarts
// decompression. Every file access goes through the storage service, so the
// calls block the calling thread.

#include <cstdint>

#include "applications/services/storage/storage.h"
#include "lib/opal/core/opal_string.h"

typedef enum : uint8_t {
    TarOpenModeRead = 'r',           // plain tar
    TarOpenModeWrite = 'w',          // plain tar, created or truncated
    TarOpenModeReadHeatshrink = 'h', // tar in a heatshrink container ("HSDS" header)
    TarOpenModeReadGzip = 'g',       // tar in a gzip member
    TarOpenModeReadAuto = 'a',       // one of the three read forms, told by the first bytes
} TarOpenMode;

// Heatshrink container: this 7-byte header, then the compressed tar stream
// to the end of the file.
#define HEATSHRINK_STREAM_MAGIC 0x53445348u // "HSDS" as a little-endian word
typedef struct __attribute__((packed)) {
    uint32_t magic;
    uint8_t version;       // not checked
    uint8_t window_sz2;    // 4 to 15
    uint8_t lookahead_sz2; // 3 to window_sz2 - 1
} HeatshrinkStreamHeader;
static_assert(sizeof(HeatshrinkStreamHeader) == 7, "container header is 7 bytes");

// Entry filter: true extracts the entry, false skips it.
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);

// May rewrite an entry's name before it is joined to the destination.
typedef void (*TarArchiveNameConverter)(OpalString* name);

typedef struct TarArchive TarArchive;

// A closed archive with its file handle and no filter. A null storage is fatal.
TarArchive* tar_archive_alloc(Storage* storage);

// Closes the archive if it is open (the file, and any decoder), frees it.
void tar_archive_free(TarArchive* archive);

// Opens path in the given mode. False when the file cannot be opened, the
// mode is unknown, a heatshrink file lacks its "HSDS" header, zlib cannot
// start, or auto-detection cannot open the file. Opening an archive that is
// already open is fatal.
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);

// Sets the entry filter (null: extract everything).
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);

// For an archive open for reading: the archive file's position and size (in
// compressed bytes for compressed archives); either pointer may be null.
// False for an archive that is not open for reading.
bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total);

// Extracts every entry below destination, in archive order. True when the
// end block was reached without error. False, leaving what was written so
// far on the card, when a folder or file cannot be made, the archive is
// corrupt or truncated, or the archive is not open for reading. A hard link
// becomes a copy of its target when the target is on the card (an earlier
// entry wrote it). Entries of other types (symbolic links, devices, FIFOs),
// filtered entries, hard links whose target is missing and entries whose
// path or link target has a ".." component are skipped with a warning.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);

// One entry as a walk sees it. Names are relative, without "." and empty
// segments (the archive's root folder has an empty name), at most 255
// characters.
typedef enum : uint8_t {
    TarArchiveEntryFile,      // a regular file; its data can be read
    TarArchiveEntryDirectory, // a folder
    TarArchiveEntryHardLink,  // a second name of link_name
    TarArchiveEntryOther,     // symbolic link, device, FIFO or an unknown type
} TarArchiveEntryType;

typedef struct {
    TarArchiveEntryType type;
    const char* name;      // valid during the callback
    const char* link_name; // hard and symbolic links, else ""
    uint32_t size;         // bytes of data
    uint32_t offset;       // position of the entry's header in the (uncompressed) archive
} TarArchiveEntry;

// Walk callback: true goes on to the next entry, false stops the walk.
typedef bool (*TarArchiveWalkCb)(TarArchive* archive, const TarArchiveEntry* entry, void* context);

// Results of a walk: the reader's error codes are negative.
enum : int32_t {
    TarArchiveWalkDone = 0,    // the end block was reached
    TarArchiveWalkStopped = 1, // the callback returned false
};

// Rewinds and calls cb for every entry up to the end block. The callback may
// read the entry's data with tar_archive_read_data. TarArchiveWalkDone,
// TarArchiveWalkStopped, or a negative reader error (text from
// tar_archive_walk_error_text) with *stop_offset set to the position of the
// header where reading failed (stop_offset may be null).
int32_t tar_archive_walk(TarArchive* archive, TarArchiveWalkCb cb, void* context, uint32_t* stop_offset);

// Reads the next size bytes of the current entry's data during a walk;
// false when the archive cannot give them (cut short, a read error, or
// fewer bytes left in the entry).
bool tar_archive_read_data(TarArchive* archive, void* data, size_t size);

// What a negative walk result means, as a short text: "bad checksum",
// "extended header without an entry", "name too long", ...
const char* tar_archive_walk_error_text(int32_t result);

// True when no "/"-separated component of path is "..", so that a path made
// by joining a folder and an outside name stays inside that folder.
bool tar_archive_path_is_contained(const char* path);
