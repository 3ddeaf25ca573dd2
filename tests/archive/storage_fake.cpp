/*
 * Implements the storage API on a folder of the host, so code written for the card can run without
 * the storage service. host_path turns each volume path into a path below the root, and the work
 * is then done with C streams, directory streams or std::filesystem. All handles of one Storage
 * share its count of open handles, its list of opens and its total of bytes written, which tests
 * use to look for leaks and to imitate a full card. A File points back to its Storage, so every
 * File must be freed before the Storage is destroyed.
 */
#include "storage_fake.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "lib/opal/core/kernel.h"

namespace fs = std::filesystem;

struct Storage {
    fs::path root;
    // Compared with the total of all writes through this Storage, not with the size of one file.
    // The default is too large to be reached, so it means no limit.
    uint64_t write_limit = UINT64_MAX;
    uint64_t written = 0;
    std::vector<FakeOpen> opens;
    int open_handles = 0;
};

// Serves for files and folders alike. At most one of file and dir is set, because both open
// functions close the handle first. After a failed open is_open is true with both of them null, so
// the functions that need a stream test the pointer and not the flag.
struct File {
    Storage* storage;
    FILE* file = nullptr;
    DIR* dir = nullptr;
    fs::path dir_path;
    bool is_open = false;
    bool is_dir = false;
    bool writable = false;
    FS_Error error = FSE_OK;
};

namespace {

// "/ext/a/b" -> <root>/ext/a/b; false for other volumes and "."/".." segments.
bool host_path(Storage* s, const char* path, fs::path* out) {
    std::string p = path;
    // The slash in the second test keeps out names that merely begin with the same letters, such
    // as "/extra".
    if (p != "/ext" && p.rfind("/ext/", 0) != 0) {
        return false;
    }
    // Starts behind the leading slash and checks whole segments: "/ext/a/../b" is refused at "..",
    // while a name such as "a..b" passes. Doubled or trailing slashes give empty segments, which
    // are let through.
    size_t start = 1;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        const std::string seg = p.substr(start, end - start);
        if (seg == "." || seg == "..") return false;
        start = end + 1;
    }
    *out = s->root / p.substr(1);
    return true;
}

// May be called more than once: the count falls only while is_open is set, so a close followed by
// a free takes off one and not two. It leaves error alone, for the caller to set.
void close_handle(File* f) {
    if (f->file != nullptr) fclose(f->file);
    if (f->dir != nullptr) closedir(f->dir);
    if (f->is_open) f->storage->open_handles--;
    f->file = nullptr;
    f->dir = nullptr;
    f->is_open = false;
    f->is_dir = false;
}

// Indexed by the value of FS_Error, so the texts must stay in the order of that enum.
const char* kErrorTexts[] = {"OK", "filesystem not ready", "file/dir already exist", "file/dir not exist",
    "invalid parameter", "access denied", "invalid name/path", "internal error", "function not implemented",
    "file is already open"};

} // namespace

Storage* storage_fake_create(const fs::path& root) {
    // The volume's own folder must exist from the start, since opening a file requires its parent
    // folder.
    fs::create_directories(root / "ext");
    auto* s = new Storage;
    s->root = root;
    return s;
}
void storage_fake_destroy(Storage* storage) { delete storage; }
// Bytes already written count: with 60 written, a limit of 100 leaves room for 40.
void storage_fake_limit_writes(Storage* storage, uint64_t bytes) { storage->write_limit = bytes; }
// The list belongs to the Storage, so the reference is good only until storage_fake_destroy.
const std::vector<FakeOpen>& storage_fake_opens(Storage* storage) { return storage->opens; }
int storage_fake_open_handles(Storage* storage) { return storage->open_handles; }

const char* filesystem_api_error_get_desc(FS_Error error_id) {
    return error_id < std::size(kErrorTexts) ? kErrorTexts[error_id] : "unknown error";
}
const char* storage_error_get_desc(FS_Error error_id) { return filesystem_api_error_get_desc(error_id); }
bool file_info_is_dir(const FileInfo* file_info) { return (file_info->flags & FSF_DIRECTORY) != 0; }

