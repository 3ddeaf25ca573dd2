// The card's back end over host directories (the host half of the storage
// back end; the device uses the FAT back end behind the same FS_Api).
//
// Method: every back-end path ("1://update/a.bin") is split into segments,
// each checked with the FAT volume's own long-name rules (deps/fatfs/
// ff_name.h) and then looked up among the host directory's names as the
// card compares names (storage_ext_paths_equal; the names are kept per
// folder, see "The folders' names"), refusing any entry that is not a plain
// file or directory. The host path that results
// therefore always lies inside the volume's directory. Results map to the
// FS_Error a FAT volume would give; the host errno is the internal code.
//
// Time: the host's files answer at once, a card does not. File reads and
// writes are charged at the card's throughput (kCardBytesPerMs): each time
// the bytes moved add up to another millisecond, the storage thread waits
// one tick, as it would wait for the card's transfer. Without that, a thread
// streaming from the card while another writes flash would never let the
// lower priorities (the timer service, and with it the GUI's refresh) run.
#include "sim/storage_host/storage_host.h"
#include "sim/storage_host/storage_host_backends.h"
#include "sim/storage_host/storage_host_name_key.h"

#include "ff_name.h"

#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "applications/services/storage/storage_i.h"
#include "applications/services/storage/storages/storage_ext.h"
#include "lib/opal/core/kernel.h"
#include "sim/device/sim_cut.h"
#include "sim/device/sim_fault.h"

// The device runner, when it is linked.
__attribute__((weak)) bool sim_device_is_running();

namespace {

// ---- Configuration (test-facing) ----

struct HostCardConfig {
    bool configured = false;
    bool present = false;
    std::string directory[ST_MAX];
    uint64_t size[ST_MAX] = {STORAGE_HOST_BKP_SIZE_DEFAULT, STORAGE_HOST_EXT_SIZE_DEFAULT};
};

HostCardConfig host_card;

// A class-10 card on its 4-bit bus at 25 MHz moves about 10 MB/s.
constexpr uint64_t kCardBytesPerMs = 10000;
uint64_t host_card_bytes_unpaid = 0; // moved since the last wait

void host_card_spend_transfer_time(size_t bytes) {
    host_card_bytes_unpaid += bytes;
    if (host_card_bytes_unpaid < kCardBytesPerMs || !sim_device_is_running || !sim_device_is_running()) return;
    const uint64_t ms = host_card_bytes_unpaid / kCardBytesPerMs;
    host_card_bytes_unpaid %= kCardBytesPerMs;
    opal_delay_ms(uint32_t(ms));
}
int host_injected_error = 0;              // the next open, read or write fails with it
std::vector<uint16_t> host_read_requests; // sizes asked by the reads so far

// The settings, falling back to BRAMBLE_SD_DIR when nothing was set.
HostCardConfig& host_card_config() {
    if (!host_card.configured) {
        const char* dir = getenv("BRAMBLE_SD_DIR");
        if (dir && *dir) {
            host_card.present = true;
            host_card.directory[ST_BKP] = std::string(dir) + "/bkp";
            host_card.directory[ST_EXT] = std::string(dir) + "/ext";
        }
        host_card.configured = true;
    }
    return host_card;
}

// ---- Per-volume and per-handle state ----

constexpr const char* kHostLabel = "Bramble SD";
// FAT's cluster of an exFAT volume of this size: 32 KiB, 64 sectors.
constexpr uint16_t HOST_SECTORS_PER_CLUSTER = 64;
constexpr uint16_t HOST_SECTOR_SIZE = 512;
constexpr uint64_t HOST_BKP_PARTITION_BYTES = 524288ull * HOST_SECTOR_SIZE;

struct HostVolume {
    uint8_t volume;    // 0 backup, 1 main
    char prefix[4];    // "0:/" or "1:/"
    std::string label; // volume label, set by format
};

struct HostFile {
    int fd = -1; // -1: the open failed (or never ran)
    FS_AccessMode access_mode = FS_AccessMode(0);
    uint64_t position = 0; // the host file's offset, kept here instead of asked for
};

struct HostDir {
    bool open = false;
    std::string host_path;
    std::vector<std::string> names; // the listing, sorted
    size_t next = 0;
};

HostVolume* host_volume(StorageData* storage) { return static_cast<HostVolume*>(storage->data); }

const std::string& host_root(StorageData* storage) {
    return host_card_config().directory[host_volume(storage)->volume];
}

void host_set_result(File* file, FS_Error error, int internal = 0) {
    file->error_id = error;
    file->internal_error_id = internal;
}

// The nearest FS_Error of a host error.
FS_Error host_error(int error) {
    switch (error) {
    case 0: return FSE_OK;
    case ENOENT:
    case ENOTDIR: return FSE_NOT_EXIST;
    case EEXIST: return FSE_EXIST;
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTEMPTY:
    case EISDIR:
    case ENOSPC:
    case EBUSY: return FSE_DENIED;
    case ENAMETOOLONG:
    case ELOOP: return FSE_INVALID_NAME;
    case EBADF:
    case EINVAL: return FSE_INVALID_PARAMETER;
    default: return FSE_INTERNAL;
    }
}

// ---- Names and paths ----

// Checks one segment with the FAT volume's own long-name rules, dropping
// trailing dots and spaces as FAT does. false for a name FAT cannot hold
// (and for a backslash, which FAT would take as a separator).
bool host_name_clean(std::string& name) {
    if (name.size() > FF_MAX_LFN) return false; // counted before the trim, as FAT counts
    name.resize(ff_name_trimmed_length(name.data(), name.size()));
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || !ff_name_byte_allowed(c)) return false;
    }
    return true;
}

