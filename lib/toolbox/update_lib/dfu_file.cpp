// DfuSe file reader: CRC and header checks, and the element walk that feeds
// one flash page at a time to a callback.

#include "lib/toolbox/update_lib/dfu_file.h"

#include <stdlib.h>
#include <string.h>

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/toolbox/crc32_calc.h"
#include "opal_hal/opal_hal_flash.h"

namespace {

constexpr const char* kTag = "DfuFile";
constexpr uint8_t kDfuVersion = 1;
constexpr uint16_t kDfuSpecVersion = 0x011A;
// CRC-32 of a block followed by its own inverted CRC: the register without
// the final inversion, as the DFU suffix stores it.
constexpr uint32_t kCrcResidue = 0xFFFFFFFFu;
// Page callbacks take an 8-bit page number; a page beyond it must not wrap
// onto the first pages.
constexpr int16_t kLastReachablePage = UINT8_MAX;

void report(const DfuUpdateTask* task, uint8_t percent) {
    if (task->progress_cb != nullptr) task->progress_cb(percent, task->context);
}

bool read_exact(File* file, void* buffer, size_t size) { return storage_file_read(file, buffer, size) == size; }

// The address callback sees the first and the last byte of the element, so an
// element that ends exactly at the end of the writable area is accepted.
bool element_is_accepted(const DfuUpdateTask* task, const ImageElementHeader* header) {
    if (task->address_cb == nullptr) return true;
    const uint64_t start = header->dwElementAddress;
    const uint64_t last = (header->dwElementSize == 0) ? start : start + header->dwElementSize - 1;
    if (last > SIZE_MAX) return false;
    return task->address_cb(static_cast<size_t>(start)) && task->address_cb(static_cast<size_t>(last));
}

// The page of `address`, or -1 when it has none the callbacks can name.
int16_t element_page(uint64_t address) {
    if (address > UINT32_MAX) return -1;
    const int16_t page = opal_hal_flash_get_page_number(static_cast<size_t>(address));
    return (page > kLastReachablePage) ? -1 : page;
}

} // namespace

bool dfu_file_validate_crc(File* file, DfuPageTaskProgressCb progress_cb, void* context) {
    opal_check(file);
    return crc32_calc_file(file, progress_cb, context) == kCrcResidue;
}

uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* reference) {
    opal_check(reference);
    opal_check(file);
    if (!storage_file_is_open(file)) return 0;
    const uint64_t size = storage_file_size(file);
    if (size < sizeof(DfuPrefix) + sizeof(DfuSuffix)) return 0;
    if (!storage_file_seek(file, 0, true)) return 0;

    DfuPrefix prefix;
    if (!read_exact(file, &prefix, sizeof(prefix))) return 0;
    if (memcmp(prefix.szSignature, "DfuSe", sizeof(prefix.szSignature)) != 0 || prefix.bVersion != kDfuVersion ||
        prefix.DFUImageSize != size - sizeof(DfuSuffix)) {
        return 0;
    }

    DfuSuffix suffix;
    if (!storage_file_seek(file, static_cast<uint32_t>(size - sizeof(DfuSuffix)), true)) return 0;
    if (!read_exact(file, &suffix, sizeof(suffix))) return 0;
    if (suffix.bLength != sizeof(DfuSuffix) || suffix.bcdDFU != kDfuSpecVersion ||
        suffix.idVendor != reference->vendor || suffix.idProduct != reference->product ||
        suffix.bcdDevice != reference->device) {
        return 0;
    }
    return prefix.bTargets;
}

DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(
    const DfuUpdateTask* task, File* file, const ImageElementHeader* header) {
    opal_check(task);
    opal_check(task->task_cb);
    opal_check(file);
    opal_check(header);
    const uint32_t address = header->dwElementAddress;
    const uint32_t size = header->dwElementSize;
    report(task, 0);
    if (address % DFU_FILE_PAGE_SIZE != 0) return UpdateBlockResult_Failed;

    if (!element_is_accepted(task, header)) {
        const bool skipped = storage_file_seek(file, size, false);
        report(task, 100);
        opal_log_print_format(OpalLogLevelWarn, kTag,
            "Update task address callback failed for element at 0x%08lX, size %lu, skipping",
            static_cast<unsigned long>(address), static_cast<unsigned long>(size));
        return skipped ? UpdateBlockResult_Skipped : UpdateBlockResult_Failed;
    }

    uint8_t* block = static_cast<uint8_t*>(malloc(DFU_FILE_PAGE_SIZE));
    opal_log_print_format(OpalLogLevelDebug, kTag, "Processing update element at 0x%08lX, size %lu",
        static_cast<unsigned long>(address), static_cast<unsigned long>(size));
    uint32_t done = 0;
    while (done < size) {
        const uint32_t want = (size - done < DFU_FILE_PAGE_SIZE) ? size - done : DFU_FILE_PAGE_SIZE;
        const size_t got = storage_file_read(file, block, want);
        if (got == 0) break;
        const int16_t page = element_page(static_cast<uint64_t>(address) + done);
        if (page < 0) break;
        if (!task->task_cb(static_cast<uint8_t>(page), block, static_cast<uint16_t>(got))) break;
        done += static_cast<uint32_t>(got);
        report(task, static_cast<uint8_t>(static_cast<uint64_t>(done) * 100 / size));
    }
    free(block);
    return (done == size) ? UpdateBlockResult_OK : UpdateBlockResult_Failed;
}

bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t n_targets) {
    opal_check(task);
    opal_check(file);
    if (!storage_file_seek(file, sizeof(DfuPrefix), true)) return false;
    for (uint8_t t = 0; t < n_targets; t++) {
        TargetPrefix target;
        if (!read_exact(file, &target, sizeof(target))) return false;
        for (uint32_t e = 0; e < target.dwNbElements; e++) {
            ImageElementHeader header;
            if (!read_exact(file, &header, sizeof(header))) return false;
            if (dfu_file_perform_task_for_update_pages(task, file, &header) == UpdateBlockResult_Failed) {
                return false;
            }
        }
    }
    return true;
}
