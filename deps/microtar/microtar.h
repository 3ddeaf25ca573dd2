#pragma once
// microtar: a reader and writer of POSIX ustar archives over a stream the
// caller supplies as a table of read, write, seek and close operations.
//
// Reading rules (what GNU tar and bsdtar write in their ustar, gnu and pax
// formats):
// - an archive is a run of 512-byte blocks: a header, then the entry's data
//   padded to a multiple of 512 bytes; a block of zeros ends it;
// - the entry name is the header's name field, with the ustar prefix field
//   and a "/" before it when the header has the POSIX magic "ustar" NUL;
// - mode, owner, group, size and modification time are octal digits, led by
//   spaces and ended by a NUL, a space or the field's end (any other
//   character makes the header invalid), or GNU's base-256 form (first byte
//   0x80);
// - the checksum (all 512 bytes summed, the checksum field counted as eight
//   spaces) must equal the stored octal value;
// - extended headers belong to the next entry and are not entries of their
//   own: a pax header ("x") gives its "path", "linkpath" and "size" records,
//   a GNU long name ("L") or long link ("K") record gives the name or link
//   name; pax global headers ("g") and other pax records are skipped; an
//   extended header with no entry after it is an error (MTAR_ENOENTRY);
// - names and link names come "./"-free: "." and empty segments are dropped
//   (so a leading "/", "./" and repeated or trailing "/" go); ".." stays for
//   the caller to refuse; a name longer than MTAR_NAME_MAX after that is
//   MTAR_ENAMETOOLONG;
// - a type byte of NUL counts as a regular file.
//
// The reader moves strictly forward through the stream, apart from a rewind
// (a seek to 0), so it also works over decompressing streams that cannot go
// back. Positions are 32-bit: an entry whose data would end beyond 4 GiB is
// refused with MTAR_ETOOLARGE rather than wrapping.

#include <cstdint>

// Results. The operation table's functions return a byte count or one of
// the failure codes here (read -3, write -4, seek -5 by convention).
enum {
    MTAR_ESUCCESS = 0,
    MTAR_EFAILURE = -1, // misuse: reading past an entry's data, no header read
    MTAR_EOPENFAIL = -2,
    MTAR_EREADFAIL = -3, // the stream ended or failed before a whole block came
    MTAR_EWRITEFAIL = -4,
    MTAR_ESEEKFAIL = -5,
    MTAR_EBADCHKSUM = -6,  // stored checksum missing, not octal, or wrong
    MTAR_ENULLRECORD = -7, // the end block was reached
    MTAR_ENOTFOUND = -8,
    MTAR_EBADFIELD = -9,     // a numeric field is not octal text
    MTAR_ETOOLARGE = -10,    // an entry's size or end does not fit a 32-bit position
    MTAR_ENAMETOOLONG = -11, // writer: name longer than 100 characters
    MTAR_EACCESS = -12,      // reading an archive opened for writing or the other way round
    MTAR_EBADPAX = -13,      // a pax record whose length does not match its text
    MTAR_ENOENTRY = -14,     // an extended header (pax, long name or link) with no entry after it
};

// The longest name or link name an entry may have, as the card's file
// system allows for a path.
#define MTAR_NAME_MAX 255

// Entry types (the header's type byte).
enum {
    MTAR_TREG = '0',
    MTAR_TLNK = '1',
    MTAR_TSYM = '2',
    MTAR_TCHR = '3',
    MTAR_TBLK = '4',
    MTAR_TDIR = '5',
    MTAR_TFIFO = '6',
};

struct mtar_header_t {
    uint32_t mode;
    uint32_t owner;
    uint32_t group;
    uint32_t size;
    uint64_t mtime;
    uint32_t type;                // one of MTAR_T*; a NUL type byte reads as MTAR_TREG
    char name[MTAR_NAME_MAX + 1]; // always NUL-terminated
    char linkname[MTAR_NAME_MAX + 1];
};

// Stream operations: read and write return the byte count when the whole
// request was moved, else a negative code; seek goes to an absolute offset
// and returns 0 or a negative code; close returns 0 or a negative code.
struct mtar_ops_t {
    int (*read)(void* stream, void* data, unsigned size);
    int (*write)(void* stream, const void* data, unsigned size);
    int (*seek)(void* stream, unsigned offset);
    int (*close)(void* stream);
};

// Archive state. Invariant while reading: pos is the stream's position;
// entry is the position of the current entry's header (after any extended
// headers that belong to it).
struct mtar_t {
    char block[512];      // the last header block read or written
    mtar_header_t header; // the current entry, valid while has_header
    // Extended headers read since the last entry, for the next one.
    char pending_name[MTAR_NAME_MAX + 1];
    char pending_linkname[MTAR_NAME_MAX + 1];
    uint64_t pending_size;
    bool has_pending_name;
    bool has_pending_linkname;
    bool has_pending_size;
    const mtar_ops_t* ops;
    void* stream;
    char access; // 'r' or 'w'
    bool has_header;
    uint32_t pos;
    uint32_t entry;
    uint32_t remaining_data; // bytes of the current entry's data not read or written yet
};

// Callback of mtar_foreach: MTAR_ESUCCESS goes on to the next entry, any
// other value stops the walk and is returned by mtar_foreach.
using mtar_foreach_cb = int (*)(mtar_t* tar, const mtar_header_t* header, void* context);

const char* mtar_strerror(int err);

// Starts an archive over a stream, for reading ('r') or writing ('w').
// MTAR_EFAILURE for a null argument or another access letter.
int mtar_init(mtar_t* tar, char access, const mtar_ops_t* ops, void* stream);
bool mtar_is_open(const mtar_t* tar);
// Closes the stream through the table; the archive is then no longer open.
int mtar_close(mtar_t* tar);

// Reading.
int mtar_rewind(mtar_t* tar);
// The current entry's header: MTAR_ENULLRECORD at the end block; read,
// checksum, field and size errors as listed above.
int mtar_read_header(mtar_t* tar, mtar_header_t* header);
// Reads the next size bytes of the current entry's data; MTAR_EFAILURE when
// fewer remain.
int mtar_read_data(mtar_t* tar, void* data, unsigned size);
// Moves to the next entry, skipping what is left of the current one's data.
int mtar_next(mtar_t* tar);
// Rewinds and calls cb for every entry up to the end block. The callback may
// read the entry's data; header points into tar and stays valid until the
// callback returns. MTAR_ESUCCESS when the end block was reached.
int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* context);
// Finds an entry by name (leaves it current); MTAR_ENOTFOUND at the end.
int mtar_find(mtar_t* tar, const char* name, mtar_header_t* header);

// Writing. A header is followed by exactly header->size bytes of data; the
// padding to the block size is written when the last byte is.
int mtar_write_header(mtar_t* tar, const mtar_header_t* header);
int mtar_write_file_header(mtar_t* tar, const char* name, uint32_t size);
int mtar_write_dir_header(mtar_t* tar, const char* name);
int mtar_write_data(mtar_t* tar, const void* data, unsigned size);
// Writes the end of the archive (two zero blocks).
int mtar_finalize(mtar_t* tar);
