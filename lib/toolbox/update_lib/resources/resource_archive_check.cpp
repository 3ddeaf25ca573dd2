// The resource archive check: a first walk over every entry records names,
// sizes and MD5 digests; when the archive has a manifest, a second walk,
// which stops right after the manifest, reads its lines against that record.
// Nothing is written.

#include "lib/toolbox/update_lib/resources/resource_archive_check.h"

#include <md5.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/opal/core/check.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "lib/toolbox/update_lib/resources/resource_manifest.h"
#include "microtar.h"

namespace {

constexpr const char* kManifestName = "Manifest";
constexpr const char* kRoot = "/ext/";
constexpr const char* kInstalledManifest = "/ext/Manifest";
constexpr size_t kRootLength = 5;
// Data is read and hashed in pieces of this size.
constexpr size_t kPieceSize = 4096;
// The record of entries is bounded because its size comes from the card:
// 4096 entries of at most 255-character names stay below 1.2 MB in the
// worst case and near 100 KB for usual names, while a manifest of the
// update's own size can list only about 1500 files anyway.
constexpr size_t kMaxEntries = 4096;
// The longest manifest line the card can hold: "F:", 32 hex digits, ":", a
// 10-digit size, ":" and a 255-character path, with room for surrounding
// white space. A longer line cannot describe a file of the card.
constexpr size_t kMaxManifestLine = 2 + 32 + 1 + 10 + 1 + MTAR_NAME_MAX + 32;

// Characters a name on the card cannot hold (FAT long names).
bool is_storable_char(unsigned char c) { return c >= 0x20 && c != 0x7F && strchr("\"*:<>?\\|", c) == nullptr; }

// What the first walk keeps of an entry it accepted.
struct SeenEntry {
    char* name; // owned
    uint32_t size;
    uint8_t md5[MD5_DIGEST_LENGTH];
    bool is_folder; // else a file (or a hard link, which becomes one)
};

struct CheckState {
    Storage* storage;
    const char* archive_path;
    const ResourceArchiveHeldFiles* held;
    SeenEntry* entries; // owned, grown as needed
    size_t count;
    size_t capacity;
    uint8_t* piece; // kPieceSize bytes, owned
    ResourceArchiveCheck result;
    OpalString* reason;
    // The manifest walk.
    OpalString* line;
    bool line_too_long;
    uint32_t line_number;
    ResourceManifestEntry manifest_entry;
    uint32_t manifests;     // entries named "Manifest" the first walk met
    uint32_t manifests_met; // and the second one, so far
};

bool fail(CheckState* state, ResourceArchiveCheck result, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

bool fail(CheckState* state, ResourceArchiveCheck result, const char* format, ...) {
    state->result = result;
    va_list args;
    va_start(args, format);
    opal_string_vprintf(state->reason, format, args);
    va_end(args);
    return false;
}

bool equal_ignoring_case(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        const auto lx = static_cast<unsigned char>(x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x);
        const auto ly = static_cast<unsigned char>(y >= 'A' && y <= 'Z' ? y + ('a' - 'A') : y);
        if (lx != ly) {
            return false;
        }
    }
    return true;
}

// The held path below "/ext/" (leading and doubled "/" skipped), or null
// when it lies elsewhere.
const char* below_root(const char* path) {
    while (*path == '/') {
        ++path;
    }
    if (!equal_ignoring_case(path, kRoot + 1, kRootLength - 1)) {
        return nullptr;
    }
    path += kRootLength - 1;
    while (*path == '/') {
        ++path;
    }
    return path;
}

// The held file that an entry named `name` would replace (the file itself
// or, for anything but a folder, a folder above it), or null.
const char* held_file_hit(const CheckState* state, const char* name, bool is_folder) {
    const size_t n = strlen(name);
    const char* archive = state->archive_path;
    const size_t count = state->held != nullptr ? state->held->count : 0;
    for (size_t i = 0; i <= count; ++i) {
        const char* held = i == count ? archive : state->held->paths[i];
        const char* rel = held != nullptr ? below_root(held) : nullptr;
        if (rel == nullptr || !equal_ignoring_case(rel, name, n)) {
            continue;
        }
        if (rel[n] == '\0' || (rel[n] == '/' && !is_folder)) {
            return held;
        }
    }
    return nullptr;
}

const SeenEntry* find_seen(const CheckState* state, const char* name, size_t length, bool is_folder) {
    // From the last: a later entry of the same name replaces an earlier one.
    for (size_t i = state->count; i-- > 0;) {
        const SeenEntry& e = state->entries[i];
        if (e.is_folder == is_folder && strlen(e.name) == length && memcmp(e.name, name, length) == 0) {
            return &e;
        }
    }
    return nullptr;
}

SeenEntry* add_seen(CheckState* state, const char* name, bool is_folder) {
    if (state->count == state->capacity) {
        state->capacity = state->capacity == 0 ? 32 : state->capacity * 2;
        state->entries = static_cast<SeenEntry*>(realloc(state->entries, state->capacity * sizeof(SeenEntry)));
    }
    SeenEntry* e = &state->entries[state->count++];
    memset(e, 0, sizeof(*e));
    e->name = strdup(name);
    e->is_folder = is_folder;
    return e;
}

bool check_name(CheckState* state, const TarArchiveEntry* entry) {
    const bool is_folder = entry->type == TarArchiveEntryDirectory;
    if (!tar_archive_path_is_contained(entry->name) ||
        (entry->type == TarArchiveEntryHardLink && !tar_archive_path_is_contained(entry->link_name))) {
        return fail(state, ResourceArchiveCheckUnsafeName, "unsafe name \"%s\" (a \"..\" component)", entry->name);
    }
    if (!is_folder && entry->name[0] == '\0') {
        return fail(state, ResourceArchiveCheckInvalidName, "entry without a name at byte %lu",
            static_cast<unsigned long>(entry->offset));
    }
    for (const char* p = entry->name; *p != '\0'; ++p) {
        // The card's file system drops a "." or " " that ends a name, so
        // such a file would land under another name than its manifest line.
        const bool ends_segment = p[1] == '\0' || p[1] == '/';
        if (!is_storable_char(static_cast<unsigned char>(*p)) || (ends_segment && (*p == '.' || *p == ' '))) {
            return fail(state, ResourceArchiveCheckInvalidName, "name the card cannot store \"%s\"", entry->name);
        }
    }
    const char* held = held_file_hit(state, entry->name, is_folder);
    if (held != nullptr) {
        return fail(state, ResourceArchiveCheckHeldFile, "entry \"%s\" would replace %s, which the update uses",
            entry->name, held);
    }
    const char* slash = strrchr(entry->name, '/');
    if (slash != nullptr && find_seen(state, entry->name, static_cast<size_t>(slash - entry->name), true) == nullptr) {
        return fail(state, ResourceArchiveCheckFolderOrder, "\"%s\" comes before its folder", entry->name);
    }
    return true;
}

// True when the installed manifest lists `name` as a folder (or a file), so
// that the cleanup removes what the card holds under that name now.
bool installed_manifest_lists(Storage* storage, const char* name, bool as_folder) {
    ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
    bool listed = false;
    if (resource_manifest_reader_open(reader, kInstalledManifest)) {
        const ResourceManifestEntryType wanted =
            as_folder ? ResourceManifestEntryTypeDirectory : ResourceManifestEntryTypeFile;
        for (ResourceManifestEntry* e; !listed && (e = resource_manifest_reader_next(reader)) != nullptr;) {
            listed = e->type == wanted && opal_string_cmp_str(e->name, name) == 0;
        }
    }
    resource_manifest_reader_free(reader);
    return listed;
}

// A file where the archive has a folder, or the other way round, makes the
// unpack fail half-way unless the cleanup removes it first.
bool check_card(CheckState* state, const TarArchiveEntry* entry) {
    const bool is_folder = entry->type == TarArchiveEntryDirectory;
    OpalString* path = opal_string_alloc_printf("%s%s", kRoot, entry->name);
    FileInfo info = {};
    const bool conflict = storage_common_stat(state->storage, opal_string_get_cstr(path), &info) == FSE_OK &&
                          file_info_is_dir(&info) != is_folder;
    opal_string_free(path);
    if (conflict && !installed_manifest_lists(state->storage, entry->name, !is_folder)) {
        return fail(state, ResourceArchiveCheckCardConflict, "\"%s\" is a %s in the archive but a %s on the card",
            entry->name, is_folder ? "folder" : "file", is_folder ? "file" : "folder");
    }
    return true;
}

bool hash_file(CheckState* state, TarArchive* archive, const TarArchiveEntry* entry, uint8_t* md5) {
    MD5_CTX context;
    MD5Init(&context);
    for (uint32_t left = entry->size; left > 0;) {
        const size_t n = left < kPieceSize ? left : kPieceSize;
        if (!tar_archive_read_data(archive, state->piece, n)) {
            return fail(
                state, ResourceArchiveCheckUnreadable, "archive cut short or unreadable in \"%s\"", entry->name);
        }
        MD5Update(&context, state->piece, n);
        left -= static_cast<uint32_t>(n);
    }
    MD5Final(md5, &context);
    return true;
}

bool record_entry(TarArchive* archive, const TarArchiveEntry* entry, void* context) {
    auto* state = static_cast<CheckState*>(context);
    if (entry->type == TarArchiveEntryOther) {
        return true; // symbolic links and devices are not extracted
    }
    if (entry->type == TarArchiveEntryDirectory && entry->name[0] == '\0') {
        return true; // the archive's root folder
    }
    if (!check_name(state, entry) || !check_card(state, entry)) {
        return false;
    }
    if (state->count == kMaxEntries) {
        return fail(state, ResourceArchiveCheckTooManyEntries, "more than %u entries", unsigned{kMaxEntries});
    }
    switch (entry->type) {
    case TarArchiveEntryDirectory: add_seen(state, entry->name, true); break;
    case TarArchiveEntryFile: {
        uint8_t md5[MD5_DIGEST_LENGTH];
        if (!hash_file(state, archive, entry, md5)) {
            return false;
        }
        SeenEntry* e = add_seen(state, entry->name, false);
        e->size = entry->size;
        memcpy(e->md5, md5, sizeof(md5));
        state->manifests += strcmp(entry->name, kManifestName) == 0;
        break;
    }
    case TarArchiveEntryHardLink: {
        const SeenEntry* target = find_seen(state, entry->link_name, strlen(entry->link_name), false);
        if (target == nullptr) {
            return fail(state, ResourceArchiveCheckBadLink, "hard link \"%s\" to \"%s\", which is not an earlier file",
                entry->name, entry->link_name);
        }
        const uint32_t size = target->size;
        uint8_t md5[MD5_DIGEST_LENGTH];
        memcpy(md5, target->md5, sizeof(md5));
        SeenEntry* e = add_seen(state, entry->name, false); // may move the record
        e->size = size;
        memcpy(e->md5, md5, sizeof(md5));
        break;
    }
    case TarArchiveEntryOther: break;
    }
    return true;
}

// The reader's error as a check result with its reason.
void fail_walk(CheckState* state, int32_t err, uint32_t offset) {
    const unsigned long at = offset;
    const char* text = tar_archive_walk_error_text(err);
    switch (err) {
    case MTAR_EBADCHKSUM:
    case MTAR_EBADFIELD:
    case MTAR_ETOOLARGE: fail(state, ResourceArchiveCheckBadHeader, "bad header at byte %lu: %s", at, text); break;
    case MTAR_EBADPAX:
    case MTAR_ENOENTRY:
        fail(state, ResourceArchiveCheckBadExtendedHeader, "bad extended header at byte %lu: %s", at, text);
        break;
    case MTAR_ENAMETOOLONG:
        fail(state, ResourceArchiveCheckNameTooLong, "name longer than %d characters at byte %lu", MTAR_NAME_MAX, at);
        break;
    default: fail(state, ResourceArchiveCheckUnreadable, "archive cut short or unreadable at byte %lu", at); break;
    }
}

// One manifest line against the record.
bool check_manifest_line(CheckState* state) {
    ++state->line_number;
    if (state->line_too_long) {
        return fail(state, ResourceArchiveCheckManifestUnreadable, "Manifest line %lu is too long",
            static_cast<unsigned long>(state->line_number));
    }
    ResourceManifestEntry* e = &state->manifest_entry;
    const ResourceManifestLine kind = resource_manifest_parse_line(state->line, e);
    if (kind == ResourceManifestLineStop) {
        return fail(state, ResourceArchiveCheckManifestUnreadable, "Manifest line %lu has a bad size",
            static_cast<unsigned long>(state->line_number));
    }
    if (kind != ResourceManifestLineEntry) {
        return true;
    }
    const char* name = opal_string_get_cstr(e->name);
    const size_t length = opal_string_size(e->name);
    if (e->type == ResourceManifestEntryTypeDirectory && find_seen(state, name, length, true) == nullptr) {
        return fail(state, ResourceArchiveCheckManifestFolderMissing,
            "Manifest lists folder \"%s\", which the archive lacks", name);
    }
    if (e->type != ResourceManifestEntryTypeFile) {
        return true;
    }
    const SeenEntry* file = find_seen(state, name, length, false);
    if (file == nullptr) {
        return fail(state, ResourceArchiveCheckManifestFileMissing,
            "Manifest lists file \"%s\", which the archive lacks", name);
    }
    if (file->size != e->size) {
        return fail(state, ResourceArchiveCheckManifestSizeMismatch, "\"%s\" has %lu bytes, Manifest says %lu", name,
            static_cast<unsigned long>(file->size), static_cast<unsigned long>(e->size));
    }
    if (memcmp(file->md5, e->hash, sizeof(file->md5)) != 0) {
        return fail(state, ResourceArchiveCheckManifestHashMismatch, "\"%s\" differs from its MD5 in Manifest", name);
    }
    return true;
}

// Second walk: stops after the manifest, having checked each of its lines.
bool read_manifest(TarArchive* archive, const TarArchiveEntry* entry, void* context) {
    auto* state = static_cast<CheckState*>(context);
    if (entry->type != TarArchiveEntryFile || strcmp(entry->name, kManifestName) != 0) {
        return true;
    }
    // A later entry of the same name replaces an earlier one on the card:
    // the last manifest is the one installed.
    if (++state->manifests_met < state->manifests) {
        return true;
    }
    opal_string_reset(state->line);
    state->line_too_long = false;
    for (uint32_t left = entry->size; left > 0;) {
        const size_t n = left < kPieceSize ? left : kPieceSize;
        if (!tar_archive_read_data(archive, state->piece, n)) {
            return fail(
                state, ResourceArchiveCheckUnreadable, "archive cut short or unreadable in \"%s\"", kManifestName);
        }
        for (size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(state->piece[i]);
            if (c == '\n') {
                if (!check_manifest_line(state)) {
                    return false;
                }
                opal_string_reset(state->line);
                state->line_too_long = false;
            } else if (opal_string_size(state->line) < kMaxManifestLine) {
                opal_string_push_back(state->line, c);
            } else {
                state->line_too_long = true;
            }
        }
        left -= static_cast<uint32_t>(n);
    }
    if ((!opal_string_empty(state->line) || state->line_too_long) && !check_manifest_line(state)) {
        return false;
    }
    return false; // done: nothing after the manifest matters here
}

} // namespace

