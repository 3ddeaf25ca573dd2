// The resource manifest reader: the Manifest file of a resource tree read
// line by line forward, then backward, then again after a rewind.
#include "lib/toolbox/update_lib/resources/resource_manifest.h"
#include "tests/fuzz/fuzz_device.h"

namespace {
constexpr const char* kPath = "/ext/Manifest";
constexpr int kEntriesMax = 10000;
} // namespace

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage* storage, const uint8_t* data, size_t size) {
    fuzz_card_write(kPath, data, size);
    ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
    if (resource_manifest_reader_open(reader, kPath)) {
        int forward = 0;
        while (forward < kEntriesMax && resource_manifest_reader_next(reader) != nullptr) forward++;
        int backward = 0;
        while (backward < kEntriesMax && resource_manifest_reader_previous(reader) != nullptr) backward++;
        if (resource_manifest_rewind(reader)) {
            while (resource_manifest_reader_next(reader) != nullptr && --forward > -kEntriesMax) {}
        }
    }
    resource_manifest_reader_free(reader);
}