// A directory entry a FAT volume could hold: a plain file or directory with
// a valid name. Links and special files do not exist for the card.
bool host_entry_is_visible(const std::string& dir, const char* name, struct stat* st) {
    std::string clean = name;
    if (!host_name_clean(clean) || clean != name) return false;
    if (lstat((dir + "/" + name).c_str(), st) != 0) return false;
    return S_ISREG(st->st_mode) || S_ISDIR(st->st_mode);
}

// ---- The folders' names ----
//
// Looking a name up as the card compares names means reading the whole host
// folder; an extraction that does so for every entry costs time quadratic in
// the folder's size. So each folder looked in keeps its names, bucketed by
// the card's comparison key (each byte's code page 850 character,
// upper-cased, as storage_ext_paths_equal compares them), with what kind of
// entry each is, and the kernel's change notices for the folder (inotify)
// keep them right: the back end's own creates, removals and renames, and any
// other writer's alike, are applied in order before each look-up. A kind
// comes from the listing or the notice (a folder says so); one that neither
// tells is looked at once. An entry can only change its kind by being
// removed or replaced, which the notices tell; a folder removed, replaced or
// moved is forgotten with every folder kept below it. So a look-up of a
// known folder costs no host call beyond reading the notices. Without inotify
// (no instance or watch left) every look-up reads the folder, as it always
// did.

enum class HostEntryKind : uint8_t {
    Unknown, // not looked at yet
    File,
    Folder,
    Other, // a link or special file: not on the card
};

struct HostNameEntry {
    std::string name;
    HostEntryKind kind;
};

struct HostFolderNames {
    int watch = -1;
    std::unordered_map<std::u16string, std::vector<HostNameEntry>> by_key; // each bucket sorted by name
};

struct HostNameCache {
    bool tried = false;
    int fd = -1;
    std::unordered_map<std::string, HostFolderNames> folders; // by host path
    std::unordered_map<int, std::string> paths;               // watch -> host path
};

HostNameCache host_names;

constexpr uint32_t kHostWatchedChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

HostEntryKind host_kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return HostEntryKind::File;
    if (S_ISDIR(mode)) return HostEntryKind::Folder;
    return HostEntryKind::Other;
}

HostEntryKind host_kind_of_dirent(unsigned char type) {
    switch (type) {
    case DT_REG: return HostEntryKind::File;
    case DT_DIR: return HostEntryKind::Folder;
    case DT_UNKNOWN: return HostEntryKind::Unknown;
    default: return HostEntryKind::Other;
    }
}

bool host_entry_before(const HostNameEntry& entry, const char* name) { return entry.name < name; }

// A name that appears (again: a rename over it replaces the entry, and with
// it the kind).
void host_names_add(HostFolderNames& folder, const char* name, HostEntryKind kind) {
    std::vector<HostNameEntry>& bucket = folder.by_key[storage_host_name_key(name)];
    const auto at = std::lower_bound(bucket.begin(), bucket.end(), name, host_entry_before);
    if (at != bucket.end() && at->name == name) {
        at->kind = kind;
    } else {
        bucket.insert(at, HostNameEntry{name, kind});
    }
}

void host_names_remove(HostFolderNames& folder, const char* name) {
    const auto bucket = folder.by_key.find(storage_host_name_key(name));
    if (bucket == folder.by_key.end()) return;
    const auto at = std::lower_bound(bucket->second.begin(), bucket->second.end(), name, host_entry_before);
    if (at != bucket->second.end() && at->name == name) bucket->second.erase(at);
    if (bucket->second.empty()) folder.by_key.erase(bucket);
}

