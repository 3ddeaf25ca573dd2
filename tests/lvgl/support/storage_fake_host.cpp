// A stand-in of the storage client for the graphics library's driver tests:
// the calls the driver makes, served at once from a host folder (no storage
// thread). Records what it was asked so tests can check the modes.
#include "tests/lvgl/support/storage_fake_host.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

// One handle serves files and folders: f is set while a file is open, names and next hold a
// folder's listing and the read position in it. The storage pointer lets calls reach the root and
// the records.
struct File {
    Storage* storage;
    FILE* f = nullptr;
    bool is_dir = false;
    std::vector<std::string> names;
    size_t next = 0;
};

Storage::Storage(std::string r) : root(std::move(r)) { std::filesystem::create_directories(root); }

File* storage_file_alloc(Storage* storage) {
    File* file = new File();
    file->storage = storage;
    return file;
}

void storage_file_free(File* file) {
    if (file->f) fclose(file->f);
    delete file;
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    // Recorded before the checks below, so refused opens show up as well.
    file->storage->opens.push_back({path, access_mode, open_mode});
    std::string p = file->storage->root + path;
    // Without the existing flag nothing opens, and no branch creates or empties a file: "r+b"
    // needs the file to be there and keeps its bytes.
    if (!(open_mode & FSOM_OPEN_EXISTING) || !std::filesystem::is_regular_file(p)) return false;
    file->f = fopen(p.c_str(), access_mode == FSAM_READ ? "rb" : "r+b");
    return file->f != nullptr;
}

bool storage_file_close(File* file) {
    if (!file->f) return false;
    fclose(file->f);
    file->f = nullptr;
    return true;
}

size_t storage_file_read(File* file, void* buff, size_t size) { return fread(buff, 1, size, file->f); }

size_t storage_file_write(File* file, const void* buff, size_t size) { return fwrite(buff, 1, size, file->f); }

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    // The offset as asked for, before the clamp below.
    file->storage->seeks.push_back(offset);
    // A file opened for reading stops at its end.
    long size = long(storage_file_size(file));
    // With 100 bytes and the position at 40, a relative seek of 80 aims at 120 and lands on 100.
    // storage_file_size puts the position back, or ftell here would give the end.
    long target = from_start ? long(offset) : ftell(file->f) + long(offset);
    return fseek(file->f, std::min(target, size), SEEK_SET) == 0;
}

uint64_t storage_file_tell(File* file) { return uint64_t(ftell(file->f)); }

uint64_t storage_file_size(File* file) {
    long at = ftell(file->f);
    fseek(file->f, 0, SEEK_END);
    long size = ftell(file->f);
    fseek(file->f, at, SEEK_SET);
    return uint64_t(size);
}

bool storage_dir_open(File* file, const char* path) {
    std::string p = file->storage->root + path;
    if (!std::filesystem::is_directory(p)) return false;
    for (const auto& e : std::filesystem::directory_iterator(p)) file->names.push_back(e.path().filename().string());
    // A directory iterator has no fixed order; sorting gives the tests a stable one.
    std::sort(file->names.begin(), file->names.end());
    file->is_dir = true;
    return true;
}

bool storage_dir_close(File* file) {
    bool was = file->is_dir;
    file->is_dir = false;
    return was;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    (void)fileinfo;
    // Also recorded for the call that finds the listing used up and returns false.
    file->storage->name_lengths.push_back(name_length);
    if (file->next >= file->names.size()) return false;
    snprintf(name, name_length, "%s", file->names[file->next++].c_str());
    return true;
}
