// The tar reader and unpacker: an archive on the card in every form the
// reader takes (plain, gzip, heatshrink container, told by its first
// bytes), walked with every entry's data read, then unpacked into a folder
// of the card, which is emptied again for the next input.
#include <filesystem>
#include <vector>

#include "lib/toolbox/tar/tar_archive.h"
#include "tests/fuzz/fuzz_device.h"

namespace {

constexpr const char* kPath = "/ext/archive.tar";

bool read_entry(TarArchive* archive, const TarArchiveEntry* entry, void* context) {
    auto* buffer = static_cast<std::vector<uint8_t>*>(context);
    if (entry->name == nullptr || entry->link_name == nullptr) __builtin_trap();
    if (entry->type != TarArchiveEntryFile) return true;
    uint32_t left = entry->size;
    while (left > 0) {
        const size_t n = left < buffer->size() ? left : buffer->size();
        if (!tar_archive_read_data(archive, buffer->data(), n)) return true;
        left -= static_cast<uint32_t>(n);
    }
    return true;
}

} // namespace

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage* storage, const uint8_t* data, size_t size) {
    fuzz_card_write(kPath, data, size);
    std::vector<uint8_t> buffer(700);

    TarArchive* archive = tar_archive_alloc(storage);
    if (tar_archive_open(archive, kPath, TarOpenModeReadAuto)) {
        uint32_t stop_offset = 0;
        const int32_t result = tar_archive_walk(archive, read_entry, &buffer, &stop_offset);
        if (result < 0) (void)tar_archive_walk_error_text(result);
        int32_t processed = 0;
        int32_t total = 0;
        (void)tar_archive_get_read_progress(archive, &processed, &total);
    }
    tar_archive_free(archive);

    archive = tar_archive_alloc(storage);
    if (tar_archive_open(archive, kPath, TarOpenModeReadAuto)) {
        (void)tar_archive_unpack_to(archive, "/ext/out", nullptr);
    }
    tar_archive_free(archive);

    std::error_code error;
    std::filesystem::remove_all(fuzz_card_ext_folder() + "/out", error);
}