// Forgets the folder at host path `path` and every folder kept below it
// (their paths no longer lead where they did).
void host_names_forget_tree(const std::string& path) {
    for (auto it = host_names.folders.begin(); it != host_names.folders.end();) {
        const std::string& p = it->first;
        if (p == path || (p.size() > path.size() && p.compare(0, path.size(), path) == 0 && p[path.size()] == '/')) {
            inotify_rm_watch(host_names.fd, it->second.watch);
            host_names.paths.erase(it->second.watch);
            it = host_names.folders.erase(it);
        } else {
            ++it;
        }
    }
}

void host_names_forget_all() {
    for (const auto& [watch, path] : host_names.paths) inotify_rm_watch(host_names.fd, watch);
    host_names.folders.clear();
    host_names.paths.clear();
}

// Applies every change notice that has arrived, in order. A writer's notice
// is queued before its call returns, so one read that leaves room for
// another event has taken every notice of what happened before it.
void host_names_catch_up() {
    alignas(inotify_event) char buffer[16384];
    constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
    for (;;) {
        const ssize_t n = read(host_names.fd, buffer, sizeof(buffer));
        if (n <= 0) return; // EAGAIN: nothing more
        for (const char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                host_names_forget_all(); // notices were lost: read the folders again
                continue;
            }
            const auto path = host_names.paths.find(e->wd);
            if (path == host_names.paths.end()) continue;
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                host_names_forget_tree(std::string(path->second));
                continue;
            }
            if (e->len == 0) continue;
            const std::string dir = path->second;
            HostFolderNames& folder = host_names.folders[dir];
            if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                host_names_remove(folder, e->name);
                if (e->mask & IN_ISDIR) host_names_forget_tree(dir + "/" + e->name);
            }
            if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                if (e->mask & IN_ISDIR) host_names_forget_tree(dir + "/" + e->name); // moved over another
                host_names_add(folder, e->name, (e->mask & IN_ISDIR) ? HostEntryKind::Folder : HostEntryKind::Unknown);
            }
        }
        if (size_t(n) <= sizeof(buffer) - kLargestEvent) return;
    }
}

// The names of host folder `dir`, or null when they cannot be kept (the
// folder is missing, or inotify is not available). Notices are caught up
// with before (host_names_catch_up).
HostFolderNames* host_folder_names(const std::string& dir) {
    if (host_names.fd < 0) return nullptr;
    const auto known = host_names.folders.find(dir);
    if (known != host_names.folders.end()) return &known->second;
    // Watch first, then read: a change between the two arrives as a notice
    // and is applied on top, which leaves the same names.
    const int watch = inotify_add_watch(host_names.fd, dir.c_str(), kHostWatchedChanges);
    if (watch < 0) return nullptr;
    const auto other = host_names.paths.find(watch);
    if (other != host_names.paths.end() && other->second != dir) return nullptr; // one folder by two paths
    DIR* d = opendir(dir.c_str());
    if (!d) {
        inotify_rm_watch(host_names.fd, watch);
        return nullptr;
    }
    HostFolderNames& folder = host_names.folders[dir];
    folder = HostFolderNames{};
    folder.watch = watch;
    host_names.paths[watch] = dir;
    while (dirent* entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        host_names_add(folder, entry->d_name, host_kind_of_dirent(entry->d_type));
    }
    closedir(d);
    return &folder;
}

// Starts a look-up: the notices that have arrived are applied.
void host_names_begin_lookup() {
    if (!host_names.tried) {
        host_names.tried = true;
        host_names.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (host_names.fd >= 0) host_names_catch_up();
}

// The entry of `dir` whose name equals `name` as the card compares names; the
// sorted first one when the host holds several. `kind` is what it is (looked
// at once if nothing told).
bool host_find_entry(const std::string& dir, const std::string& name, std::string* found, HostEntryKind* kind) {
    if (HostFolderNames* folder = host_folder_names(dir)) {
        const auto bucket = folder->by_key.find(storage_host_name_key(name.c_str()));
        if (bucket == folder->by_key.end()) return false;
        for (HostNameEntry& entry : bucket->second) { // sorted: the first match is the sorted first
            if (!storage_ext_paths_equal(entry.name.c_str(), name.c_str())) continue;
            if (entry.kind == HostEntryKind::Unknown) {
                struct stat st;
                if (lstat((dir + "/" + entry.name).c_str(), &st) != 0) return false;
                entry.kind = host_kind_of_mode(st.st_mode);
            }
            *found = entry.name;
            *kind = entry.kind;
            return true;
        }
        return false;
    }
    std::vector<std::string> matches;
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent* entry = readdir(d)) {
        if (storage_ext_paths_equal(entry->d_name, name.c_str())) matches.push_back(entry->d_name);
    }
    closedir(d);
    if (matches.empty()) return false;
    std::sort(matches.begin(), matches.end());
    *found = matches.front();
    struct stat st;
    if (lstat((dir + "/" + *found).c_str(), &st) != 0) return false;
    *kind = host_kind_of_mode(st.st_mode);
    return true;
}

