#pragma once
// The check of a resource archive before the old resource tree is removed:
// one read of the whole archive (plain, gzip or heatshrink) that finds every
// reason why unpacking it could fail or install a wrong tree, so that the
// card is left untouched when there is one.
//
// What it checks: every header (checksum, numeric fields, extended headers,
// sizes against the end of the archive), every name (at most 255
// characters, no ".." component, no character the card cannot store, not
// the name of a file the update holds open or reads later, nor of a folder
// above one, compared as the card compares names, without regard to case),
// the order of folders (an entry comes after the folder entry that holds
// it), hard links (their target is an earlier file), the card (no file of
// the archive where the card has a folder, nor the other way round, unless
// the installed manifest "/ext/Manifest" lists it for removal), and the resource
// manifest "Manifest" at the archive's root: each of its "F" lines names a
// file of the archive with that size and MD5, each "D" line a folder of it.
// An archive without a manifest passes; the caller warns that nothing
// checks its files.
//
// Runs on any thread that may call the storage service; it only reads.

#include <cstddef>
#include <cstdint>

#include "applications/services/storage/storage.h"
#include "lib/opal/core/opal_string.h"

// Results. The number of each is the percentage that the resource stage
// reports with its failure at "Cleaning up files", so that the code on the
// failure screen names the reason; the update's error table has a text for
// each from 2 on (1, an archive that cannot be opened, shows the stage's card
// error text).
typedef enum : uint8_t {
    ResourceArchiveCheckOk = 0,
    ResourceArchiveCheckCannotOpen = 1,             // the archive cannot be opened
    ResourceArchiveCheckUnreadable = 2,             // cut short (a size passes the end) or a read error
    ResourceArchiveCheckBadHeader = 3,              // a header's checksum or numeric field is wrong
    ResourceArchiveCheckBadExtendedHeader = 4,      // a bad pax record, an extended header with no entry after it
    ResourceArchiveCheckNameTooLong = 5,            // a name or link target over 255 characters
    ResourceArchiveCheckUnsafeName = 6,             // a ".." component in a name or link target
    ResourceArchiveCheckInvalidName = 7,            // a character the card cannot store, or an empty file name
    ResourceArchiveCheckHeldFile = 8,               // names a file the update uses, or a folder above one
    ResourceArchiveCheckFolderOrder = 9,            // an entry before the folder entry that holds it
    ResourceArchiveCheckBadLink = 10,               // a hard link whose target is not an earlier file
    ResourceArchiveCheckTooManyEntries = 11,        // more entries than the check can hold
    ResourceArchiveCheckManifestUnreadable = 12,    // a manifest line too long, or an "F" line with a bad size
    ResourceArchiveCheckManifestFileMissing = 13,   // an "F" line names no file of the archive
    ResourceArchiveCheckManifestSizeMismatch = 14,  // a file's size differs from its "F" line
    ResourceArchiveCheckManifestHashMismatch = 15,  // a file's MD5 differs from its "F" line
    ResourceArchiveCheckManifestFolderMissing = 16, // a "D" line names no folder of the archive
    ResourceArchiveCheckCardConflict = 17, // a folder where the card has a file (or the other way round) that the
                                           // installed manifest does not list, so the cleanup keeps it
} ResourceArchiveCheck;

// What the update uses besides the archive itself.
typedef struct {
    const char* const* paths; // absolute paths ("/ext/..."); null entries are ignored
    size_t count;
} ResourceArchiveHeldFiles;

// What a passing archive holds.
typedef struct {
    bool has_manifest; // "Manifest" at the root, checked
    uint32_t files;    // regular files and hard links
    uint32_t folders;
} ResourceArchiveSummary;

// Checks the archive at archive_path (detecting its form from its first
// bytes). held may be null. reason (may be null) is set to one line naming
// the problem, empty for ResourceArchiveCheckOk; summary may be null.
ResourceArchiveCheck resource_archive_check(Storage* storage, const char* archive_path,
    const ResourceArchiveHeldFiles* held, OpalString* reason, ResourceArchiveSummary* summary);