ResourceArchiveCheck resource_archive_check(Storage* storage, const char* archive_path,
    const ResourceArchiveHeldFiles* held, OpalString* reason, ResourceArchiveSummary* summary) {
    opal_check(storage != nullptr);
    opal_check(archive_path != nullptr);
    CheckState state = {};
    state.storage = storage;
    state.archive_path = archive_path;
    state.held = held;
    state.result = ResourceArchiveCheckOk;
    state.reason = opal_string_alloc();
    state.line = opal_string_alloc();
    state.manifest_entry.name = opal_string_alloc();
    state.piece = static_cast<uint8_t*>(malloc(kPieceSize));
    ResourceArchiveSummary found = {};

    TarArchive* archive = tar_archive_alloc(storage);
    if (!tar_archive_open(archive, archive_path, TarOpenModeReadAuto)) {
        fail(&state, ResourceArchiveCheckCannotOpen, "cannot open %s", archive_path);
    } else {
        uint32_t offset = 0;
        const int32_t walked = tar_archive_walk(archive, record_entry, &state, &offset);
        if (walked < 0 && state.result == ResourceArchiveCheckOk) {
            fail_walk(&state, walked, offset);
        }
        const bool has_manifest = find_seen(&state, kManifestName, strlen(kManifestName), false) != nullptr;
        if (state.result == ResourceArchiveCheckOk && has_manifest) {
            const int32_t read = tar_archive_walk(archive, read_manifest, &state, &offset);
            if (read < 0 && state.result == ResourceArchiveCheckOk) {
                fail_walk(&state, read, offset);
            }
        }
        found.has_manifest = has_manifest;
        for (size_t i = 0; i < state.count; ++i) {
            found.folders += state.entries[i].is_folder;
            found.files += !state.entries[i].is_folder;
        }
    }
    tar_archive_free(archive);

    if (reason != nullptr) {
        opal_string_set(reason, state.reason);
    }
    if (summary != nullptr) {
        *summary = found;
    }
    for (size_t i = 0; i < state.count; ++i) {
        free(state.entries[i].name);
    }
    free(state.entries);
    free(state.piece);
    opal_string_free(state.manifest_entry.name);
    opal_string_free(state.line);
    opal_string_free(state.reason);
    return state.result;
}
