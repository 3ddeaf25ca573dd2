// ustar reader and writer. See microtar.h for the reading rules.

#include "microtar.h"

#include <cstddef>
#include <cstring>

namespace {

// Headers take one block and entry data is padded to a multiple of it, so this size drives the
// position arithmetic of both reader and writer.
constexpr uint32_t kBlock = 512;

// Offsets and widths of the ustar header fields.
struct Field {
    uint16_t offset;
    uint8_t width;
};
// Each pair is offset, then width; fields without a NUL may use their full width, so readers of
// these bytes must bound themselves by the width.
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
constexpr Field kPrefix{345, 155};     // POSIX ustar only; GNU's old format keeps times there

// Types of the extended headers that describe the entry after them.
constexpr char kTypePax = 'x';
constexpr char kTypePaxGlobal = 'g';
constexpr char kTypeGnuLongName = 'L';
constexpr char kTypeGnuLongLink = 'K';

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
    {MTAR_EBADPAX, "bad pax record"},
    {MTAR_ENOENTRY, "extended header without an entry"},
};

// 0 stays 0, 1 and 512 give 512, and 513 gives 1024. The sum can wrap for values near the 64-bit
// limit, so next_position tests the size itself as well.
uint64_t round_up_to_block(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// A numeric field: octal digits led by spaces and ended by a NUL, a space or
// the field's end, or GNU's base-256 form (first byte 0x80, the rest a
// big-endian number). False on any other character and on a negative
// base-256 value.
bool parse_number(const char* block, Field field, uint64_t* value) {
    const auto* f = reinterpret_cast<const unsigned char*>(block + field.offset);
    uint64_t v = 0;
    // Base-256 form: the marker byte carries no value, and the bytes after it are shifted in from
    // the most significant down. Leading zero bytes are harmless, since only a value with its top
    // byte in use blocks another shift.
    if (f[0] == 0x80) {
        for (unsigned i = 1; i < field.width; ++i) {
            if (v >> 56 != 0) {
                return false; // does not fit 64 bits
            }
            v = (v << 8) | f[i];
        }
        *value = v;
        return true;
    }
    unsigned i = 0;
    while (i < field.width && f[i] == ' ') {
        ++i;
    }
    // "0000644" gives 420. A field of only spaces or NULs gives 0 and counts as valid, and
    // whatever follows the ending NUL or space is not examined.
    for (; i < field.width && f[i] != '\0' && f[i] != ' '; ++i) {
        // The shift by 3 would lose bits once any of the top three are set, so such a value is
        // refused first.
        if (f[i] < '0' || f[i] > '7' || v >> 61 != 0) {
            return false;
        }
        v = (v << 3) | static_cast<uint64_t>(f[i] - '0');
    }
    *value = v;
    return true;
}

// Writes value as zero-padded octal filling width - 1 digits and a NUL;
// false when it does not fit.
bool format_octal(char* block, Field field, uint64_t value) {
    // The last byte is kept for the NUL: a field of width 8 holds seven digits, and 0644 becomes
    // "0000644". Digits are taken from the low end, so a remainder left in value means it did not
    // fit; the field then holds only the low digits and the caller must discard the block.
    const unsigned digits = field.width - 1u;
    for (unsigned i = digits; i-- > 0;) {
        block[field.offset + i] = static_cast<char>('0' + (value & 7u));
        value >>= 3;
    }
    block[field.offset + digits] = '\0';
    return value == 0;
}

// The checksum field counts as spaces because its final content depends on the sum. The reader can
// therefore check a filled field and the writer can sum the block before filling it. Bytes are
// added as unsigned, as a signed char would change the sum for names with bytes above 127.
uint32_t checksum_of(const char* block) {
    uint32_t sum = 0;
    for (unsigned i = 0; i < kBlock; ++i) {
        const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.width;
        sum += in_field ? uint32_t{' '} : static_cast<unsigned char>(block[i]);
    }
    return sum;
}

bool is_zero_block(const char* block) {
    for (unsigned i = 0; i < kBlock; ++i) {
        if (block[i] != '\0') {
            return false;
        }
    }
    return true;
}

// Drops "." and empty segments in place: "./a//b/" becomes "a/b".
void normalise_name(char* name) {
    // out never passes p: every segment after the first has a "/" before it in the input, which
    // leaves room for the one written here. Source and target can still overlap, hence memmove.
    // For "./a//b/" the "." is dropped, "a" moves to the front, the empty segment is skipped and
    // "/b" is appended. A name of only dropped segments, such as "./", ends up empty.
    char* out = name;
    const char* p = name;
    while (*p != '\0') {
        const char* end = p;
        while (*end != '\0' && *end != '/') {
            ++end;
        }
        const size_t len = static_cast<size_t>(end - p);
        // Only a segment that is exactly "." goes; "..", ".x" and other names starting with a dot
        // stay.
        if (len > 0 && !(len == 1 && p[0] == '.')) {
            if (out != name) {
                *out++ = '/';
            }
            memmove(out, p, len);
            out += len;
        }
        p = *end == '/' ? end + 1 : end;
    }
    *out = '\0';
}

// Normalises the NUL-ended name in src (which it changes) and copies it to
// dst; false when it is longer than MTAR_NAME_MAX even then.
bool take_name(char* dst, char* src) {
    normalise_name(src);
    const size_t n = strlen(src);
    // dst must hold MTAR_NAME_MAX + 1 bytes, as the copy includes the NUL. On failure dst is left
    // untouched.
    if (n > MTAR_NAME_MAX) {
        return false;
    }
    memcpy(dst, src, n + 1);
    return true;
}

// Room for a name that normalising shortens to MTAR_NAME_MAX (a "./" or a
// few doubled "/"), so that only names that are really too long fail.
constexpr size_t kRawNameRoom = MTAR_NAME_MAX + 8;

// Checksum and numeric fields of the header block in tar->block.
struct RawHeader {
    uint64_t mode, owner, group, size, mtime;
    char type;
};

int parse_block(mtar_t* tar, RawHeader* raw) {
    const char* b = tar->block;
    uint64_t stored = 0;
    // A blank checksum field parses as 0 and still fails, because the eight counted spaces alone
    // make the sum at least 256.
    if (!parse_number(b, kChecksum, &stored) || stored != checksum_of(b)) {
        return MTAR_EBADCHKSUM;
    }
    if (!parse_number(b, kMode, &raw->mode) || !parse_number(b, kOwner, &raw->owner) ||
        !parse_number(b, kGroup, &raw->group) || !parse_number(b, kSize, &raw->size) ||
        !parse_number(b, kMtime, &raw->mtime)) {
        return MTAR_EBADFIELD;
    }
    raw->type = b[kTypeOffset];
    return MTAR_ESUCCESS;
}

// The entry at `at` ends with its data; the next header must still have a
// 32-bit position.
int next_position(uint32_t at, uint64_t size, uint32_t* next) {
    // An entry at 0 with 1000 bytes of data gives 0 + 512 + 1024 = 1536. The sum is made in 64
    // bits so that the limit can be tested before narrowing, and *next is written only on success.
    const uint64_t n = uint64_t{at} + kBlock + round_up_to_block(size);
    if (size > UINT32_MAX || n > UINT32_MAX) {
        return MTAR_ETOOLARGE;
    }
    *next = static_cast<uint32_t>(n);
    return MTAR_ESUCCESS;
}

int seek_to(mtar_t* tar, uint32_t position);
int read_exact(mtar_t* tar, void* data, unsigned size);

// A GNU long name or long link record: the name as its data, NUL-ended.
int read_long_name(mtar_t* tar, uint32_t data_at, uint64_t size, char* dst) {
    // GNU tar counts the closing NUL.
    char name[kRawNameRoom + 1];
    // Checked before reading, since size comes from the archive and name is a fixed buffer with
    // one byte spare for the NUL added below.
    if (size > kRawNameRoom) {
        return MTAR_ENAMETOOLONG;
    }
    int err = seek_to(tar, data_at);
    if (err == MTAR_ESUCCESS) {
        err = read_exact(tar, name, static_cast<unsigned>(size));
    }
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    // Closes the name even when the record has no NUL of its own; an earlier NUL in the data ends
    // it sooner.
    name[size] = '\0';
    return take_name(dst, name) ? MTAR_ESUCCESS : MTAR_ENAMETOOLONG;
}

// Reads a pax header's records, "<length> <key>=<value>\n" each, where the
// length counts the whole record, its own digits and the newline included.
// Only "path", "linkpath" and "size" are kept; other records are skipped
// without being held, so the header's size needs no bound of its own.
class PaxParser {
public:
    // Feeds on bytes in chunks of any size, keeping its place in the members, so a record may
    // straddle two blocks. Take "12 path=a/b\n": the digits set length_ to 12, the space is byte
    // 3, "=" is byte 8, the value runs to byte 11, and byte 12 must be the newline. end_record
    // then stores the value in the archive's pending fields and resets for the next record.
    explicit PaxParser(mtar_t* tar) : tar_(tar) {}

    int feed(const char* data, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            const int err = step(data[i]);
            if (err != MTAR_ESUCCESS) {
                return err;
            }
        }
        return MTAR_ESUCCESS;
    }

    // At the end of the header's data: no record may be left open.
    int finish() { return state_ == State::Length && length_digits_ == 0 ? MTAR_ESUCCESS : MTAR_EBADPAX; }

private:
    enum class State : uint8_t {
        Length,
        Key,
        Value
    };
    enum class Key : uint8_t {
        Other,
        Path,
        Linkpath,
        Size
    };

    int step(char c) {
        // Counted before the byte is handled, so used_ includes the current byte and equals
        // length_ exactly on the record's last one.
        ++used_;
        switch (state_) {
        case State::Length:
            // Nine digits at most keep length_ within 32 bits; a tenth falls through to the error
            // below.
            if (c >= '0' && c <= '9' && length_digits_ < 9) {
                length_ = length_ * 10 + static_cast<uint32_t>(c - '0');
                ++length_digits_;
                return MTAR_ESUCCESS;
            }
            if (c != ' ' || length_digits_ == 0) {
                return MTAR_EBADPAX;
            }
            state_ = State::Key;
            key_len_ = 0;
            // The length must reach beyond its own digits and the space. This also refuses a
            // length of 0, which used_ could never meet.
            return used_ < length_ ? MTAR_ESUCCESS : MTAR_EBADPAX;
        case State::Key:
            if (c == '=') {
                // key_len_ stays at or below 15 in both branches below, so the NUL lands inside
                // the 16-byte array.
                key_[key_len_] = '\0';
                start_value();
                state_ = State::Value;
            } else if (key_len_ + 1 < sizeof(key_)) {
                key_[key_len_++] = c;
            } else {
                // Holding the length at its limit sends every further key byte through this
                // branch, and the emptied key matches none of the names in start_value, so the
                // record is skipped as Other.
                key_len_ = sizeof(key_) - 1;
                key_[0] = '\0'; // longer than any key kept
            }
            return used_ < length_ ? MTAR_ESUCCESS : MTAR_EBADPAX;
        case State::Value:
            // The end of a value is found by count alone, so a newline or "=" inside a value is
            // ordinary text.
            if (used_ == length_) {
                if (c != '\n') {
                    return MTAR_EBADPAX;
                }
                return end_record();
            }
            return value_byte(c);
        }
        return MTAR_EBADPAX;
    }

    // Runs at the "=" and clears what the previous record left behind, so errors flagged for one
    // value do not carry over to the next.
    void start_value() {
        key_kind_ = strcmp(key_, "path") == 0       ? Key::Path
                    : strcmp(key_, "linkpath") == 0 ? Key::Linkpath
                    : strcmp(key_, "size") == 0     ? Key::Size
                                                    : Key::Other;
        value_len_ = 0;
        value_too_long_ = false;
        number_ = 0;
        number_ok_ = true;
    }

    int value_byte(char c) {
        if (key_kind_ == Key::Size) {
            // The bound leaves room for ten times the number plus 9. A bad byte only sets a flag
            // here, and end_record turns it into MTAR_EBADFIELD once the record is complete.
            if (c < '0' || c > '9' || number_ > (UINT64_MAX - 9) / 10) {
                number_ok_ = false;
            } else {
                number_ = number_ * 10 + static_cast<uint64_t>(c - '0');
            }
        } else if (key_kind_ != Key::Other) {
            if (value_len_ < sizeof(value_) - 1) {
                value_[value_len_++] = c;
            } else {
                // Further bytes are dropped but still counted, so the record's end is found before
                // the name is refused.
                value_too_long_ = true;
            }
        }
        return MTAR_ESUCCESS;
    }

    // Nothing reaches the pending fields until the newline has matched. A later record with the
    // same key replaces the earlier one.
    int end_record() {
        switch (key_kind_) {
        case Key::Path:
        case Key::Linkpath: {
            char* dst = key_kind_ == Key::Path ? tar_->pending_name : tar_->pending_linkname;
            value_[value_len_] = '\0';
            if (value_too_long_ || !take_name(dst, value_)) {
                return MTAR_ENAMETOOLONG;
            }
            (key_kind_ == Key::Path ? tar_->has_pending_name : tar_->has_pending_linkname) = true;
            break;
        }
        case Key::Size:
            if (!number_ok_) {
                return MTAR_EBADFIELD;
            }
            tar_->pending_size = number_;
            tar_->has_pending_size = true;
            break;
        case Key::Other: break;
        }
        // used_ has to restart with the length, since it counts from the record's first digit.
        state_ = State::Length;
        length_ = 0;
        length_digits_ = 0;
        used_ = 0;
        return MTAR_ESUCCESS;
    }

    mtar_t* tar_;
    State state_ = State::Length;
    uint32_t length_ = 0; // the record's length as its digits say
    uint8_t length_digits_ = 0;
    uint32_t used_ = 0; // bytes of the record seen so far
    char key_[16] = {};
    size_t key_len_ = 0;
    Key key_kind_ = Key::Other;
    // Sized for the name before normalising, so it can exceed MTAR_NAME_MAX by a few bytes and
    // still pass take_name.
    char value_[kRawNameRoom + 1] = {}; // a path value, NUL-ended at the record's end
    size_t value_len_ = 0;
    bool value_too_long_ = false;
    uint64_t number_ = 0;
    bool number_ok_ = true;
};

