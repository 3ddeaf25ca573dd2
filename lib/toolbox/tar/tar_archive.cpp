// Tar archive reader and extractor over the storage service. The ustar
// parsing is the microtar module's; this module gives it stream operations
// over a storage File, directly for plain tar or through a decompressing
// stream for the two compressed forms.

#include "lib/toolbox/tar/tar_archive.h"

#include <cstdlib>
#include <cstring>

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/toolbox/compress.h"
#include "lib/toolbox/path.h"
#include "microtar.h"

namespace {

constexpr const char* kTag = "TarArch";
constexpr size_t kCopyBufferSize = 16384;
constexpr uint16_t kHeatshrinkInputBufferSize = 16384;
constexpr int kOpenAttempts = 10;
constexpr uint32_t kOpenRetryDelayMs = 25;
constexpr uint8_t kGzipSignature[3] = {0x1F, 0x8B, 0x08};
constexpr uint32_t kUstarMagicOffset = 257;
// "ustar" opens both the POSIX magic ("ustar" NUL "00") and GNU's ("ustar  " NUL).
constexpr char kUstarMagic[5] = {'u', 's', 't', 'a', 'r'};

// The tar reader's stream over a compressed archive file.
struct CompressStream {
    File* stream;                   // the archive file (owned by the TarArchive)
    CompressStreamDecoder* decoder; // owned
    size_t header_skip;             // bytes before the compressed data
};

} // namespace

// The state of tar, not that of the File, decides whether the archive may be opened and whether
// freeing must close it first.
struct TarArchive {
    Storage* storage;
    File* stream; // the archive file, owned
    mtar_t tar;
    tar_unpack_file_cb unpack_cb; // may be null
    void* unpack_cb_context;
};