File* storage_file_alloc(Storage* storage) {
    auto* file = new File;
    file->storage = storage;
    return file;
}
void storage_file_free(File* file) {
    // A handle freed while still open is closed here, which keeps the count of open handles right.
    close_handle(file);
    delete file;
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    // An open handle may be opened again: the old stream is released first and the count does not
    // grow twice.
    close_handle(file);
    file->is_open = true; // a failed open still counts as open, as with the service
    file->storage->open_handles++;
    fs::path p;
    bool ok = false;
    if (!host_path(file->storage, path, &p)) {
        file->error = FSE_INVALID_NAME;
    } else if (!fs::is_directory(p.parent_path()) || fs::is_directory(p)) {
        // A path that is itself a folder is denied; otherwise the parent folder is missing, and
        // nothing is created for it.
        file->error = fs::is_directory(p) ? FSE_DENIED : FSE_NOT_EXIST;
    } else {
        const bool exists = fs::exists(p);
        const bool write = (access_mode & FSAM_WRITE) != 0;
        if ((open_mode & FSOM_CREATE_NEW) && exists) {
            file->error = FSE_EXIST;
        } else if (open_mode == FSOM_OPEN_EXISTING && !exists) {
            file->error = FSE_NOT_EXIST;
        } else {
            // An existing file keeps its content ("rb" or "r+b") unless the mode asks for a fresh
            // one; "w+b" creates or empties. So opening an existing file for writing without
            // FSOM_CREATE_ALWAYS leaves its old bytes in place.
            const char* how = (open_mode & FSOM_CREATE_ALWAYS) || ((open_mode & FSOM_CREATE_NEW) && write) ? "w+b"
                              : exists ? (write ? "r+b" : "rb")
                                       : "w+b";
            file->file = fopen(p.c_str(), how);
            // Kept apart from the stream's mode: a file just created through "w+b" with read
            // access only would accept writes from stdio, and storage_file_write refuses them by
            // this flag.
            file->writable = write;
            ok = file->file != nullptr;
            file->error = ok ? FSE_OK : FSE_INTERNAL;
            // Only the starting position is set. Unlike the stdio append mode, a later seek moves
            // where the next write goes.
            if (ok && (open_mode & FSOM_OPEN_APPEND)) fseek(file->file, 0, SEEK_END);
        }
    }
    // Failed opens are recorded too, with the path as the caller gave it and the tick, so tests
    // can see what was tried and when.
    file->storage->opens.push_back({path, opal_get_tick(), ok});
    return ok;
}

bool storage_file_close(File* file) {
    // Read before close_handle clears it. The first close succeeds even after a failed open; a
    // second one returns false with FSE_INVALID_PARAMETER.
    const bool ok = file->is_open;
    close_handle(file);
    file->error = ok ? FSE_OK : FSE_INVALID_PARAMETER;
    return ok;
}

size_t storage_file_read(File* file, void* buff, size_t size) {
    if (file->file == nullptr) {
        file->error = FSE_INVALID_PARAMETER;
        return 0;
    }
    file->error = FSE_OK;
    // Reaching the end of the file is no error: the count is short or 0 and error stays FSE_OK.
    return fread(buff, 1, size, file->file);
}

