// DfuSe file reader: CRC and header checks, the element layout check, and the
// element walk that feeds one flash page at a time to a callback.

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
// A suffix id of all ones stands for "any" in DFU files.
constexpr uint16_t kDfuAnyId = 0xFFFF;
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

bool device_matches(uint16_t in_file, uint16_t wanted) {
    return in_file == wanted || in_file == kDfuAnyId || wanted == kDfuAnyId;
}

void log_element_refusal(DfuFileError error, uint8_t target, uint32_t element, const ImageElementHeader* header,
    uint64_t data_offset, uint64_t image_end, const DfuFlashArea* area) {
    const unsigned long address = header->dwElementAddress;
    const unsigned long size = header->dwElementSize;
    switch (error) {
    case DfuFileErrorUnaligned:
        opal_log_print_format(OpalLogLevelError, kTag,
            "DFU target %u element %lu at 0x%08lX does not start on a %u-byte page", static_cast<unsigned>(target),
            static_cast<unsigned long>(element), address, static_cast<unsigned>(DFU_FILE_PAGE_SIZE));
        break;
    case DfuFileErrorTruncated:
        opal_log_print_format(OpalLogLevelError, kTag,
            "DFU target %u element %lu at 0x%08lX, size %lu, passes the end of the file (%lu bytes left)",
            static_cast<unsigned>(target), static_cast<unsigned long>(element), address, size,
            static_cast<unsigned long>(image_end - data_offset));
        break;
    default:
        opal_log_print_format(OpalLogLevelError, kTag,
            "DFU target %u element %lu at 0x%08lX, size %lu, lies outside the writable flash 0x%08lX - 0x%08lX",
            static_cast<unsigned>(target), static_cast<unsigned long>(element), address, size,
            static_cast<unsigned long>(area->start), static_cast<unsigned long>(area->end));
        break;
    }
}

} // namespace

bool dfu_file_validate_crc(File* file, DfuPageTaskProgressCb progress_cb, void* context) {
    opal_check(file);
    return crc32_calc_file(file, progress_cb, context) == kCrcResidue;
}

DfuFileError dfu_file_check_headers(File* file, const DfuValidationParams* reference, uint8_t* n_targets) {
    opal_check(reference);
    opal_check(file);
    opal_check(n_targets);
    *n_targets = 0;
    if (!storage_file_is_open(file)) {
        opal_log_print_format(OpalLogLevelError, kTag, "DFU file is not open");
        return DfuFileErrorRead;
    }
    const uint64_t size = storage_file_size(file);
    if (size < sizeof(DfuPrefix) + sizeof(DfuSuffix) || size > UINT32_MAX) {
        opal_log_print_format(
            OpalLogLevelError, kTag, "DFU file size %lu is not that of a DfuSe file", static_cast<unsigned long>(size));
        return DfuFileErrorSize;
    }
    DfuPrefix prefix;
    DfuSuffix suffix;
    if (!storage_file_seek(file, 0, true) || !read_exact(file, &prefix, sizeof(prefix)) ||
        !storage_file_seek(file, static_cast<uint32_t>(size - sizeof(DfuSuffix)), true) ||
        !read_exact(file, &suffix, sizeof(suffix))) {
        opal_log_print_format(OpalLogLevelError, kTag, "DFU file headers cannot be read");
        return DfuFileErrorRead;
    }
    if (memcmp(prefix.szSignature, "DfuSe", sizeof(prefix.szSignature)) != 0 || prefix.bVersion != kDfuVersion) {
        opal_log_print_format(OpalLogLevelError, kTag,
            "DFU prefix signature \"%.5s\" version %u, expected \"DfuSe\" version %u", prefix.szSignature,
            static_cast<unsigned>(prefix.bVersion), static_cast<unsigned>(kDfuVersion));
        return DfuFileErrorFormat;
    }
    // The DfuSe document and fwupd count the image without the suffix;
    // dfu-util's dfuse-pack counts the suffix too.
    if (prefix.DFUImageSize != size - sizeof(DfuSuffix) && prefix.DFUImageSize != size) {
        opal_log_print_format(OpalLogLevelError, kTag,
            "DFU image size %lu, expected %lu (without the suffix) or %lu (with it)",
            static_cast<unsigned long>(prefix.DFUImageSize), static_cast<unsigned long>(size - sizeof(DfuSuffix)),
            static_cast<unsigned long>(size));
        return DfuFileErrorSize;
    }
    if (suffix.bLength != sizeof(DfuSuffix) || suffix.bcdDFU != kDfuSpecVersion) {
        opal_log_print_format(OpalLogLevelError, kTag,
            "DFU suffix length %u, DFU version 0x%04X, expected %u and 0x%04X", static_cast<unsigned>(suffix.bLength),
            static_cast<unsigned>(suffix.bcdDFU), static_cast<unsigned>(sizeof(DfuSuffix)),
            static_cast<unsigned>(kDfuSpecVersion));
        return DfuFileErrorFormat;
    }
    if (suffix.idVendor != reference->vendor || suffix.idProduct != reference->product ||
        !device_matches(suffix.bcdDevice, reference->device)) {
        opal_log_print_format(OpalLogLevelError, kTag, "DFU ids %04X:%04X device %04X, expected %04X:%04X device %04X",
            static_cast<unsigned>(suffix.idVendor), static_cast<unsigned>(suffix.idProduct),
            static_cast<unsigned>(suffix.bcdDevice), static_cast<unsigned>(reference->vendor),
            static_cast<unsigned>(reference->product), static_cast<unsigned>(reference->device));
        return DfuFileErrorIds;
    }
    if (prefix.bTargets == 0) {
        opal_log_print_format(OpalLogLevelError, kTag, "DFU file holds no targets");
        return DfuFileErrorTargets;
    }
    *n_targets = prefix.bTargets;
    return DfuFileOk;
}

uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* reference) {
    uint8_t n_targets = 0;
    return (dfu_file_check_headers(file, reference, &n_targets) == DfuFileOk) ? n_targets : 0;
}

DfuFileError dfu_file_check_element(
    const ImageElementHeader* header, uint64_t data_offset, uint64_t image_end, const DfuFlashArea* area) {
    opal_check(header);
    opal_check(area);
    const uint64_t start = header->dwElementAddress;
    const uint64_t end = start + header->dwElementSize;
    if (start % DFU_FILE_PAGE_SIZE != 0) return DfuFileErrorUnaligned;
    if (data_offset > image_end || header->dwElementSize > image_end - data_offset) return DfuFileErrorTruncated;
    if (start < area->start || start >= area->end || end > area->end) return DfuFileErrorOutsideFlash;
    return DfuFileOk;
}

DfuFileError dfu_file_check_elements(File* file, uint8_t n_targets, const DfuFlashArea* area) {
    opal_check(file);
    opal_check(area);
    const uint64_t image_end = storage_file_size(file) - sizeof(DfuSuffix);
    uint64_t offset = sizeof(DfuPrefix);
    for (uint8_t t = 0; t < n_targets; t++) {
        TargetPrefix target;
        if (offset + sizeof(target) > image_end) {
            opal_log_print_format(OpalLogLevelError, kTag, "DFU file declares %u targets, target %u passes the end",
                static_cast<unsigned>(n_targets), static_cast<unsigned>(t));
            return DfuFileErrorTargets;
        }
        if (!storage_file_seek(file, static_cast<uint32_t>(offset), true) ||
            !read_exact(file, &target, sizeof(target))) {
            opal_log_print_format(OpalLogLevelError, kTag, "DFU target %u cannot be read", static_cast<unsigned>(t));
            return DfuFileErrorRead;
        }
        offset += sizeof(target);
        for (uint32_t e = 0; e < target.dwNbElements; e++) {
            ImageElementHeader header;
            if (offset + sizeof(header) > image_end) {
                opal_log_print_format(OpalLogLevelError, kTag,
                    "DFU target %u declares %lu elements, element %lu passes the end of the file",
                    static_cast<unsigned>(t), static_cast<unsigned long>(target.dwNbElements),
                    static_cast<unsigned long>(e));
                return DfuFileErrorTruncated;
            }
            if (!storage_file_seek(file, static_cast<uint32_t>(offset), true) ||
                !read_exact(file, &header, sizeof(header))) {
                opal_log_print_format(OpalLogLevelError, kTag, "DFU target %u element %lu cannot be read",
                    static_cast<unsigned>(t), static_cast<unsigned long>(e));
                return DfuFileErrorRead;
            }
            offset += sizeof(header);
            const DfuFileError error = dfu_file_check_element(&header, offset, image_end, area);
            if (error != DfuFileOk) {
                log_element_refusal(error, t, e, &header, offset, image_end, area);
                return error;
            }
            offset += header.dwElementSize;
        }
    }
    return DfuFileOk;
}