struct HostPath {
    std::string host;     // absolute host path inside the volume
    bool is_root = false; // the volume's root itself
    bool exists = false;
    bool is_dir = false;
    uint64_t size = 0;
};

// Resolves a back-end path of `storage`. FSE_OK with `out->exists` telling
// whether the last segment exists; FSE_NOT_EXIST when a directory on the way
// is missing; FSE_INVALID_NAME for a foreign prefix, a "." or ".." segment, a
// name FAT cannot hold, or a link or special file anywhere on the way.
FS_Error host_resolve(StorageData* storage, const char* path, HostPath* out) {
    // A card pulled after the mount answers as its disk would: not ready.
    if (!host_card_config().present) return FSE_NOT_READY;
    const HostVolume* volume = host_volume(storage);
    if (!path || strncmp(path, volume->prefix, 3) != 0) return FSE_INVALID_NAME;
    const std::string& root = host_root(storage);
    std::vector<std::string> segments;
    std::string segment;
    for (const char* p = path + 3;; p++) {
        if (*p == '/' || *p == '\0') {
            if (!segment.empty()) {
                if (segment == "." || segment == "..") return FSE_INVALID_NAME;
                if (!host_name_clean(segment)) return FSE_INVALID_NAME;
                segments.push_back(segment);
                segment.clear();
            }
            if (*p == '\0') break;
        } else {
            segment.push_back(*p);
        }
    }

    std::string host = root;
    bool parent_exists = true;
    host_names_begin_lookup();
    for (size_t i = 0; i < segments.size(); i++) {
        if (!parent_exists) return FSE_NOT_EXIST;
        std::string found;
        HostEntryKind kind = HostEntryKind::Unknown;
        if (host_find_entry(host, segments[i], &found, &kind)) {
            // Links, special files and names FAT could not hold do not exist
            // for the card, and nothing is reached through them.
            std::string clean = found;
            if (kind == HostEntryKind::Other || !host_name_clean(clean) || clean != found) return FSE_INVALID_NAME;
            host += "/" + found;
            const bool last = i + 1 == segments.size();
            if (!last && kind != HostEntryKind::Folder) return FSE_NOT_EXIST;
            if (last) {
                out->exists = true;
                out->is_dir = kind == HostEntryKind::Folder;
                if (!out->is_dir) {
                    struct stat st;
                    if (lstat(host.c_str(), &st) != 0) return FSE_INTERNAL;
                    out->size = uint64_t(st.st_size);
                }
            }
        } else {
            host += "/" + segments[i];
            parent_exists = false;
        }
    }
    out->host = host;
    out->is_root = segments.empty();
    if (out->is_root) {
        out->exists = true;
        out->is_dir = true;
    }
    return FSE_OK;
}

// Bytes held by the files below `dir`.
uint64_t host_used_bytes(const std::string& dir) {
    uint64_t used = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        if (!host_entry_is_visible(dir, entry->d_name, &st)) continue;
        if (S_ISDIR(st.st_mode)) {
            used += host_used_bytes(dir + "/" + entry->d_name);
        } else {
            used += uint64_t(st.st_size);
        }
    }
    closedir(d);
    return used;
}

// Removes everything below `dir` (not `dir` itself, and never through a link).
bool host_empty_directory(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool ok = true;
    while (dirent* entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string path = dir + "/" + entry->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            ok = host_empty_directory(path) && rmdir(path.c_str()) == 0 && ok;
        } else {
            ok = unlink(path.c_str()) == 0 && ok;
        }
    }
    closedir(d);
    return ok;
}