// Reuses tar->block as its buffer and so overwrites the header found there; the caller has already
// copied what it needs into RawHeader. Data of 700 bytes is read as 512 and then 188, and the
// padding is left for the next seek.
int read_pax(mtar_t* tar, uint32_t data_at, uint64_t size) {
    PaxParser parser(tar);
    int err = seek_to(tar, data_at);
    for (uint64_t left = size; err == MTAR_ESUCCESS && left > 0;) {
        const unsigned n = left < kBlock ? static_cast<unsigned>(left) : kBlock;
        err = read_exact(tar, tar->block, n);
        if (err == MTAR_ESUCCESS) {
            err = parser.feed(tar->block, n);
        }
        left -= n;
    }
    return err == MTAR_ESUCCESS ? parser.finish() : err;
}

// Lowers only the flags; the names and size keep old contents and must not be read without them.
void clear_pending(mtar_t* tar) {
    tar->has_pending_name = false;
    tar->has_pending_linkname = false;
    tar->has_pending_size = false;
}

bool has_pending(const mtar_t* tar) {
    return tar->has_pending_name || tar->has_pending_linkname || tar->has_pending_size;
}

// The entry's header from the block and the extended headers before it.
int make_header(mtar_t* tar, const RawHeader& raw) {
    const char* b = tar->block;
    mtar_header_t* h = &tar->header;
    // A pax size takes precedence over the header's field, so it also decides where the next entry
    // starts.
    const uint64_t size = tar->has_pending_size ? tar->pending_size : raw.size;
    uint32_t next = 0;
    // next is not kept: the call only proves that mtar_next can later add the same amount in 32
    // bits.
    const int err = next_position(tar->entry, size, &next);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    h->mode = static_cast<uint32_t>(raw.mode);
    h->owner = static_cast<uint32_t>(raw.owner);
    h->group = static_cast<uint32_t>(raw.group);
    h->size = static_cast<uint32_t>(size);
    h->mtime = raw.mtime;
    h->type = raw.type == '\0' ? uint32_t{MTAR_TREG} : static_cast<unsigned char>(raw.type);
    bool fits = true;
    if (tar->has_pending_name) {
        // Copies the whole array, which relies on pending_name and name having the same size. The
        // name was normalised when it was stored.
        memcpy(h->name, tar->pending_name, sizeof(h->name));
    } else {
        // prefix "/" name, each field ended by a NUL or its end.
        char joined[kPrefix.width + 1 + kName.width + 1];
        size_t n = 0;
        // The sixth byte matters: the old GNU magic has a space where POSIX has the NUL, and
        // without that test its other data would be taken for a prefix.
        if (memcmp(b + kMagicOffset, "ustar\0", 6) == 0 && b[kPrefix.offset] != '\0') {
            // A field that fills its width has no NUL, hence strnlen. joined has room for the
            // longest case, 155 + 1 + 100 bytes and the NUL.
            n = strnlen(b + kPrefix.offset, kPrefix.width);
            memcpy(joined, b + kPrefix.offset, n);
            joined[n++] = '/';
        }
        const size_t name_len = strnlen(b + kName.offset, kName.width);
        memcpy(joined + n, b + kName.offset, name_len);
        n += name_len;
        joined[n] = '\0';
        fits = take_name(h->name, joined);
    }
    if (tar->has_pending_linkname) {
        memcpy(h->linkname, tar->pending_linkname, sizeof(h->linkname));
    } else {
        char link[kLinkname.width + 1];
        memcpy(link, b + kLinkname.offset, kLinkname.width);
        link[kLinkname.width] = '\0';
        // take_name comes first so that the link name is filled in even when the entry name was
        // already too long.
        fits = take_name(h->linkname, link) && fits;
    }
    clear_pending(tar);
    return fits ? MTAR_ESUCCESS : MTAR_ENAMETOOLONG;
}