DfuFileError dfu_file_validate(File* file, const DfuValidationParams* reference, const DfuFlashArea* area,
    DfuPageTaskProgressCb progress_cb, void* context, uint8_t* n_targets) {
    opal_check(file);
    opal_check(n_targets);
    *n_targets = 0;
    if (!storage_file_is_open(file)) {
        opal_log_print_format(OpalLogLevelError, kTag, "DFU file is not open");
        return DfuFileErrorRead;
    }
    const bool crc_ok = dfu_file_validate_crc(file, progress_cb, context);
    if (storage_file_get_error(file) != FSE_OK) {
        opal_log_print_format(OpalLogLevelError, kTag, "DFU file read failed at byte %lu: %s",
            static_cast<unsigned long>(storage_file_tell(file)), storage_error_get_desc(storage_file_get_error(file)));
        return DfuFileErrorRead;
    }
    if (!crc_ok) {
        const uint64_t size = storage_file_size(file);
        uint32_t stored = 0;
        const bool have_stored = size >= sizeof(stored) &&
                                 storage_file_seek(file, static_cast<uint32_t>(size - sizeof(stored)), true) &&
                                 read_exact(file, &stored, sizeof(stored));
        if (have_stored) {
            opal_log_print_format(OpalLogLevelError, kTag,
                "DFU file CRC mismatch: the stored CRC %08lX does not match the file's %lu bytes",
                static_cast<unsigned long>(stored), static_cast<unsigned long>(size - sizeof(stored)));
        } else {
            opal_log_print_format(OpalLogLevelError, kTag, "DFU file CRC mismatch: the file is %lu bytes long",
                static_cast<unsigned long>(size));
        }
        return DfuFileErrorCrc;
    }
    const DfuFileError headers = dfu_file_check_headers(file, reference, n_targets);
    if (headers != DfuFileOk) return headers;
    return dfu_file_check_elements(file, *n_targets, area);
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
    if (address % DFU_FILE_PAGE_SIZE != 0) {
        opal_log_print_format(OpalLogLevelError, kTag, "DFU element at 0x%08lX does not start on a %u-byte page",
            static_cast<unsigned long>(address), static_cast<unsigned>(DFU_FILE_PAGE_SIZE));
        return UpdateBlockResult_Failed;
    }
    // An element outside the flash is a damaged or foreign file: writing the
    // rest of it would leave a firmware with a part missing.
    if (!element_is_accepted(task, header)) {
        opal_log_print_format(OpalLogLevelError, kTag,
            "DFU element at 0x%08lX, size %lu, lies outside the writable flash", static_cast<unsigned long>(address),
            static_cast<unsigned long>(size));
        return UpdateBlockResult_Failed;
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
    if (done != size) {
        opal_log_print_format(OpalLogLevelError, kTag, "DFU element at 0x%08lX stopped after %lu of %lu bytes",
            static_cast<unsigned long>(address), static_cast<unsigned long>(done), static_cast<unsigned long>(size));
        return UpdateBlockResult_Failed;
    }
    return UpdateBlockResult_OK;
}

bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t n_targets) {
    opal_check(task);
    opal_check(file);
    if (!storage_file_seek(file, sizeof(DfuPrefix), true)) return false;
    for (uint8_t t = 0; t < n_targets; t++) {
        TargetPrefix target;
        if (!read_exact(file, &target, sizeof(target))) {
            opal_log_print_format(OpalLogLevelError, kTag, "DFU target %u cannot be read", static_cast<unsigned>(t));
            return false;
        }
        for (uint32_t e = 0; e < target.dwNbElements; e++) {
            ImageElementHeader header;
            if (!read_exact(file, &header, sizeof(header))) {
                opal_log_print_format(OpalLogLevelError, kTag, "DFU target %u element %lu cannot be read",
                    static_cast<unsigned>(t), static_cast<unsigned long>(e));
                return false;
            }
            if (dfu_file_perform_task_for_update_pages(task, file, &header) == UpdateBlockResult_Failed) {
                return false;
            }
        }
    }
    return true;
}