std::vector<std::string> host_list(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        if (host_entry_is_visible(dir, entry->d_name, &st)) names.push_back(entry->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The injected host error, once: true when the operation must fail with it.
bool host_take_injected_error(File* file) {
    if (host_injected_error == 0) return false;
    host_set_result(file, host_error(host_injected_error), host_injected_error);
    host_injected_error = 0;
    return true;
}

HostFile* host_file(StorageData* storage, File* file) {
    return static_cast<HostFile*>(storage_get_storage_file_data(file, storage));
}

HostDir* host_dir(StorageData* storage, File* file) {
    return static_cast<HostDir*>(storage_get_storage_file_data(file, storage));
}

// The handle's open host file, or null after marking FSE_INVALID_PARAMETER
// (an open that failed, as FAT rejects its never-opened object).
HostFile* host_open_file(StorageData* storage, File* file) {
    if (!host_card_config().present) {
        host_set_result(file, FSE_NOT_READY);
        return nullptr;
    }
    HostFile* f = host_file(storage, file);
    if (!f || f->fd < 0) {
        host_set_result(file, FSE_INVALID_PARAMETER, EBADF);
        return nullptr;
    }
    return f;
}

// ---- File operations ----

// Every change of the card is a cut point; a cut change is lost (a file
// write is torn, see host_file_write).
void host_cut_point() {
    if (sim_cut_event(SimCutCard)) sim_cut_now();
}

bool host_file_open(
    StorageData* storage, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    // The object is attached before anything can fail, so a failed open still
    // has one for its close.
    HostFile* f = new HostFile;
    f->access_mode = access_mode;
    storage_set_storage_file_data(file, f, storage);

    if (host_take_injected_error(file)) return false;
    HostPath p;
    FS_Error error = host_resolve(storage, path, &p);
    if (error != FSE_OK) {
        host_set_result(file, error);
        return false;
    }
    if (p.is_root) {
        host_set_result(file, FSE_INVALID_NAME);
        return false;
    }
    const bool create = open_mode & (FSOM_OPEN_ALWAYS | FSOM_OPEN_APPEND | FSOM_CREATE_NEW | FSOM_CREATE_ALWAYS);
    if (p.exists) {
        if (open_mode & FSOM_CREATE_NEW) {
            host_set_result(file, FSE_EXIST);
            return false;
        }
        if (p.is_dir) {
            host_set_result(file, create ? FSE_DENIED : FSE_NOT_EXIST);
            return false;
        }
    } else if (!create) {
        host_set_result(file, FSE_NOT_EXIST);
        return false;
    }

    int flags = ((access_mode & FSAM_WRITE) ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
    if (!p.exists) flags |= O_CREAT | O_EXCL;
    if (!p.exists || (open_mode & FSOM_CREATE_ALWAYS)) host_cut_point();
    const int fd = open(p.host.c_str(), flags, 0644);
    if (fd < 0) {
        host_set_result(file, host_error(errno), errno);
        return false;
    }
    // Truncating is a change of the file, whatever the access mode asked.
    if (p.exists && (open_mode & FSOM_CREATE_ALWAYS) && ftruncate(fd, 0) != 0) {
        const int e = errno;
        close(fd);
        host_set_result(file, host_error(e), e);
        return false;
    }
    if ((open_mode & FSOM_OPEN_APPEND) == FSOM_OPEN_APPEND) {
        const off_t end = lseek(fd, 0, SEEK_END);
        f->position = end < 0 ? 0 : uint64_t(end);
    }
    f->fd = fd;
    host_set_result(file, FSE_OK);
    return true;
}

bool host_file_close(StorageData* storage, File* file) {
    HostFile* f = host_file(storage, file);
    bool result = true;
    if (f->fd < 0) {
        host_set_result(file, FSE_INVALID_PARAMETER, EBADF);
        result = false;
    } else if (close(f->fd) != 0) {
        host_set_result(file, host_error(errno), errno);
        result = false;
    } else {
        host_set_result(file, FSE_OK);
    }
    delete f;
    storage_set_storage_file_data(file, nullptr, storage);
    return result;
}

uint16_t host_file_read(StorageData* storage, File* file, void* buff, uint16_t bytes_to_read) {
    host_read_requests.push_back(bytes_to_read);
    HostFile* f = host_open_file(storage, file);
    if (!f) return 0;
    if (host_take_injected_error(file)) return 0;
    if (sim_fault_card_read()) {
        host_set_result(file, host_error(EIO), EIO);
        return 0;
    }
    if (!(f->access_mode & FSAM_READ)) {
        host_set_result(file, FSE_DENIED);
        return 0;
    }
    size_t done = 0;
    while (done < bytes_to_read) {
        const ssize_t n = read(f->fd, static_cast<uint8_t*>(buff) + done, bytes_to_read - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            host_set_result(file, host_error(errno), errno);
            f->position += done;
            return uint16_t(done);
        }
        if (n == 0) break;
        done += size_t(n);
    }
    f->position += done;
    host_set_result(file, FSE_OK);
    host_card_spend_transfer_time(done);
    return uint16_t(done);
}

uint16_t host_file_write(StorageData* storage, File* file, const void* buff, uint16_t bytes_to_write) {
    HostFile* f = host_open_file(storage, file);
    if (!f) return 0;
    if (host_take_injected_error(file)) return 0;
    if (!(f->access_mode & FSAM_WRITE)) {
        host_set_result(file, FSE_DENIED);
        return 0;
    }
    if (sim_fault_card_write()) {
        host_set_result(file, host_error(EIO), EIO);
        return 0;
    }
    // A cut write is torn: the whole 512-byte blocks of its first half reach
    // the file, the rest is lost.
    size_t size = bytes_to_write;
    const bool cut = bytes_to_write > 0 && sim_cut_event(SimCutCard);
    if (cut) size = bytes_to_write / 2 / 512 * 512;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(f->fd, static_cast<const uint8_t*>(buff) + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            host_set_result(file, host_error(errno), errno);
            f->position += done;
            return uint16_t(done);
        }
        done += size_t(n);
    }
    f->position += done;
    if (cut) sim_cut_now();
    host_set_result(file, FSE_OK);
    host_card_spend_transfer_time(done);
    return uint16_t(done);
}

bool host_file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
    HostFile* f = host_open_file(storage, file);
    if (!f) return false;
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        host_set_result(file, host_error(errno), errno);
        return false;
    }
    uint64_t target = from_start ? uint64_t(offset) : f->position + offset;
    if (target > uint64_t(st.st_size)) {
        // As on FAT: a file open for reading stops at its end; one open for
        // writing grows to the new position.
        if (f->access_mode & FSAM_WRITE) {
            host_cut_point();
            if (ftruncate(f->fd, off_t(target)) != 0) {
                host_set_result(file, host_error(errno), errno);
                return false;
            }
        } else {
            target = uint64_t(st.st_size);
        }
    }
    if (lseek(f->fd, off_t(target), SEEK_SET) < 0) {
        host_set_result(file, host_error(errno), errno);
        return false;
    }
    f->position = target;
    host_set_result(file, FSE_OK);
    return true;
}