// Reads headers from tar->entry on until one of an entry, applying the
// extended headers met on the way; tar->entry ends at the entry's header.
int read_entry_header(mtar_t* tar) {
    // Drops values left by an earlier attempt that failed partway, which would otherwise be
    // applied to this entry.
    clear_pending(tar);
    for (;;) {
        // Also skips what was not read of the previous data and its padding, since nothing else
        // moves the stream there.
        int err = seek_to(tar, tar->entry);
        if (err == MTAR_ESUCCESS) {
            err = read_exact(tar, tar->block, kBlock);
        }
        // The stream ending here is reported as a missing entry when an extended header promised
        // one; otherwise it stays a read error.
        if (err == MTAR_EREADFAIL && has_pending(tar)) {
            return MTAR_ENOENTRY;
        }
        if (err != MTAR_ESUCCESS) {
            return err;
        }
        // Must come before parse_block, which would call a zero block a bad checksum. One such
        // block is enough to end the archive.
        if (is_zero_block(tar->block)) {
            return has_pending(tar) ? MTAR_ENOENTRY : MTAR_ENULLRECORD;
        }
        RawHeader raw;
        err = parse_block(tar, &raw);
        if (err != MTAR_ESUCCESS) {
            return err;
        }
        if (raw.type != kTypePax && raw.type != kTypePaxGlobal && raw.type != kTypeGnuLongName &&
            raw.type != kTypeGnuLongLink) {
            return make_header(tar, raw);
        }
        uint32_t next = 0;
        // Uses the extended header's own size field; a pending pax size belongs to the entry that
        // follows.
        err = next_position(tar->entry, raw.size, &next);
        const uint32_t data_at = tar->entry + kBlock;
        if (err == MTAR_ESUCCESS) {
            // Several extended headers may come before one entry, and each fills its own pending
            // fields. When two give the same field, the later one wins.
            switch (raw.type) {
            case kTypePax: err = read_pax(tar, data_at, raw.size); break;
            case kTypeGnuLongName:
                err = read_long_name(tar, data_at, raw.size, tar->pending_name);
                tar->has_pending_name = err == MTAR_ESUCCESS;
                break;
            case kTypeGnuLongLink:
                err = read_long_name(tar, data_at, raw.size, tar->pending_linkname);
                tar->has_pending_linkname = err == MTAR_ESUCCESS;
                break;
            default: break; // global pax records: nothing of them is used
            }
        }
        if (err != MTAR_ESUCCESS) {
            return err;
        }
        // Steps over the extended header, so that tar->entry and the data offsets computed from it
        // refer to the real entry.
        tar->entry = next;
    }
}

