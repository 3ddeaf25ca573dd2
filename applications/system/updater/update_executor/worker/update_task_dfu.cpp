// The firmware stage: the DFU file's CRC, headers and element layout, then
// every element written into internal flash page by page, then a second pass
// comparing flash with the file. Runs on the update worker; the updater
// itself runs from SRAM, so rewriting the flash does not touch it. A file
// that is refused leaves the flash untouched.

#include <string.h>

#include "applications/system/updater/update_executor/update_executor_task_i.h"
#include "applications/system/updater/update_executor/worker/update_task.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "opal_hal/opal_hal_flash.h"

namespace {

// One file walk serves both passes over the flash: update_task_write_dfu hands write_pass a page
// callback that either programs a block or compares it, and the walk, address check and progress
// callback stay the same. The CRC and header checks come before the first write, so a file that
// fails them leaves the flash untouched. The open file lives in the task, which also travels as
// the context for progress.
constexpr const char* kTag = "UpdExecTask";

// A refused file ends the check stage at a percentage of its own, so that the
// failure screen names the cause ("#[2-NN]"). A read failure keeps the
// percentage the CRC pass reached.
struct DfuRefusalCode {
    DfuFileError error;
    uint8_t percent;
};
constexpr DfuRefusalCode kDfuRefusalCodes[] = {
    {DfuFileErrorSize, 90},
    {DfuFileErrorFormat, 91},
    {DfuFileErrorIds, 92},
    {DfuFileErrorTargets, 93},
    {DfuFileErrorTruncated, 94},
    {DfuFileErrorUnaligned, 95},
    {DfuFileErrorOutsideFlash, 96},
    {DfuFileErrorCrc, 100},
};
// Read failures are shown within the read error's rows, clear of the codes.
constexpr uint8_t kReadErrorMin = 2;
constexpr uint8_t kReadErrorMax = 89;
// Room for the names of every flash error flag.
constexpr size_t kFlashFlagsText = 48;
// Page numbers are 8 bits wide: the flash beyond page 255 cannot be named.
constexpr size_t kPageNumbers = 256;

uint8_t refusal_percent(DfuFileError error, uint8_t reached) {
    for (const DfuRefusalCode& row : kDfuRefusalCodes) {
        if (row.error == error) return row.percent;
    }
    if (reached < kReadErrorMin) return kReadErrorMin;
    return (reached > kReadErrorMax) ? kReadErrorMax : reached;
}

size_t flash_page_address(uint8_t page) {
    // Pages count from the flash base: with 0x2000-byte pages, page 3 starts 0x6000 above it.
    return opal_hal_flash_get_base() + static_cast<size_t>(page) * opal_hal_flash_get_page_size();
}

bool write_pass(UpdateExecutorTask* task, DfuPageTaskCb page_cb, uint8_t n_targets) {
    const DfuUpdateTask walk = {
        .task_cb = page_cb,
        .progress_cb = update_task_file_progress,
        .address_cb = check_address_boundaries,
        .context = task,
    };
    return dfu_file_process_targets(&walk, task->file, n_targets);
}

} // namespace

const DfuValidationParams device_dfu_params = {
    .vendor = 0x0483,
    .product = 0xDF11,
    .device = 0xFFFF,
};

bool update_task_flash_program_page(uint8_t page, const uint8_t* block, uint16_t length) {
    opal_log_print_format(OpalLogLevelDebug, kTag,
        "Programming flash page %u at address 0x%08X with update block of length %u", static_cast<unsigned>(page),
        static_cast<unsigned>(flash_page_address(page)), static_cast<unsigned>(length));
    const OpalHalFlashResult result = opal_hal_flash_program_page(page, block, length);
    if (result.error == OpalHalFlashOk) return true;
    char flags[kFlashFlagsText];
    opal_hal_flash_flags_to_text(result.flags, flags, sizeof(flags));
    if (result.error == OpalHalFlashErrorErase) {
        opal_log_print_format(OpalLogLevelError, kTag, "Flash erase error on page %u at address 0x%08X: %s",
            static_cast<unsigned>(page), static_cast<unsigned>(flash_page_address(page)), flags);
    } else {
        opal_log_print_format(OpalLogLevelError, kTag, "Flash write error on page %u at address 0x%08X: %s",
            static_cast<unsigned>(page), static_cast<unsigned>(flash_page_address(page) + result.offset), flags);
    }
    return false;
}

bool update_task_compare_flash(uint8_t page, const uint8_t* block, uint16_t length) {
    const size_t address = flash_page_address(page);
    opal_log_print_format(OpalLogLevelDebug, kTag,
        "Comparing flash page %u at address 0x%08X with update block of length %u", static_cast<unsigned>(page),
        static_cast<unsigned>(address), static_cast<unsigned>(length));
    return memcmp(reinterpret_cast<const void*>(address), block, length) == 0;
}

bool check_address_boundaries(size_t address) {
    const size_t base = opal_hal_flash_get_base();
    const size_t end = reinterpret_cast<size_t>(opal_hal_flash_get_free_end_address());
    opal_log_print_format(OpalLogLevelDebug, kTag, "Checking address 0x%08X against boundaries: 0x%08X - 0x%08X",
        static_cast<unsigned>(address), static_cast<unsigned>(base), static_cast<unsigned>(end));
    return base <= address && address < end;
}

DfuFlashArea update_task_dfu_flash_area(void) {
    const size_t base = opal_hal_flash_get_base();
    const size_t free_end = reinterpret_cast<size_t>(opal_hal_flash_get_free_end_address());
    const size_t reachable_end = base + kPageNumbers * opal_hal_flash_get_page_size();
    return DfuFlashArea{
        .start = static_cast<uint32_t>(base),
        .end = static_cast<uint32_t>(free_end < reachable_end ? free_end : reachable_end),
    };
}

DfuFileError update_task_validate_dfu_file(
    File* file, DfuPageTaskProgressCb progress_cb, void* context, uint8_t* n_targets) {
    const DfuFlashArea area = update_task_dfu_flash_area();
    return dfu_file_validate(file, &device_dfu_params, &area, progress_cb, context, n_targets);
}

void update_task_file_progress(uint8_t percent, void* context) {
    update_executor_task_set_progress(
        static_cast<UpdateExecutorTask*>(context), UpdateExecutorTaskStageProgress, percent);
}

bool update_task_check_dfu(UpdateExecutorTask* task, uint8_t* n_targets) {
    opal_check(task);
    opal_check(n_targets);
    *n_targets = 0;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageValidateDFUImage, 0);
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    if (!update_executor_task_open_file(task, updater_manifest_get_path(manifest, UpdateManifestPathDfu))) {
        return false;
    }
    const DfuFileError error = update_task_validate_dfu_file(task->file, update_task_file_progress, task, n_targets);
    opal_log_print_format(OpalLogLevelInfo, kTag, "DFU targets: %u", static_cast<unsigned>(*n_targets));
    if (error != DfuFileOk) {
        update_executor_task_set_progress(
            task, UpdateExecutorTaskStageProgress, refusal_percent(error, task->state.stage_progress));
        return false;
    }
    return true;
}

bool update_task_write_dfu(UpdateExecutorTask* task) {
    opal_check(task);
    uint8_t n_targets = 0;
    if (!update_task_check_dfu(task, &n_targets)) return false;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashWrite, 0);
    if (!write_pass(task, update_task_flash_program_page, n_targets)) return false;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashValidate, 0);
    return write_pass(task, update_task_compare_flash, n_targets);
}
