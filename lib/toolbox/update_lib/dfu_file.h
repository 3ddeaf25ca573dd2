// DFU files in the DfuSe layout: the whole-file CRC check, the header check
// against the device's DFU parameters, and a walk over every element that
// hands each page-sized block to a callback (the same walk writes and
// compares).
//
// Layout: an 11-byte prefix, `bTargets` targets (a 274-byte target prefix and
// `dwNbElements` elements of an 8-byte header and data each), a 16-byte
// suffix whose `dwCRC` holds the DFU CRC of every byte before it. All
// multi-byte fields are little-endian. Runs on the update worker thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "applications/services/storage/storage.h"

// Elements start on flash page boundaries and are handed out in blocks of one page.
#define DFU_FILE_PAGE_SIZE 8192u

typedef struct __attribute__((packed)) {
    char szSignature[5];   // "DfuSe"
    uint8_t bVersion;      // 1
    uint32_t DFUImageSize; // file size - 16 (the file without its suffix)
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

typedef enum : uint8_t {
    UpdateBlockResult_Unknown = 0,
    UpdateBlockResult_OK = 1,
    UpdateBlockResult_Skipped = 2, // the address check refused the element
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
// from 0 toward 100 as the file is read.
bool dfu_file_validate_crc(File* file, DfuPageTaskProgressCb progress_cb, void* context);

// The number of targets, or 0 when the file is not open, shorter than a
// prefix and a suffix, a read or seek fails, the prefix is not "DfuSe"
// version 1 with the right image size, or the suffix is not 16 bytes long,
// DFU 0x011A, or names another vendor, product or device than `reference`.
uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* reference);

// Walks `n_targets` targets and every element in them. False when a seek or a
// header read fails, or an element fails: its address is not page-aligned, it
// is shorter in the file than it says, a page lies outside what the page
// numbers reach, or the page callback refuses a block. Elements the address
// check refuses are skipped with a warning.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t n_targets);

// One element, with the file positioned at its data.
DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(
    const DfuUpdateTask* task, File* file, const ImageElementHeader* header);