uint64_t host_file_tell(StorageData* storage, File* file) {
    HostFile* f = host_open_file(storage, file);
    if (!f) return 0;
    file->error_id = FSE_OK;
    return f->position;
}

uint64_t host_file_size(StorageData* storage, File* file) {
    HostFile* f = host_open_file(storage, file);
    if (!f) return 0;
    struct stat st;
    file->error_id = FSE_OK;
    return fstat(f->fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool host_file_truncate(StorageData* storage, File* file) {
    HostFile* f = host_open_file(storage, file);
    if (!f) return false;
    if (!(f->access_mode & FSAM_WRITE)) {
        host_set_result(file, FSE_DENIED);
        return false;
    }
    host_cut_point();
    if (ftruncate(f->fd, off_t(f->position)) != 0) {
        host_set_result(file, host_error(errno), errno);
        return false;
    }
    host_set_result(file, FSE_OK);
    return true;
}

bool host_file_sync(StorageData* storage, File* file) {
    HostFile* f = host_open_file(storage, file);
    if (!f) return false;
    // Written bytes are already in the host's file; nothing is cached here.
    host_set_result(file, FSE_OK);
    return true;
}

bool host_file_eof(StorageData* storage, File* file) {
    HostFile* f = host_open_file(storage, file);
    if (!f) return false;
    struct stat st;
    host_set_result(file, FSE_OK);
    return fstat(f->fd, &st) == 0 && f->position == uint64_t(st.st_size);
}

// ---- Directory operations ----

bool host_dir_open(StorageData* storage, File* file, const char* path) {
    HostDir* d = new HostDir;
    storage_set_storage_file_data(file, d, storage);
    HostPath p;
    const FS_Error error = host_resolve(storage, path, &p);
    if (error != FSE_OK) {
        host_set_result(file, error);
        return false;
    }
    if (!p.exists || !p.is_dir) {
        host_set_result(file, FSE_NOT_EXIST, ENOTDIR);
        return false;
    }
    d->open = true;
    d->host_path = p.host;
    d->names = host_list(p.host);
    host_set_result(file, FSE_OK);
    return true;
}

bool host_dir_close(StorageData* storage, File* file) {
    HostDir* d = host_dir(storage, file);
    const bool result = d->open;
    host_set_result(file, result ? FSE_OK : FSE_INVALID_PARAMETER, result ? 0 : EBADF);
    delete d;
    storage_set_storage_file_data(file, nullptr, storage);
    return result;
}

void host_fill_info(const std::string& host_path, FileInfo* fileinfo) {
    struct stat st;
    fileinfo->flags = 0;
    fileinfo->size = 0;
    if (lstat(host_path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        fileinfo->flags = FSF_DIRECTORY;
    } else {
        fileinfo->size = uint64_t(st.st_size);
    }
}

// The handle's open directory, or null after marking why not.
HostDir* host_open_dir(StorageData* storage, File* file) {
    if (!host_card_config().present) {
        host_set_result(file, FSE_NOT_READY);
        return nullptr;
    }
    HostDir* d = host_dir(storage, file);
    if (!d->open) {
        host_set_result(file, FSE_INVALID_PARAMETER, EBADF);
        return nullptr;
    }
    return d;
}

bool host_dir_read(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    HostDir* d = host_open_dir(storage, file);
    if (!d->open) {
        host_set_result(file, FSE_INVALID_PARAMETER, EBADF);
        return false;
    }
    if (d->next >= d->names.size()) {
        host_set_result(file, FSE_NOT_EXIST);
        return false;
    }
    const std::string& entry = d->names[d->next++];
    if (fileinfo) host_fill_info(d->host_path + "/" + entry, fileinfo);
    if (name && name_length > 0) snprintf(name, name_length, "%s", entry.c_str());
    host_set_result(file, FSE_OK);
    return true;
}

bool host_dir_rewind(StorageData* storage, File* file) {
    HostDir* d = host_open_dir(storage, file);
    if (!d) return false;
    d->names = host_list(d->host_path);
    d->next = 0;
    host_set_result(file, FSE_OK);
    return true;
}

// ---- Path operations ----

FS_Error host_common_stat(StorageData* storage, const char* path, FileInfo* fileinfo) {
    HostPath p;
    const FS_Error error = host_resolve(storage, path, &p);
    if (error != FSE_OK) return error;
    // The root of a FAT volume has no directory entry to describe.
    if (p.is_root) return FSE_INVALID_NAME;
    if (!p.exists) return FSE_NOT_EXIST;
    if (fileinfo) {
        fileinfo->flags = p.is_dir ? FSF_DIRECTORY : 0;
        fileinfo->size = p.size;
    }
    return FSE_OK;
}

FS_Error host_common_remove(StorageData* storage, const char* path) {
    HostPath p;
    const FS_Error error = host_resolve(storage, path, &p);
    if (error != FSE_OK) return error;
    if (p.is_root) return FSE_INVALID_NAME;
    if (!p.exists) return FSE_NOT_EXIST;
    host_cut_point();
    const int rc = p.is_dir ? rmdir(p.host.c_str()) : unlink(p.host.c_str());
    return rc == 0 ? FSE_OK : host_error(errno);
}

FS_Error host_common_mkdir(StorageData* storage, const char* path) {
    HostPath p;
    const FS_Error error = host_resolve(storage, path, &p);
    if (error != FSE_OK) return error;
    if (p.is_root) return FSE_INVALID_NAME;
    if (p.exists) return FSE_EXIST;
    host_cut_point();
    return mkdir(p.host.c_str(), 0755) == 0 ? FSE_OK : host_error(errno);
}

FS_Error host_common_fs_info(StorageData* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space) {
    (void)fs_path;
    if (!host_card_config().present) return FSE_NOT_READY;
    const uint64_t total = host_card_config().size[host_volume(storage)->volume];
    const uint64_t used = host_used_bytes(host_root(storage));
    if (total_space) *total_space = total;
    if (free_space) *free_space = used < total ? total - used : 0;
    return FSE_OK;
}

// The card's own rule: names compare as a FAT volume compares them.
bool host_common_equivalent_path(const char* path1, const char* path2) { return storage_ext_paths_equal(path1, path2); }

// ---- Volume operations ----

FS_Error host_storage_mount(StorageData* storage) {
    const HostCardConfig& card = host_card_config();
    if (!card.present) return FSE_NOT_READY;
    struct stat st;
    const std::string& root = host_root(storage);
    // A volume whose directory is missing is a partition without a file system.
    if (root.empty() || stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FSE_NOT_EXIST;
    storage->status = StorageStatusOK;
    return FSE_OK;
}

FS_Error host_storage_unmount(StorageData* storage) {
    storage->status = StorageStatusNotReady;
    return FSE_OK;
}

FS_Error host_storage_format(StorageData* storage) {
    storage->status = StorageStatusNotAccessible;
    if (!host_card_config().present) return FSE_NOT_READY;
    if (!host_empty_directory(host_root(storage))) return FSE_INTERNAL;
    storage->status = StorageStatusNoFS;
    host_volume(storage)->label = kHostLabel;
    storage->status = StorageStatusNotMounted;
    const FS_Error error = host_storage_mount(storage);
    if (error == FSE_OK) storage->status = StorageStatusOK;
    return error;
}

FS_Error host_storage_info(StorageData* storage, SDInfo* info) {
    memset(info, 0, sizeof(*info));
    if (!host_card_config().present) return FSE_NOT_READY;
    const uint64_t total = host_card_config().size[host_volume(storage)->volume];
    const uint64_t used = host_used_bytes(host_root(storage));
    info->fs_type = FST_EXFAT;
    info->kb_total = uint32_t(total / 1024);
    info->kb_free = uint32_t((used < total ? total - used : 0) / 1024);
    info->cluster_size = HOST_SECTORS_PER_CLUSTER;
    info->sector_size = HOST_SECTOR_SIZE;
    snprintf(info->label, sizeof(info->label), "%s", host_volume(storage)->label.c_str());
    // The virtual card's identification register.
    info->manufacturer_id = 0x1B;
    memcpy(info->oem_id, "SM", 2);
    memcpy(info->product_name, "VCARD", 5);
    info->product_revision_major = 1;
    info->product_revision_minor = 0;
    info->product_serial_number = 0x00C0FFEE;
    info->manufacturing_month = 2;
    info->manufacturing_year = 2024;
    return FSE_OK;
}

const char* host_storage_prefix(StorageData* storage) { return host_volume(storage)->prefix; }

const FS_Api storage_host_fs_api = {
    .file =
        {
            .open = host_file_open,
            .close = host_file_close,
            .read = host_file_read,
            .write = host_file_write,
            .seek = host_file_seek,
            .tell = host_file_tell,
            .truncate = host_file_truncate,
            .size = host_file_size,
            .sync = host_file_sync,
            .eof = host_file_eof,
        },
    .dir =
        {
            .open = host_dir_open,
            .close = host_dir_close,
            .read = host_dir_read,
            .rewind = host_dir_rewind,
        },
    .common =
        {
            .stat = host_common_stat,
            .remove = host_common_remove,
            .mkdir = host_common_mkdir,
            .fs_info = host_common_fs_info,
            .equivalent_path = host_common_equivalent_path,
        },
    .storage =
        {
            .mount = host_storage_mount,
            .unmount = host_storage_unmount,
            .format = host_storage_format,
            .info = host_storage_info,
            .prefix = host_storage_prefix,
        },
};

} // namespace

// ---- Test-facing side ----

void storage_host_set_volume(uint8_t volume, const std::string& directory, uint64_t size_bytes) {
    if (volume >= ST_MAX) abort();
    host_card_config();
    host_card.present = true;
    host_card.directory[volume] = directory;
    host_card.size[volume] = size_bytes;
}

void storage_host_set_card_present(bool present) {
    host_card_config();
    host_card.present = present;
}

void storage_host_inject_error(int host_error) { host_injected_error = host_error; }

std::vector<uint16_t> storage_host_take_read_requests(void) {
    std::vector<uint16_t> requests;
    requests.swap(host_read_requests);
    return requests;
}

void storage_host_reset(void) {
    host_injected_error = 0;
    host_read_requests.clear();
    host_card_bytes_unpaid = 0;
    host_card = HostCardConfig();
    host_card.configured = true;
    storage_host_select_reset();
}

// ---- Entry points of the host-directory back end ----

void storage_host_dir_init(StorageData* storage, uint8_t volume) {
    if (volume >= ST_MAX) abort();
    // One state per volume for the life of the process, as the card's.
    static HostVolume host_volumes[ST_MAX];
    HostVolume* v = &host_volumes[volume];
    *v = HostVolume();
    v->volume = volume;
    snprintf(v->prefix, sizeof(v->prefix), "%u:/", unsigned(volume));
    storage->fs_api = &storage_host_fs_api;
    storage->data = v;
}

FS_Error storage_host_dir_init_bsp(void) { return host_card_config().present ? FSE_OK : FSE_NOT_READY; }

FS_Error storage_host_dir_mount(StorageData* storage) { return host_storage_mount(storage); }

FS_Error storage_host_dir_unmount(StorageData* storage) { return host_storage_unmount(storage); }

FS_Error storage_host_dir_mk_partititons(void) {
    HostCardConfig& card = host_card_config();
    if (!card.present) return FSE_NOT_READY;
    const uint64_t card_size = card.size[ST_BKP] + card.size[ST_EXT];
    if (card_size <= HOST_BKP_PARTITION_BYTES) return FSE_INTERNAL;
    for (const std::string& dir : card.directory) {
        if (dir.empty() || (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) || !host_empty_directory(dir)) {
            return FSE_INTERNAL;
        }
    }
    card.size[ST_BKP] = HOST_BKP_PARTITION_BYTES;
    card.size[ST_EXT] = card_size - HOST_BKP_PARTITION_BYTES;
    return FSE_OK;
}