int seek_to(mtar_t* tar, uint32_t position) {
    // Sequential access makes no seek call at all.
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
    // A short count becomes the caller's code, so a truncated stream is reported as a read failure
    // instead of passing as success.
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
    // mtar_init accepts a table without write, even for access 'w', so the lack of it shows up
    // here.
    if (tar->ops->write == nullptr) {
        return MTAR_EWRITEFAIL;
    }
    if (size == 0) {
        return MTAR_ESUCCESS;
    }
    return account(tar, tar->ops->write(tar->stream, data, size), size, MTAR_EWRITEFAIL);
}

int write_zeros(mtar_t* tar, uint32_t count) {
    // Writes from a small shared buffer in pieces: 100 zeros go out as 64 and then 36.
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

// Looks the code up by value, so the table's order does not matter; codes not in it, such as a
// callback's own result, get the fallback text.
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
    // Zeroing puts pos and entry at 0, so the stream must stand at its start when it is handed
    // over.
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
    // Cleared even when close reports an error, so the stream is closed only once and a second
    // call returns MTAR_EFAILURE. ops doubles as the mark of an open archive.
    tar->ops = nullptr;
    tar->stream = nullptr;
    tar->has_header = false;
    return err < 0 ? err : MTAR_ESUCCESS;
}

// Besides the stream, the cached header has to go, or mtar_read_header would keep returning the
// old entry.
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

