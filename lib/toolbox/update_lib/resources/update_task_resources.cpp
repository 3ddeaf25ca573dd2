// Resource stage of an update, run on the update worker thread.

#include "lib/toolbox/update_lib/resources/update_task_resources.h"

#include <cstring>

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/toolbox/path.h"
#include "lib/toolbox/update_lib/resources/resource_manifest.h"

namespace {

// Replaces the installed resource tree with the content of a tar archive and reports progress on
// the way. update_task_handle_resources drives it: it opens the archive, has the cleanup walk the
// old manifest, then unpacks, while the unpack callback turns the archive's read position into
// percentages. The cleanup uses one reader to count entries, remove files and remove folders, and
// these passes share its stream position, so their order matters.
constexpr const char* kTag = "UpdExecTask";

void report(const UpdateTaskResources* task, uint8_t stage, uint8_t progress) {
    if (task->set_progress != nullptr) {
        task->set_progress(task->update_task, stage, progress);
    }
}

uint8_t percent(uint64_t done, uint64_t total_plus_one) { return static_cast<uint8_t>(done * 100 / total_plus_one); }

// True when the name has more than the separators and white space that
// joining trims away, so that it names something below the folder.
bool names_an_entry(const char* name) { return name[strspn(name, "/ \t\r\n")] != '\0'; }

// Joins the manifest path to "/ext" and removes it, unless it could reach
// outside "/ext" or names "/ext" itself.
void remove_listed(const UpdateTaskResources* task, const ResourceManifestEntry* entry, bool is_folder) {
    const char* name = opal_string_get_cstr(entry->name);
    if (!tar_archive_path_is_contained(name) || !names_an_entry(name)) {
        opal_log_print_format(OpalLogLevelWarn, kTag, "Unsafe manifest path, skipping \"%s\"", name);
        return;
    }
    OpalString* path = opal_string_alloc();
    path_concat(UPDATE_RESOURCES_ROOT, name, path);
    opal_log_print_format(
        OpalLogLevelDebug, kTag, is_folder ? "Removing folder %s" : "Removing %s", opal_string_get_cstr(path));
    const FS_Error err = storage_common_remove(task->storage, opal_string_get_cstr(path));
    if (err != FSE_OK && err != FSE_NOT_EXIST) {
        opal_log_print_format(OpalLogLevelError, kTag, "%s remove failed, cause %s", opal_string_get_cstr(path),
            storage_error_get_desc(err));
    }
    opal_string_free(path);
}

// The whole archive is read once before anything is removed. The stage
// reports itself first, so that every failure of the check, an archive that
// cannot be opened included (the manifest stage saw it, so the card failed
// since), is reported at the first resources stage with the check's result
// as its percentage: the code names the reason.
bool check_archive(const UpdateTaskResources* task) {
    OpalString* reason = opal_string_alloc();
    ResourceArchiveSummary summary = {};
    report(task, UpdateTaskResourcesReportFileCleanup, 0);
    const ResourceArchiveCheck result =
        resource_archive_check(task->storage, task->archive_path, &task->held, reason, &summary);
    if (result != ResourceArchiveCheckOk) {
        opal_log_print_format(OpalLogLevelError, kTag, "Resource archive %s refused: %s", task->archive_path,
            opal_string_get_cstr(reason));
        report(task, UpdateTaskResourcesReportProgress, static_cast<uint8_t>(result));
    } else if (!summary.has_manifest) {
        opal_log_print_format(OpalLogLevelWarn, kTag, "Resource archive %s has no Manifest: nothing checks its files",
            task->archive_path);
    }
    opal_string_free(reason);
    return result == ResourceArchiveCheckOk;
}

} // namespace

namespace {

bool manifest_read_failed(ResourceManifestReader* reader) {
    if (!resource_manifest_reader_failed(reader)) return false;
    opal_log_print_format(OpalLogLevelError, kTag, "Cannot read the installed manifest %s", UPDATE_RESOURCES_MANIFEST);
    resource_manifest_reader_free(reader);
    return true;
}

} // namespace

bool update_task_cleanup_resources(const UpdateTaskResources* task) {
    opal_check(task != nullptr);
    opal_log_print_format(OpalLogLevelDebug, kTag, "Cleaning up old manifest");
    ResourceManifestReader* reader = resource_manifest_reader_alloc(task->storage);
    if (!resource_manifest_reader_open(reader, UPDATE_RESOURCES_MANIFEST)) {
        opal_log_print_format(OpalLogLevelWarn, kTag, "No existing manifest");
        resource_manifest_reader_free(reader);
        return true;
    }
    // Counts start at 1: the entries plus one.
    uint32_t files = 1;
    uint32_t folders = 1;
    for (ResourceManifestEntry* e; (e = resource_manifest_reader_next(reader)) != nullptr;) {
        files += e->type == ResourceManifestEntryTypeFile;
        folders += e->type == ResourceManifestEntryTypeDirectory;
    }
    if (manifest_read_failed(reader)) return false;
    resource_manifest_rewind(reader);

    report(task, UpdateTaskResourcesReportFileCleanup, 0);
    uint32_t i = 0;
    for (ResourceManifestEntry* e; (e = resource_manifest_reader_next(reader)) != nullptr;) {
        if (e->type == ResourceManifestEntryTypeFile) {
            report(task, UpdateTaskResourcesReportProgress, percent(i++, files));
            remove_listed(task, e, false);
        }
    }
    if (manifest_read_failed(reader)) return false;

    // Backward, so that children listed after their parents go first.
    report(task, UpdateTaskResourcesReportDirCleanup, 0);
    i = 0;
    for (ResourceManifestEntry* e; (e = resource_manifest_reader_previous(reader)) != nullptr;) {
        if (e->type == ResourceManifestEntryTypeDirectory) {
            report(task, UpdateTaskResourcesReportProgress, percent(i++, folders));
            remove_listed(task, e, true);
        }
    }
    if (manifest_read_failed(reader)) return false;
    resource_manifest_reader_free(reader);
    return true;
}

bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context) {
    (void)name;
    (void)is_directory;
    auto* progress = static_cast<TarUnpackProgress*>(context);
    int32_t processed = 0;
    int32_t total = 0;
    if (tar_archive_get_read_progress(progress->archive, &processed, &total) && processed >= 0 && total >= 0) {
        report(progress->update_task, UpdateTaskResourcesReportProgress,
            percent(static_cast<uint64_t>(processed), static_cast<uint64_t>(total) + 1));
    }
    return true;
}

bool update_task_handle_resources(const UpdateTaskResources* task) {
    opal_check(task != nullptr);
    TarArchive* archive = tar_archive_alloc(task->storage);
    bool ok = true;
    if (task->resources_selected) {
        ok = check_archive(task);
        // The form (plain, gzip, heatshrink) is told by the archive's content.
        ok = ok && tar_archive_open(archive, task->archive_path, TarOpenModeReadAuto);
        ok = ok && update_task_cleanup_resources(task);
        if (ok) {
            report(task, UpdateTaskResourcesReportFileUnpack, 0);
            TarUnpackProgress progress = {task, archive};
            tar_archive_set_file_callback(archive, update_task_resource_unpack_cb, &progress);
            ok = tar_archive_unpack_to(archive, UPDATE_RESOURCES_ROOT, nullptr);
        }
    }
    tar_archive_free(archive);
    return ok;
}
