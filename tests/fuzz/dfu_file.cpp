// The DfuSe walk: prefix, targets, elements and suffix of a firmware file on
// the card, checked as the updater checks it (with and without the CRC, so
// that the walk behind the CRC is reached), then every element's pages
// handed to a page task that keeps nothing.
#include "applications/services/storage/storage.h"
#include "lib/toolbox/update_lib/dfu_file.h"
#include "tests/fuzz/fuzz_device.h"

namespace {

constexpr const char* kPath = "/ext/firmware.dfu";
// The device's own figures: ST's ids, any release, 2 MB of pages.
constexpr DfuValidationParams kReference = {0x0483, 0xDF11, 0xFFFF};
constexpr DfuFlashArea kArea = {0x08000000, 0x08200000};

bool page_task(uint8_t, const uint8_t* block, uint16_t length) {
    // Every byte handed over must be readable.
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + block[i]);
    return true;
}

bool address_check(size_t address) { return address >= kArea.start && address < kArea.end; }

void progress(uint8_t percent, void*) {
    if (percent > 100) __builtin_trap();
}

} // namespace

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage* storage, const uint8_t* data, size_t size) {
    fuzz_card_write(kPath, data, size);
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, kPath, FSAM_READ, FSOM_OPEN_EXISTING)) {
        uint8_t n_targets = 0;
        (void)dfu_file_validate(file, &kReference, &kArea, progress, nullptr, &n_targets);
        if (dfu_file_check_headers(file, &kReference, &n_targets) == DfuFileOk &&
            dfu_file_check_elements(file, n_targets, &kArea) == DfuFileOk) {
            const DfuUpdateTask task = {page_task, progress, address_check, nullptr};
            (void)dfu_file_process_targets(&task, file, n_targets);
        }
        storage_file_close(file);
    }
    storage_file_free(file);
}
