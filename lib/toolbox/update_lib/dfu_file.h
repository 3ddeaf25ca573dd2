// DFU files in the DfuSe layout: the whole-file CRC check, the header check
// against the device's DFU parameters, and a walk over every element that
// hands each page-sized block to a callback (the same walk writes and
// compares).
//
// Layout: an 11-byte prefix, `bTargets` targets (a 274-byte target prefix and
// `dwNbElements` elements of an 8-byte header and data each), a 16-byte
// suffix whose `dwCRC` holds the DFU CRC of every byte before it. All
// multi-byte fields are little-endian. Runs on the update worker thread.
//
// Rule: a file is refused whole or written whole. Every refusal names its
// cause in one Error line, and `dfu_file_validate` finds every cause before
// the first page is touched.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "applications/services/storage/storage.h"

// Elements start on flash page boundaries and are handed out in blocks of one page.
#define DFU_FILE_PAGE_SIZE 8192u

typedef struct __attribute__((packed)) {
    char szSignature[5];   // "DfuSe"
    uint8_t bVersion;      // 1
    uint32_t DFUImageSize; // file size - 16, or the file size (writers differ on the suffix)
    uint8_t bTargets;      // targets that follow; 0 makes the file invalid
} DfuPrefix;

typedef struct __attribute__((packed)) {
    char szSignature[6]; // "Target", not checked
    uint8_t bAlternateSetting;
    uint8_t bTargetNamed;
    uint8_t _pad[3];
    char szTargetName[255];
    uint32_t dwTargetSize;
    uint32_t dwNbElements;
} TargetPrefix;

typedef struct __attribute__((packed)) {
    uint32_t dwElementAddress; // a multiple of DFU_FILE_PAGE_SIZE
    uint32_t dwElementSize;
} ImageElementHeader;

typedef struct __attribute__((packed)) {
    uint16_t bcdDevice;
    uint16_t idProduct;
    uint16_t idVendor;
    uint16_t bcdDFU; // 0x011A
    uint8_t ucDfuSignature_U;
    uint8_t ucDfuSignature_F;
    uint8_t ucDfuSignature_D;
    uint8_t bLength; // 16
    uint32_t dwCRC;
} DfuSuffix;

static_assert(sizeof(DfuPrefix) == 11 && sizeof(TargetPrefix) == 274, "DfuSe record sizes are fixed");
static_assert(sizeof(ImageElementHeader) == 8 && sizeof(DfuSuffix) == 16, "DfuSe record sizes are fixed");

// What the suffix must name for this device.
typedef struct {
    uint16_t vendor;
    uint16_t product;
    uint16_t device;
} DfuValidationParams;

// The part of the flash a file may write: [start, end).
typedef struct {
    uint32_t start;
    uint32_t end;
} DfuFlashArea;

// Why a file is refused.
typedef enum : uint8_t {
    DfuFileOk = 0,
    DfuFileErrorRead = 1,         // the card failed to read the file
    DfuFileErrorCrc = 2,          // `dwCRC` does not match the bytes before it
    DfuFileErrorSize = 3,         // shorter than a prefix and a suffix, or `DFUImageSize` fits neither form
    DfuFileErrorFormat = 4,       // not "DfuSe" version 1, or a suffix that is not 16 bytes of DFU 0x011A
    DfuFileErrorIds = 5,          // the suffix names another vendor, product or device
    DfuFileErrorTargets = 6,      // no targets, or fewer in the file than `bTargets` says
    DfuFileErrorTruncated = 7,    // an element's header or data passes the end of the image
    DfuFileErrorUnaligned = 8,    // an element does not start on a page
    DfuFileErrorOutsideFlash = 9, // an element lies outside the writable flash
} DfuFileError;

typedef enum : uint8_t {
    UpdateBlockResult_Unknown = 0,
    UpdateBlockResult_OK = 1,
    UpdateBlockResult_Skipped = 2, // not produced: an element the address check refuses fails
    UpdateBlockResult_Failed = 3,
} DfuUpdateBlockResult;

// Handles `length` bytes destined for the start of flash page `page`.
typedef bool (*DfuPageTaskCb)(uint8_t page, const uint8_t* block, uint16_t length);
typedef void (*DfuPageTaskProgressCb)(uint8_t percent, void* context);
// True when `address` may be written.
typedef bool (*DfuAddressValidationCb)(size_t address);

typedef struct {
    DfuPageTaskCb task_cb;
    DfuPageTaskProgressCb progress_cb;
    DfuAddressValidationCb address_cb; // null: every address is accepted
    void* context;                     // for progress_cb
} DfuUpdateTask;

// True when the CRC-32 over the whole open file, `dwCRC` included, gives the
// residue 0xFFFFFFFF, i.e. `dwCRC` matches the bytes before it. Progress runs
// from 0 toward 100 as the file is read. Logs nothing.
bool dfu_file_validate_crc(File* file, DfuPageTaskProgressCb progress_cb, void* context);

// The number of targets, or 0 when `dfu_file_check_headers` refuses the file.
uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* reference);

// Prefix and suffix against `reference`; the number of targets in *n_targets
// (0 on a refusal). A suffix device of 0xFFFF, or a reference device of
// 0xFFFF, matches any device (DFU's "any release"). Results:
//   DfuFileOk, DfuFileErrorRead (not open, seek or read failed),
//   DfuFileErrorSize, DfuFileErrorFormat, DfuFileErrorIds, DfuFileErrorTargets.
// A refusal logs one Error line naming the field and the values.
DfuFileError dfu_file_check_headers(File* file, const DfuValidationParams* reference, uint8_t* n_targets);

// The rule for one element whose data starts at `data_offset` in a file
// whose image ends at `image_end` (the suffix's offset): DfuFileOk,
// DfuFileErrorUnaligned, DfuFileErrorTruncated or DfuFileErrorOutsideFlash.
// An element may end exactly at the end of the area. Logs nothing.
DfuFileError dfu_file_check_element(
    const ImageElementHeader* header, uint64_t data_offset, uint64_t image_end, const DfuFlashArea* area);

// Walks the headers of `n_targets` targets without reading element data and
// applies the element rule to each: DfuFileOk, DfuFileErrorRead,
// DfuFileErrorTargets (a target prefix passes the end of the image),
// DfuFileErrorTruncated, DfuFileErrorUnaligned, DfuFileErrorOutsideFlash.
// A refusal logs one Error line naming the target, the element and the rule.
DfuFileError dfu_file_check_elements(File* file, uint8_t n_targets, const DfuFlashArea* area);

// The whole check, in order: CRC, headers, elements. *n_targets as
// `dfu_file_check_headers` gives it. Progress as `dfu_file_validate_crc`.
// A refusal logs one Error line (a CRC mismatch names the stored CRC).
DfuFileError dfu_file_validate(File* file, const DfuValidationParams* reference, const DfuFlashArea* area,
    DfuPageTaskProgressCb progress_cb, void* context, uint8_t* n_targets);

// Walks `n_targets` targets and every element in them. False when a seek or a
// header read fails, or an element fails: its address is not page-aligned,
// the address check refuses it, it is shorter in the file than it says, a
// page lies outside what the page numbers reach, or the page callback
// refuses a block. Each element failure logs one Error line.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t n_targets);

// One element, with the file positioned at its data.
DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(
    const DfuUpdateTask* task, File* file, const ImageElementHeader* header);