size_t storage_file_write(File* file, const void* buff, size_t size) {
    if (file->file == nullptr || !file->writable) {
        file->error = file->file == nullptr ? FSE_INVALID_PARAMETER : FSE_DENIED;
        return 0;
    }
    Storage* s = file->storage;
    // The comparison guards the unsigned subtraction, which would wrap to a huge room if the limit
    // were set below what is already written.
    const uint64_t room = s->write_limit > s->written ? s->write_limit - s->written : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, room));
    const size_t done = fwrite(buff, 1, n, file->file);
    s->written += done;
    // A full card shows as a short write: with a limit of 100, 90 written and 20 asked for, 10
    // bytes go out, 10 is returned and the error is FSE_DENIED.
    file->error = done == size ? FSE_OK : FSE_DENIED;
    return done;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    if (file->file == nullptr) {
        file->error = FSE_INVALID_PARAMETER;
        return false;
    }
    long target = from_start ? static_cast<long>(offset) : ftell(file->file) + static_cast<long>(offset);
    // A file opened for reading cannot be moved past its end: in a 10-byte file a seek to 50 stops
    // at 10 and still succeeds. A writable file may go beyond.
    if (!file->writable) {
        fseek(file->file, 0, SEEK_END);
        target = std::min(target, ftell(file->file));
    }
    file->error = fseek(file->file, target, SEEK_SET) == 0 ? FSE_OK : FSE_INTERNAL;
    return file->error == FSE_OK;
}

uint64_t storage_file_tell(File* file) { return file->file != nullptr ? static_cast<uint64_t>(ftell(file->file)) : 0; }

bool storage_file_truncate(File* file) {
    if (file->file == nullptr) return false;
    // Cuts at the current position. Bytes still in the stream's buffer must reach the file first,
    // since ftruncate works on the descriptor below it.
    fflush(file->file);
    return ftruncate(fileno(file->file), ftell(file->file)) == 0;
}

uint64_t storage_file_size(File* file) {
    if (file->file == nullptr) return 0;
    // The size is found by moving to the end, so the position is saved and put back; callers may
    // ask in the middle of reading.
    const long here = ftell(file->file);
    fseek(file->file, 0, SEEK_END);
    const long size = ftell(file->file);
    fseek(file->file, here, SEEK_SET);
    return static_cast<uint64_t>(size);
}

bool storage_file_sync(File* file) { return file->file != nullptr && fflush(file->file) == 0; }
// Compares positions, so it is true as soon as the last byte has been read, while feof would need
// one more read. Without an open stream both sides are 0 and it is true as well.
bool storage_file_eof(File* file) { return storage_file_tell(file) == storage_file_size(file); }
bool storage_file_is_open(File* file) { return file->is_open; }
bool storage_file_is_dir(File* file) { return file->is_dir; }
FS_Error storage_file_get_error(File* file) { return file->error; }
int32_t storage_file_get_internal_error(File*) { return 0; }