namespace {

// A walk's context.
struct TarArchiveWalkParams {
    TarArchive* archive;
    TarArchiveWalkCb callback;
    void* context;
};

// The unpack walk's context.
struct TarArchiveDirectoryOpParams {
    TarArchive* archive;
    const char* work_dir;
    TarArchiveNameConverter converter;
};

// --- stream operations over a plain file ---

int file_read(void* stream, void* data, unsigned size) {
    // A short read fails as a whole: asking for 512 bytes and getting 300 gives MTAR_EREADFAIL, so
    // a partly filled buffer is not taken for a full one.
    const size_t n = storage_file_read(static_cast<File*>(stream), data, size);
    return n == size ? static_cast<int>(n) : MTAR_EREADFAIL;
}

int file_write(void* stream, const void* data, unsigned size) {
    const size_t n = storage_file_write(static_cast<File*>(stream), data, size);
    return n == size ? static_cast<int>(n) : MTAR_EWRITEFAIL;
}

int file_seek(void* stream, unsigned offset) {
    return storage_file_seek(static_cast<File*>(stream), offset, true) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

int file_close(void* stream) { return storage_file_close(static_cast<File*>(stream)) ? MTAR_ESUCCESS : MTAR_EFAILURE; }

constexpr mtar_ops_t kFileOps = {file_read, file_write, file_seek, file_close};

// --- stream operations over a compressed file ---

int32_t compressed_source_read(void* context, uint8_t* buffer, size_t size) {
    File* file = static_cast<CompressStream*>(context)->stream;
    const size_t n = storage_file_read(file, buffer, size);
    // Zero bytes is ambiguous: with FSE_OK it is the end of the file and is returned as 0,
    // otherwise it is a read error. A partial read is passed on as it is.
    if (n == 0 && storage_file_get_error(file) != FSE_OK) {
        return -1;
    }
    return static_cast<int32_t>(n);
}

int compressed_read(void* stream, void* data, unsigned size) {
    auto* cs = static_cast<CompressStream*>(stream);
    return compress_stream_decoder_read(cs->decoder, static_cast<uint8_t*>(data), size) ? static_cast<int>(size)
                                                                                        : MTAR_EREADFAIL;
}

// Offsets count decompressed bytes, so they cannot be applied to the archive file directly. Offset
// 0 restarts the decoder; any other offset is left to the decoder's own seek.
int compressed_seek(void* stream, unsigned offset) {
    auto* cs = static_cast<CompressStream*>(stream);
    if (offset == 0) {
        // The file goes back to the first compressed byte, past any container header, before the
        // decoder is reset; otherwise the fresh decoder would be fed from the middle of the data.
        const bool ok = storage_file_seek(cs->stream, static_cast<uint32_t>(cs->header_skip), true) &&
                        compress_stream_decoder_reset(cs->decoder);
        return ok ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
    }
    return compress_stream_decoder_seek(cs->decoder, offset) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

// Releases what open_compressed created, the decoder and cs itself, but only closes the File. The
// decoder goes first because its read callback uses cs and the file.
int compressed_close(void* stream) {
    auto* cs = static_cast<CompressStream*>(stream);
    compress_stream_decoder_free(cs->decoder);
    const bool ok = storage_file_close(cs->stream);
    free(cs);
    return ok ? MTAR_ESUCCESS : MTAR_EFAILURE;
}

// There is no write operation because the compressed forms are opened for reading only.
constexpr mtar_ops_t kCompressedOps = {compressed_read, nullptr, compressed_seek, compressed_close};

// --- opening ---

bool read_at(File* file, uint32_t offset, void* data, size_t size) {
    return storage_file_seek(file, offset, true) && storage_file_read(file, data, size) == size;
}

// Tells the archive's form from its first bytes, on a handle of its own.
bool detect_mode(Storage* storage, const char* path, TarOpenMode* mode) {
    File* file = storage_file_alloc(storage);
    if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Cannot open file: %s", path);
        storage_file_free(file);
        return false;
    }
    uint8_t head[8];
    // Each probe seeks for itself, so the order of the tests does not depend on where the last
    // read stopped. A file too short for a probe simply fails it and falls through to the next.
    if (read_at(file, 0, head, 4) && memcmp(head, "HSDS", 4) == 0) {
        opal_log_print_format(OpalLogLevelDebug, kTag, "Heatshrink detected");
        *mode = TarOpenModeReadHeatshrink;
    } else if (read_at(file, 0, head, 4) && memcmp(head, kGzipSignature, sizeof(kGzipSignature)) == 0) {
        opal_log_print_format(OpalLogLevelDebug, kTag, "Gzip detected");
        *mode = TarOpenModeReadGzip;
    } else if (read_at(file, kUstarMagicOffset, head, sizeof(kUstarMagic)) &&
               memcmp(head, kUstarMagic, sizeof(kUstarMagic)) == 0) {
        opal_log_print_format(OpalLogLevelDebug, kTag, "Tarball detected");
        *mode = TarOpenModeRead;
    } else {
        opal_log_print_format(OpalLogLevelWarn, kTag, "File format cannot be recognized, assuming TAR");
        *mode = TarOpenModeRead;
    }
    storage_file_free(file);
    return true;
}

// Starts the tar reader over a decompressing stream of the open file.
bool open_compressed(TarArchive* archive, TarOpenMode mode) {
    size_t header_skip = 0;
    CompressConfigHeatshrink config = {};
    if (mode == TarOpenModeReadHeatshrink) {
        HeatshrinkStreamHeader header;
        if (storage_file_read(archive->stream, &header, sizeof(header)) != sizeof(header) ||
            header.magic != HEATSHRINK_STREAM_MAGIC) {
            return false;
        }
        config = {header.window_sz2, header.lookahead_sz2, kHeatshrinkInputBufferSize};
        header_skip = sizeof(header);
    }
    auto* cs = static_cast<CompressStream*>(malloc(sizeof(CompressStream)));
    cs->stream = archive->stream;
    cs->header_skip = header_skip;
    cs->decoder =
        compress_stream_decoder_alloc(mode == TarOpenModeReadHeatshrink ? CompressTypeHeatshrink : CompressTypeGzip,
            &config, compressed_source_read, cs);
    if (cs->decoder == nullptr) {
        free(cs);
        return false;
    }
    mtar_init(&archive->tar, 'r', &kCompressedOps, cs);
    return true;
}

// --- unpacking ---

bool extract_file(TarArchive* archive, mtar_t* tar, uint32_t size, const char* path) {
    File* file = storage_file_alloc(archive->storage);
    bool opened = false;
    for (int attempt = 1; attempt <= kOpenAttempts && !opened; ++attempt) {
        opened = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
        if (!opened) {
            opal_log_print_format(
                OpalLogLevelWarn, kTag, "Failed to open '%s', reties: %d", path, kOpenAttempts - attempt);
            storage_file_close(file);
            opal_delay_ms(kOpenRetryDelayMs);
        }
    }
    if (!opened) {
        storage_file_free(file);
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(malloc(kCopyBufferSize));
    bool ok = true;
    for (uint32_t left = size; ok && left > 0;) {
        const unsigned piece = left < kCopyBufferSize ? left : static_cast<unsigned>(kCopyBufferSize);
        // A short write is a failure too: the file would silently lack data.
        ok = mtar_read_data(tar, buffer, piece) == MTAR_ESUCCESS && storage_file_write(file, buffer, piece) == piece;
        left -= piece;
    }
    if (!ok) {
        opal_log_print_format(OpalLogLevelError, kTag, "Failed to extract '%s'", path);
    }
    free(buffer);
    storage_file_free(file);
    return ok;
}

// Copies an extracted file to a second name (a hard link's copy).
bool copy_file(TarArchive* archive, const char* from, const char* to) {
    File* in = storage_file_alloc(archive->storage);
    File* out = storage_file_alloc(archive->storage);
    bool ok = storage_file_open(in, from, FSAM_READ, FSOM_OPEN_EXISTING) &&
              storage_file_open(out, to, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    auto* buffer = static_cast<uint8_t*>(malloc(kCopyBufferSize));
    while (ok) {
        const size_t n = storage_file_read(in, buffer, kCopyBufferSize);
        if (n == 0) {
            ok = storage_file_get_error(in) == FSE_OK;
            break;
        }
        ok = storage_file_write(out, buffer, n) == n;
    }
    if (!ok) {
        opal_log_print_format(OpalLogLevelError, kTag, "Failed to copy '%s' to '%s'", from, to);
    }
    free(buffer);
    storage_file_free(out);
    storage_file_free(in);
    return ok;
}

// A hard link becomes a copy of its target, which an earlier entry wrote.
int unpack_hard_link(TarArchiveDirectoryOpParams* params, const mtar_header_t* header, const char* path) {
    TarArchive* archive = params->archive;
    if (!tar_archive_path_is_contained(header->linkname) || header->linkname[0] == '\0') {
        opal_log_print_format(OpalLogLevelWarn, kTag, "unsafe link target, skipping entry \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }
    OpalString* target = opal_string_alloc();
    path_concat(params->work_dir, header->linkname, target);
    int result = MTAR_ESUCCESS;
    if (!storage_file_exists(archive->storage, opal_string_get_cstr(target))) {
        opal_log_print_format(OpalLogLevelWarn, kTag, "link target \"%s\" not extracted, skipping entry \"%s\"",
            header->linkname, header->name);
    } else {
        opal_log_print_format(OpalLogLevelDebug, kTag, "Copying '%s' to '%s'", header->linkname, header->name);
        if (!copy_file(archive, opal_string_get_cstr(target), path)) {
            result = MTAR_EFAILURE;
        }
    }
    opal_string_free(target);
    return result;
}

int unpack_entry(mtar_t* tar, const mtar_header_t* header, void* context) {
    auto* params = static_cast<TarArchiveDirectoryOpParams*>(context);
    TarArchive* archive = params->archive;
    const bool is_directory = header->type == MTAR_TDIR;
    if (archive->unpack_cb != nullptr && !archive->unpack_cb(header->name, is_directory, archive->unpack_cb_context)) {
        opal_log_print_format(OpalLogLevelWarn, kTag, "filter: skipping entry \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }
    const bool is_link = header->type == MTAR_TLNK;
    if (!is_directory && !is_link && header->type != MTAR_TREG) {
        opal_log_print_format(OpalLogLevelWarn, kTag, "not extracting unsupported type \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }
    // The reader gives names without "." and empty segments: the archive's
    // root folder ("./" or "/") has an empty name.
    if (is_directory && header->name[0] == '\0') {
        return MTAR_ESUCCESS;
    }
    OpalString* name = opal_string_alloc_set_str(header->name);
    if (!is_directory) {
        if (!is_link) {
            opal_log_print_format(OpalLogLevelDebug, kTag, "Extracting %u bytes to '%s'",
                static_cast<unsigned>(header->size), header->name);
        }
        if (params->converter != nullptr) {
            params->converter(name);
        }
    }
    OpalString* path = opal_string_alloc();
    path_concat(params->work_dir, opal_string_get_cstr(name), path);
    int result = MTAR_ESUCCESS;
    if (!tar_archive_path_is_contained(opal_string_get_cstr(name))) {
        // A name with ".." could reach outside the destination.
        opal_log_print_format(OpalLogLevelWarn, kTag, "unsafe path, skipping entry \"%s\"", header->name);
    } else if (is_directory) {
        if (!storage_simply_mkdir(archive->storage, opal_string_get_cstr(path))) {
            opal_log_print_format(OpalLogLevelError, kTag, "Failed to create folder '%s'", opal_string_get_cstr(path));
            result = MTAR_EFAILURE;
        }
    } else if (is_link) {
        result = unpack_hard_link(params, header, opal_string_get_cstr(path));
    } else if (!extract_file(archive, tar, header->size, opal_string_get_cstr(path))) {
        result = MTAR_EFAILURE;
    }
    opal_string_free(path);
    opal_string_free(name);
    return result;
}

TarArchiveEntryType entry_type_of(uint32_t type) {
    switch (type) {
    case MTAR_TREG: return TarArchiveEntryFile;
    case MTAR_TDIR: return TarArchiveEntryDirectory;
    case MTAR_TLNK: return TarArchiveEntryHardLink;
    default: return TarArchiveEntryOther;
    }
}

// Stops the walk for a false callback with a code of its own.
constexpr int kWalkStoppedCode = 1;
static_assert(kWalkStoppedCode == TarArchiveWalkStopped, "the walk's stop code is the result");

int walk_entry(mtar_t* tar, const mtar_header_t* header, void* context) {
    auto* params = static_cast<TarArchiveWalkParams*>(context);
    const TarArchiveEntry entry = {
        entry_type_of(header->type), header->name, header->linkname, header->size, tar->entry};
    return params->callback(params->archive, &entry, params->context) ? int{MTAR_ESUCCESS} : kWalkStoppedCode;
}

// Saturates instead of wrapping negative: 3000000000 becomes 2147483647.
int32_t clamp_to_int32(uint64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

} // namespace

int32_t tar_archive_walk(TarArchive* archive, TarArchiveWalkCb cb, void* context, uint32_t* stop_offset) {
    opal_check(archive != nullptr);
    opal_check(cb != nullptr);
    if (!mtar_is_open(&archive->tar) || archive->tar.access != 'r') {
        return MTAR_EACCESS;
    }
    TarArchiveWalkParams params = {archive, cb, context};
    const int err = mtar_foreach(&archive->tar, walk_entry, &params);
    if (stop_offset != nullptr) {
        *stop_offset = archive->tar.entry;
    }
    return err;
}

bool tar_archive_read_data(TarArchive* archive, void* data, size_t size) {
    opal_check(archive != nullptr);
    opal_check(data != nullptr || size == 0);
    return size <= UINT32_MAX && mtar_read_data(&archive->tar, data, static_cast<unsigned>(size)) == MTAR_ESUCCESS;
}

const char* tar_archive_walk_error_text(int32_t result) { return mtar_strerror(result); }

// Splits at each "/" and at the terminator, so the last component is tested before true is
// returned. "a/ .. /b" is refused because the middle part trims to "..", while "a/..b" passes. An
// empty path passes.
bool tar_archive_path_is_contained(const char* path) {
    opal_check(path != nullptr);
    const char* segment = path;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\0') {
            // Components are compared as the storage layer sees them after
            // the path helpers trim white space around a joined name.
            const char* begin = segment;
            const char* end = p;
            while (begin < end && (*begin == ' ' || *begin == '\t' || *begin == '\r' || *begin == '\n')) {
                ++begin;
            }
            while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) {
                --end;
            }
            if (end - begin == 2 && begin[0] == '.' && begin[1] == '.') {
                return false;
            }
            if (*p == '\0') {
                return true;
            }
            segment = p + 1;
        }
    }
}

TarArchive* tar_archive_alloc(Storage* storage) {
    opal_check(storage != nullptr);
    auto* archive = static_cast<TarArchive*>(malloc(sizeof(TarArchive)));
    // Zeroing matters for tar: mtar_is_open is asked about it before any mtar_init has run. It
    // also leaves the filter unset.
    memset(archive, 0, sizeof(*archive));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    return archive;
}

void tar_archive_free(TarArchive* archive) {
    opal_check(archive != nullptr);
    // Closing must come before the handle is freed, because the close operation still works on
    // that File.
    if (mtar_is_open(&archive->tar)) {
        mtar_close(&archive->tar);
    }
    storage_file_free(archive->stream);
    free(archive);
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    opal_check(archive != nullptr);
    opal_check(path != nullptr);
    opal_check(!mtar_is_open(&archive->tar), "tar archive already open");
    if (mode == TarOpenModeReadAuto && !detect_mode(archive->storage, path, &mode)) {
        return false;
    }
    FS_AccessMode access;
    FS_OpenMode open_mode;
    switch (mode) {
    case TarOpenModeRead:
    case TarOpenModeReadGzip:
    case TarOpenModeReadHeatshrink:
        access = FSAM_READ;
        open_mode = FSOM_OPEN_EXISTING;
        break;
    case TarOpenModeWrite:
        access = FSAM_WRITE;
        open_mode = FSOM_CREATE_ALWAYS;
        break;
    default: return false;
    }
    if (!storage_file_open(archive->stream, path, access, open_mode)) {
        storage_file_close(archive->stream);
        return false;
    }
    if (mode == TarOpenModeRead || mode == TarOpenModeWrite) {
        mtar_init(&archive->tar, mode == TarOpenModeRead ? 'r' : 'w', &kFileOps, archive->stream);
        return true;
    }
    if (!open_compressed(archive, mode)) {
        storage_file_close(archive->stream);
        return false;
    }
    return true;
}

// The context is kept as a bare pointer, so it must stay valid for as long as an unpack may call
// the filter.
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
    opal_check(archive != nullptr);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total) {
    opal_check(archive != nullptr);
    if (!mtar_is_open(&archive->tar) || archive->tar.access != 'r') {
        return false;
    }
    // For compressed archives this is how far the decoder has pulled input, which can be ahead of
    // the entry being written.
    if (processed != nullptr) {
        *processed = clamp_to_int32(storage_file_tell(archive->stream));
    }
    if (total != nullptr) {
        *total = clamp_to_int32(storage_file_size(archive->stream));
    }
    return true;
}

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    opal_check(archive != nullptr);
    opal_check(destination != nullptr);
    opal_log_print_format(OpalLogLevelInfo, kTag, "Restoring '%s'", destination);
    // Lives on the stack, which is enough because the walk finishes before this function returns.
    TarArchiveDirectoryOpParams params = {archive, destination, converter};
    const int err = mtar_foreach(&archive->tar, unpack_entry, &params);
    if (err != MTAR_ESUCCESS) {
        opal_log_print_format(OpalLogLevelError, kTag, "Unpacking failed: %s", mtar_strerror(err));
        return false;
    }
    return true;
}
