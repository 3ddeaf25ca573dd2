// ustar reader and writer. See microtar.h for the reading rules.

#include "microtar.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr uint32_t kBlock = 512;

// Offsets and widths of the ustar header fields.
struct Field {
    uint16_t offset;
    uint8_t width;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kOwner{108, 8};
constexpr Field kGroup{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr uint16_t kTypeOffset = 156;
constexpr Field kLinkname{157, 100};
constexpr uint16_t kMagicOffset = 257; // "ustar" NUL "00"

struct ErrorText {
    int code;
    const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {MTAR_ESUCCESS, "success"},
    {MTAR_EFAILURE, "failure"},
    {MTAR_EOPENFAIL, "could not open"},
    {MTAR_EREADFAIL, "could not read"},
    {MTAR_EWRITEFAIL, "could not write"},
    {MTAR_ESEEKFAIL, "could not seek"},
    {MTAR_EBADCHKSUM, "bad checksum"},
    {MTAR_ENULLRECORD, "null record"},
    {MTAR_ENOTFOUND, "file not found"},
    {MTAR_EBADFIELD, "bad numeric field"},
    {MTAR_ETOOLARGE, "entry too large"},
    {MTAR_ENAMETOOLONG, "name too long"},
    {MTAR_EACCESS, "wrong access mode"},
};

uint64_t round_up_to_block(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Octal digits up to a NUL or the field's end; false on any other character.
bool parse_octal(const char* block, Field field, uint64_t* value) {
    uint64_t v = 0;
    for (unsigned i = 0; i < field.width; ++i) {
        const char c = block[field.offset + i];
        if (c == '\0') {
            break;
        }
        if (c < '0' || c > '7') {
            return false;
        }
        v = (v << 3) | static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

// Writes value as zero-padded octal filling width - 1 digits and a NUL;
// false when it does not fit.
bool format_octal(char* block, Field field, uint64_t value) {
    const unsigned digits = field.width - 1u;
    for (unsigned i = digits; i-- > 0;) {
        block[field.offset + i] = static_cast<char>('0' + (value & 7u));
        value >>= 3;
    }
    block[field.offset + digits] = '\0';
    return value == 0;
}

void copy_text(char* dst, const char* block, Field field) {
    memcpy(dst, block + field.offset, field.width);
    dst[field.width] = '\0';
}

uint32_t checksum_of(const char* block) {
    uint32_t sum = 0;
    for (unsigned i = 0; i < kBlock; ++i) {
        const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.width;
        sum += in_field ? uint32_t{' '} : static_cast<unsigned char>(block[i]);
    }
    return sum;
}

int parse_header(mtar_t* tar) {
    const char* b = tar->block;
    if (b[kChecksum.offset] == '\0') {
        return MTAR_ENULLRECORD;
    }
    uint64_t stored = 0;
    if (!parse_octal(b, kChecksum, &stored) || stored != checksum_of(b)) {
        return MTAR_EBADCHKSUM;
    }
    uint64_t mode = 0, owner = 0, group = 0, size = 0, mtime = 0;
    if (!parse_octal(b, kMode, &mode) || !parse_octal(b, kOwner, &owner) || !parse_octal(b, kGroup, &group) ||
        !parse_octal(b, kSize, &size) || !parse_octal(b, kMtime, &mtime)) {
        return MTAR_EBADFIELD;
    }
    // The next header must still have a 32-bit position.
    const uint64_t next = uint64_t{tar->entry} + kBlock + round_up_to_block(size);
    if (size > UINT32_MAX || next > UINT32_MAX) {
        return MTAR_ETOOLARGE;
    }
    mtar_header_t* h = &tar->header;
    h->mode = static_cast<uint32_t>(mode);
    h->owner = static_cast<uint32_t>(owner);
    h->group = static_cast<uint32_t>(group);
    h->size = static_cast<uint32_t>(size);
    h->mtime = mtime;
    const char type = b[kTypeOffset];
    h->type = type == '\0' ? uint32_t{MTAR_TREG} : static_cast<unsigned char>(type);
    copy_text(h->name, b, kName);
    copy_text(h->linkname, b, kLinkname);
    return MTAR_ESUCCESS;
}

int seek_to(mtar_t* tar, uint32_t position) {
    if (tar->pos == position) {
        return MTAR_ESUCCESS;
    }
    const int err = tar->ops->seek(tar->stream, position);
    if (err < 0) {
        return err;
    }
    tar->pos = position;
    return MTAR_ESUCCESS;
}

// Result of an operation asked to move `size` bytes that answered `n`; the
// position advances only when all of them moved.
int account(mtar_t* tar, int n, unsigned size, int short_code) {
    if (n < 0) {
        return n;
    }
    if (static_cast<unsigned>(n) != size) {
        return short_code;
    }
    tar->pos += size;
    return MTAR_ESUCCESS;
}

int read_exact(mtar_t* tar, void* data, unsigned size) {
    if (size == 0) {
        return MTAR_ESUCCESS;
    }
    return account(tar, tar->ops->read(tar->stream, data, size), size, MTAR_EREADFAIL);
}

int write_exact(mtar_t* tar, const void* data, unsigned size) {
    if (tar->ops->write == nullptr) {
        return MTAR_EWRITEFAIL;
    }
    if (size == 0) {
        return MTAR_ESUCCESS;
    }
    return account(tar, tar->ops->write(tar->stream, data, size), size, MTAR_EWRITEFAIL);
}

int write_zeros(mtar_t* tar, uint32_t count) {
    static const char zeros[64] = {};
    while (count > 0) {
        const unsigned n = count < sizeof(zeros) ? count : sizeof(zeros);
        const int err = write_exact(tar, zeros, n);
        if (err != MTAR_ESUCCESS) {
            return err;
        }
        count -= n;
    }
    return MTAR_ESUCCESS;
}

bool usable(const mtar_t* tar, char access) { return tar != nullptr && tar->ops != nullptr && tar->access == access; }

} // namespace

const char* mtar_strerror(int err) {
    for (const ErrorText& e : kErrorTexts) {
        if (e.code == err) {
            return e.text;
        }
    }
    return "unknown error";
}

int mtar_init(mtar_t* tar, char access, const mtar_ops_t* ops, void* stream) {
    if (tar == nullptr || ops == nullptr || ops->read == nullptr || ops->seek == nullptr || ops->close == nullptr ||
        (access != 'r' && access != 'w')) {
        return MTAR_EFAILURE;
    }
    memset(tar, 0, sizeof(*tar));
    tar->ops = ops;
    tar->stream = stream;
    tar->access = access;
    return MTAR_ESUCCESS;
}

bool mtar_is_open(const mtar_t* tar) { return tar != nullptr && tar->ops != nullptr; }

int mtar_close(mtar_t* tar) {
    if (!mtar_is_open(tar)) {
        return MTAR_EFAILURE;
    }
    const int err = tar->ops->close(tar->stream);
    tar->ops = nullptr;
    tar->stream = nullptr;
    tar->has_header = false;
    return err < 0 ? err : MTAR_ESUCCESS;
}

int mtar_rewind(mtar_t* tar) {
    if (!usable(tar, 'r')) {
        return tar != nullptr && tar->ops != nullptr ? MTAR_EACCESS : MTAR_EFAILURE;
    }
    // Always through the stream: for a decompressing stream this restarts
    // the decoder.
    const int err = tar->ops->seek(tar->stream, 0);
    if (err < 0) {
        return err;
    }
    tar->pos = 0;
    tar->entry = 0;
    tar->has_header = false;
    tar->remaining_data = 0;
    return MTAR_ESUCCESS;
}

int mtar_read_header(mtar_t* tar, mtar_header_t* header) {
    if (!usable(tar, 'r')) {
        return tar != nullptr && tar->ops != nullptr ? MTAR_EACCESS : MTAR_EFAILURE;
    }
    if (!tar->has_header) {
        int err = seek_to(tar, tar->entry);
        if (err == MTAR_ESUCCESS) {
            err = read_exact(tar, tar->block, kBlock);
        }
        if (err == MTAR_ESUCCESS) {
            err = parse_header(tar);
        }
        if (err != MTAR_ESUCCESS) {
            return err;
        }
        tar->has_header = true;
        tar->remaining_data = tar->header.size;
    }
    if (header != nullptr) {
        *header = tar->header;
    }
    return MTAR_ESUCCESS;
}

int mtar_read_data(mtar_t* tar, void* data, unsigned size) {
    int err = mtar_read_header(tar, nullptr);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    if (data == nullptr || size > tar->remaining_data) {
        return MTAR_EFAILURE;
    }
    const uint32_t at = tar->entry + kBlock + (tar->header.size - tar->remaining_data);
    err = seek_to(tar, at);
    if (err == MTAR_ESUCCESS) {
        err = read_exact(tar, data, size);
    }
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    tar->remaining_data -= size;
    return MTAR_ESUCCESS;
}

int mtar_next(mtar_t* tar) {
    const int err = mtar_read_header(tar, nullptr);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    // parse_header has checked that this fits.
    tar->entry += kBlock + static_cast<uint32_t>(round_up_to_block(tar->header.size));
    tar->has_header = false;
    tar->remaining_data = 0;
    return MTAR_ESUCCESS;
}

int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* context) {
    if (cb == nullptr) {
        return MTAR_EFAILURE;
    }
    int err = mtar_rewind(tar);
    while (err == MTAR_ESUCCESS) {
        mtar_header_t header;
        err = mtar_read_header(tar, &header);
        if (err == MTAR_ENULLRECORD) {
            return MTAR_ESUCCESS;
        }
        if (err != MTAR_ESUCCESS) {
            break;
        }
        err = cb(tar, &header, context);
        if (err == MTAR_ESUCCESS) {
            err = mtar_next(tar);
        }
    }
    return err;
}

int mtar_find(mtar_t* tar, const char* name, mtar_header_t* header) {
    if (name == nullptr) {
        return MTAR_EFAILURE;
    }
    // The walk stops at the match, which stays the current entry.
    constexpr int kFound = 1;
    const int err = mtar_foreach(
        tar,
        [](mtar_t*, const mtar_header_t* h, void* wanted) {
            return strcmp(h->name, static_cast<const char*>(wanted)) == 0 ? kFound : int{MTAR_ESUCCESS};
        },
        const_cast<char*>(name));
    if (err == kFound) {
        if (header != nullptr) {
            *header = tar->header;
        }
        return MTAR_ESUCCESS;
    }
    return err == MTAR_ESUCCESS ? MTAR_ENOTFOUND : err;
}

int mtar_write_header(mtar_t* tar, const mtar_header_t* header) {
    if (!usable(tar, 'w') || header == nullptr) {
        return tar != nullptr && tar->ops != nullptr && header != nullptr ? MTAR_EACCESS : MTAR_EFAILURE;
    }
    if (tar->remaining_data != 0) {
        return MTAR_EFAILURE; // the previous entry's data is incomplete
    }
    const size_t name_len = strnlen(header->name, sizeof(header->name));
    const size_t link_len = strnlen(header->linkname, sizeof(header->linkname));
    if (name_len > kName.width || link_len > kLinkname.width) {
        return MTAR_ENAMETOOLONG;
    }
    char* b = tar->block;
    memset(b, 0, kBlock);
    memcpy(b + kName.offset, header->name, name_len);
    memcpy(b + kLinkname.offset, header->linkname, link_len);
    if (!format_octal(b, kMode, header->mode) || !format_octal(b, kOwner, header->owner) ||
        !format_octal(b, kGroup, header->group) || !format_octal(b, kSize, header->size) ||
        !format_octal(b, kMtime, header->mtime)) {
        return MTAR_ETOOLARGE;
    }
    b[kTypeOffset] = static_cast<char>(header->type);
    memcpy(b + kMagicOffset,
        "ustar\0"
        "00",
        8);
    // Six digits, a NUL and a space, as the checksum is usually written.
    const uint32_t sum = checksum_of(b);
    format_octal(b, Field{kChecksum.offset, 7}, sum);
    b[kChecksum.offset + 7] = ' ';
    const int err = write_exact(tar, b, kBlock);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    tar->remaining_data = header->size;
    return MTAR_ESUCCESS;
}

int mtar_write_file_header(mtar_t* tar, const char* name, uint32_t size) {
    if (name == nullptr) {
        return MTAR_EFAILURE;
    }
    mtar_header_t h = {};
    if (strlen(name) > kName.width) {
        return MTAR_ENAMETOOLONG;
    }
    memcpy(h.name, name, strlen(name));
    h.size = size;
    h.type = MTAR_TREG;
    h.mode = 0644;
    return mtar_write_header(tar, &h);
}

int mtar_write_dir_header(mtar_t* tar, const char* name) {
    if (name == nullptr) {
        return MTAR_EFAILURE;
    }
    mtar_header_t h = {};
    if (strlen(name) > kName.width) {
        return MTAR_ENAMETOOLONG;
    }
    memcpy(h.name, name, strlen(name));
    h.type = MTAR_TDIR;
    h.mode = 0755;
    return mtar_write_header(tar, &h);
}

int mtar_write_data(mtar_t* tar, const void* data, unsigned size) {
    if (!usable(tar, 'w') || (data == nullptr && size > 0)) {
        return MTAR_EFAILURE;
    }
    if (size > tar->remaining_data) {
        return MTAR_EFAILURE;
    }
    int err = write_exact(tar, data, size);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    tar->remaining_data -= size;
    if (tar->remaining_data == 0) {
        err = write_zeros(tar, static_cast<uint32_t>(round_up_to_block(tar->pos) - tar->pos));
    }
    return err;
}

int mtar_finalize(mtar_t* tar) {
    if (!usable(tar, 'w') || tar->remaining_data != 0) {
        return MTAR_EFAILURE;
    }
    return write_zeros(tar, kBlock * 2);
}
