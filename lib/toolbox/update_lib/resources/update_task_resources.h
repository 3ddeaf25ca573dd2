#pragma once
// The resource stage of an update: checks the package's resource archive
// (plain, gzip or heatshrink) as a whole, removes the files and then the
// folders that the installed resource manifest "/ext/Manifest" lists, and
// unpacks the new archive into "/ext". An archive that fails the check
// changes nothing on the card.
//
// The update task runs it on its worker thread through the record below,
// which carries what the stage needs from the task; progress goes through
// the task's one reporting entry.

#include <cstdint>

#include "applications/services/storage/storage.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "lib/toolbox/update_lib/resources/resource_archive_check.h"

// Stage numbers reported by this stage (the update task's stage values).
enum : uint8_t {
    UpdateTaskResourcesReportProgress = 0,    // progress within the current stage
    UpdateTaskResourcesReportFileCleanup = 9, // "Cleaning up files"
    UpdateTaskResourcesReportDirCleanup = 10, // "Cleaning up folders"
    UpdateTaskResourcesReportFileUnpack = 11, // "Extracting resources"
};

// The update task's side of the stage.
typedef struct {
    void* update_task; // passed back to set_progress
    void (*set_progress)(void* update_task, uint8_t stage, uint8_t progress);
    Storage* storage;
    const char* archive_path; // the manifest's resource archive path
    bool resources_selected;  // the Resources group runs in this update
    // Files the update holds open or reads later (package manifest, DFU
    // file, SiWx917 images, stage file): no archive entry may replace one.
    ResourceArchiveHeldFiles held;
} UpdateTaskResources;

// The unpack filter's context.
typedef struct {
    const UpdateTaskResources* update_task;
    TarArchive* archive;
} TarUnpackProgress;

#define UPDATE_RESOURCES_ROOT "/ext"
#define UPDATE_RESOURCES_MANIFEST "/ext/Manifest"

// The stage. True when the Resources group is not selected or the new
// archive was unpacked completely. False when the archive fails its check
// or cannot be opened (reported at "Cleaning up files" with the check's
// result as the percentage, an Error line naming the reason, nothing
// removed) or when
// unpacking fails (a card write error: the old tree is gone and the new one
// partial, its manifest first, so the next run completes it).
bool update_task_handle_resources(const UpdateTaskResources* task);

// Removes what the installed manifest lists: every file, then every folder
// from the last listed to the first. Problems with an entry are logged and
// the walk goes on; a missing manifest removes nothing. Lines whose path has
// a ".." component, or that name "/ext" itself, are skipped. False only when
// the manifest itself cannot be read to its end (a card read error): what it
// lists past that point would stay on the card, so the update must not go
// on as if the old tree were gone; nothing is removed when the first walk
// already fails.
bool update_task_cleanup_resources(const UpdateTaskResources* task);

// Unpack filter: reports the share of the archive read so far and extracts
// every entry. context is a TarUnpackProgress.
bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context);