// Parses once per entry: while has_header is set, repeated calls return the stored copy without
// touching the stream or the amount of data left. header may be null, which the other reading
// functions use just to make sure that an entry is loaded.
int mtar_read_header(mtar_t* tar, mtar_header_t* header) {
    if (!usable(tar, 'r')) {
        return tar != nullptr && tar->ops != nullptr ? MTAR_EACCESS : MTAR_EFAILURE;
    }
    if (!tar->has_header) {
        const int err = read_entry_header(tar);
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
    // A request for more than what is left is refused whole, with nothing read; callers must limit
    // the last chunk themselves.
    if (data == nullptr || size > tar->remaining_data) {
        return MTAR_EFAILURE;
    }
    // Derived from what was consumed: an entry at 1024 with 1000 bytes, 600 of them left, resumes
    // at 1024 + 512 + 400 = 1936.
    const uint32_t at = tar->entry + kBlock + (tar->header.size - tar->remaining_data);
    err = seek_to(tar, at);
    if (err == MTAR_ESUCCESS) {
        err = read_exact(tar, data, size);
    }
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    // Reduced only after a full read, so a failed call leaves the count as it was.
    tar->remaining_data -= size;
    return MTAR_ESUCCESS;
}

// Changes positions only; the stream itself moves when the next header is read. An entry whose
// header was not loaded yet is loaded first, because its size is needed to step over it.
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
    // The rewind discards any position the caller had, and its error, such as wrong access, is
    // what the walk returns.
    int err = mtar_rewind(tar);
    while (err == MTAR_ESUCCESS) {
        err = mtar_read_header(tar, nullptr);
        // Only the end block counts as success; a stream that stops without one returns its read
        // error.
        if (err == MTAR_ENULLRECORD) {
            return MTAR_ESUCCESS;
        }
        if (err != MTAR_ESUCCESS) {
            break;
        }
        // The callback gets the archive's own copy: a header is large.
        err = cb(tar, &tar->header, context);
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
            // h->name is already normalised, so the wanted name must be in that form too: "a/b"
            // matches an entry stored as "./a/b", but "./a/b" matches nothing.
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
    // Exactly 100 characters are allowed and leave the field without a NUL. The prefix field is
    // not used for longer names.
    if (name_len > kName.width || link_len > kLinkname.width) {
        return MTAR_ENAMETOOLONG;
    }
    char* b = tar->block;
    memset(b, 0, kBlock);
    memcpy(b + kName.offset, header->name, name_len);
    memcpy(b + kLinkname.offset, header->linkname, link_len);
    // Nothing has been written to the stream yet, so a value too large for its field leaves the
    // archive as it was. Seven digits limit mode, owner and group to 2097151.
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
    // Width 7 gives six digits and the NUL. The largest possible sum, 512 * 255 = 130560, is
    // 377000 in octal, so it fits and the result needs no check. This comes last because a later
    // change to the block would invalidate the sum.
    format_octal(b, Field{kChecksum.offset, 7}, sum);
    b[kChecksum.offset + 7] = ' ';
    const int err = write_exact(tar, b, kBlock);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    // Set only once the header is out. A size of 0 leaves nothing owed, so another header or
    // mtar_finalize may follow directly.
    tar->remaining_data = header->size;
    return MTAR_ESUCCESS;
}

int mtar_write_file_header(mtar_t* tar, const char* name, uint32_t size) {
    if (name == nullptr) {
        return MTAR_EFAILURE;
    }
    mtar_header_t h = {};
    // Checked before the copy; the zeroed struct then supplies the closing NUL, and also owner,
    // group and time as 0.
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
    // The size stays 0 from the initialiser, so no data call is needed after a directory.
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
    // Data beyond the size announced in the header is refused whole, as it would run into the next
    // header's place.
    if (size > tar->remaining_data) {
        return MTAR_EFAILURE;
    }
    int err = write_exact(tar, data, size);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    tar->remaining_data -= size;
    if (tar->remaining_data == 0) {
        // pos counts from the archive's start, where blocks are aligned: a header at 0 and 1000
        // bytes of data end at 1512, so 24 zeros follow to reach 1536. Data ending on a block
        // boundary gets none.
        err = write_zeros(tar, static_cast<uint32_t>(round_up_to_block(tar->pos) - tar->pos));
    }
    return err;
}

int mtar_finalize(mtar_t* tar) {
    // An entry still short of its announced size blocks the ending, since the zero blocks would be
    // read as its data. The stream stays open; mtar_close is a separate step.
    if (!usable(tar, 'w') || tar->remaining_data != 0) {
        return MTAR_EFAILURE;
    }
    return write_zeros(tar, kBlock * 2);
}