bool storage_dir_open(File* file, const char* path) {
    close_handle(file);
    // As with files, a failed open leaves the handle counted as open until it is closed or freed.
    file->is_open = true;
    file->is_dir = true;
    file->storage->open_handles++;
    fs::path p;
    if (!host_path(file->storage, path, &p)) {
        file->error = FSE_INVALID_NAME;
        return false;
    }
    file->dir = opendir(p.c_str());
    // readdir gives bare names, so the folder is kept to build the full path for each entry's kind
    // and size.
    file->dir_path = p;
    file->error = file->dir != nullptr ? FSE_OK : FSE_NOT_EXIST;
    return file->dir != nullptr;
}
bool storage_dir_close(File* file) { return storage_file_close(file); }
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    for (dirent* e; file->dir != nullptr && (e = readdir(file->dir)) != nullptr;) {
        // The host lists the folder itself and its parent; they are dropped here so that they are
        // not taken for entries.
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const fs::path p = file->dir_path / e->d_name;
        if (fileinfo != nullptr) {
            fileinfo->flags = fs::is_directory(p) ? FSF_DIRECTORY : 0;
            // fs::file_size fails on a folder, so folders report 0.
            fileinfo->size = fs::is_directory(p) ? 0 : fs::file_size(p);
        }
        if (name != nullptr && name_length > 0) {
            // A name that does not fit is cut to name_length - 1 characters and still ends in a
            // null.
            snprintf(name, name_length, "%s", e->d_name);
        }
        file->error = FSE_OK;
        return true;
    }
    // The end of the listing is reported this way, as false with FSE_NOT_EXIST, so a caller has to
    // read that error as "no more entries".
    file->error = FSE_NOT_EXIST;
    return false;
}
bool storage_dir_rewind(File* file) {
    if (file->dir == nullptr) return false;
    rewinddir(file->dir);
    return true;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    fs::path p;
    if (!host_path(storage, path, &p)) return FSE_INVALID_NAME;
    if (!fs::exists(p)) return FSE_NOT_EXIST;
    // With a null fileinfo the call only tells whether the path exists, which is how
    // storage_get_next_filename uses it.
    if (fileinfo != nullptr) {
        fileinfo->flags = fs::is_directory(p) ? FSF_DIRECTORY : 0;
        fileinfo->size = fs::is_directory(p) ? 0 : fs::file_size(p);
    }
    return FSE_OK;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    fs::path p;
    if (!host_path(storage, path, &p)) return FSE_INVALID_NAME;
    if (!fs::exists(p)) return FSE_NOT_EXIST;
    // A folder goes only when it is empty; nothing is removed recursively, so callers must take
    // the children first.
    if (fs::is_directory(p) && !fs::is_empty(p)) return FSE_DENIED;
    // With an error_code the host's failure comes back as a result instead of an exception.
    std::error_code ec;
    return fs::remove(p, ec) ? FSE_OK : FSE_INTERNAL;
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    fs::path p;
    if (!host_path(storage, path, &p)) return FSE_INVALID_NAME;
    if (fs::exists(p)) return FSE_EXIST;
    // Makes one level only: for "/ext/a/b" the folder "/ext/a" must already be there.
    if (!fs::is_directory(p.parent_path())) return FSE_NOT_EXIST;
    std::error_code ec;
    return fs::create_directory(p, ec) ? FSE_OK : FSE_INTERNAL;
}

FS_Error storage_common_timestamp(Storage*, const char*, uint32_t*) { return FSE_NOT_IMPLEMENTED; }
FS_Error storage_common_fs_info(Storage*, const char*, uint64_t*, uint64_t*) { return FSE_NOT_IMPLEMENTED; }
void storage_common_resolve_path(Storage*, OpalString*) {}
bool storage_common_equivalent_path(Storage*, const char* path1, const char* path2, bool check_subdir) {
    const std::string a = path1, b = path2;
    // Plain text comparison, with case counting. The added "/" keeps "/ext/ab" from passing as a
    // path inside "/ext/a".
    return a == b || (check_subdir && b.rfind(a + "/", 0) == 0);
}
bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info{};
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}
bool storage_simply_mkdir(Storage* storage, const char* path) {
    const FS_Error err = storage_common_mkdir(storage, path);
    // Already being there counts as success, so the call can be repeated.
    return err == FSE_OK || err == FSE_EXIST;
}
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
    OpalString* nextfilename, uint8_t max_len) {
    std::string candidate = std::string(dirname) + "/" + filename + fileextension;
    int number = 0;
    // Tries the plain name first, then 1, 2 and so on. With log.txt and log1.txt on the card,
    // "log" and ".txt" give "log2": the result has neither folder nor extension, and the caller
    // adds them again. Nothing is created, so the name is not reserved.
    while (storage_common_stat(storage, candidate.c_str(), nullptr) == FSE_OK) {
        ++number;
        candidate = std::string(dirname) + "/" + filename + std::to_string(number) + fileextension;
    }
    if (number != 0 && max_len > strlen(filename)) {
        opal_string_printf(nextfilename, "%s%d", filename, number);
    } else {
        opal_string_printf(nextfilename, "%s", filename);
    }
}
FS_Error storage_sd_status(Storage*, const char*) { return FSE_OK; }
bool storage_backup_set_read_only(Storage*, bool) { return true; }
OpalPubSub* storage_get_pubsub(Storage*) { return nullptr; }
