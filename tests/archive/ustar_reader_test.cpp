// The ustar reader and writer against archives made and read by GNU tar
// (--format=ustar), over a host-file stream that also checks that reading
// never seeks backwards (other than a rewind to 0).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "archive_test_support.h"
#include "microtar.h"

using archive_test::Bytes;
using archive_test::shell_quote;
namespace fs = std::filesystem;

namespace {

// Runs the mtar reader and writer over a stdio file and checks them against GNU tar in both
// directions. HostStream gives the four callbacks their file and tracks the position, which lets
// host_seek notice a step backwards. OpenArchive ties a stream to an mtar_t for one scope, and
// read_all walks an archive with it, collecting the entries and returning the reader's result.
// Reader tests mostly pack files with GNU tar, in some cases alter a header with
// patch_first_header, and judge what read_all delivers. The main writer test goes the other way
// and lets GNU tar extract the finished file.
struct HostStream {
    FILE* file = nullptr;
    // Kept by hand from the bytes moved and the seeks made, so host_seek can compare without
    // asking the file.
    long position = 0;
    // Not cleared once set, so a single backward seek during a walk is still seen at its end.
    bool went_back = false;
    bool closed = false;
};

// A short read counts as failure, so a file that ends too early reaches the tests as
// MTAR_EREADFAIL. The position still moves by the bytes that did arrive.
int host_read(void* stream, void* data, unsigned size) {
    auto* s = static_cast<HostStream*>(stream);
    const size_t n = fread(data, 1, size, s->file);
    s->position += static_cast<long>(n);
    return n == size ? static_cast<int>(n) : MTAR_EREADFAIL;
}
int host_write(void* stream, const void* data, unsigned size) {
    auto* s = static_cast<HostStream*>(stream);
    const size_t n = fwrite(data, 1, size, s->file);
    s->position += static_cast<long>(n);
    return n == size ? static_cast<int>(n) : MTAR_EWRITEFAIL;
}
// From position 1536, a seek to 1024 sets went_back, while 1536 or 2048 does not, and 0 is exempt
// as a rewind. The seek is carried out either way. fseek accepts an offset past the end of a file,
// so a truncated archive shows at the next read and not here.
int host_seek(void* stream, unsigned offset) {
    auto* s = static_cast<HostStream*>(stream);
    if (offset != 0 && static_cast<long>(offset) < s->position) {
        s->went_back = true;
    }
    s->position = static_cast<long>(offset);
    return fseek(s->file, static_cast<long>(offset), SEEK_SET) == 0 ? 0 : MTAR_ESEEKFAIL;
}
// fclose ends the life of the FILE, so this may run once per stream; the destructor of OpenArchive
// checks mtar_is_open for that reason.
int host_close(void* stream) {
    auto* s = static_cast<HostStream*>(stream);
    s->closed = true;
    return fclose(s->file) == 0 ? 0 : MTAR_EFAILURE;
}
constexpr mtar_ops_t kHostOps = {host_read, host_write, host_seek, host_close};

// An archive opened over a host file; closed at the end of the scope.
struct OpenArchive {
    HostStream stream;
    mtar_t tar{};
    OpenArchive(const fs::path& path, char access) {
        stream.file = fopen(path.c_str(), access == 'r' ? "rb" : "wb");
        EXPECT_NE(stream.file, nullptr) << path;
        // The mtar_t works with the address of stream, so an OpenArchive has to stay where it was
        // built: the tar of a copy would still use the stream of the first object.
        EXPECT_EQ(mtar_init(&tar, access, &kHostOps, &stream), MTAR_ESUCCESS);
    }
    // Closing flushes the file, so a test that writes an archive has to leave this scope before it
    // reads the file again.
    ~OpenArchive() {
        if (mtar_is_open(&tar)) {
            EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
        }
    }
};

struct Entry {
    uint32_t type;
    // Filled for regular files; entries of other types keep it empty.
    Bytes data;
    std::string linkname;
};

// Walks an archive with mtar_foreach, reading each entry's data in pieces of
// the given size; the entries in archive order and the walk's result.
int read_all(const fs::path& path, std::vector<std::pair<std::string, Entry>>* out, unsigned piece = 1000) {
    OpenArchive a(path, 'r');
    struct Ctx {
        std::vector<std::pair<std::string, Entry>>* out;
        unsigned piece;
    } ctx{out, piece};
    // A callback result other than MTAR_ESUCCESS ends the walk and comes back as its result.
    const int err = mtar_foreach(
        &a.tar,
        [](mtar_t* tar, const mtar_header_t* h, void* c) {
            auto* ctx = static_cast<Ctx*>(c);
            Entry e{h->type, {}, h->linkname};
            // With piece 511, a file of 513 bytes is read as 511 and 2. Empty files and other
            // entry types skip the loop, and data left unread is for the reader to step over.
            for (uint32_t done = 0; done < h->size && (h->type == MTAR_TREG);) {
                const unsigned n = std::min(ctx->piece, h->size - done);
                e.data.resize(done + n);
                // The address is taken after the resize, which may have moved the buffer.
                const int err = mtar_read_data(tar, e.data.data() + done, n);
                if (err != MTAR_ESUCCESS) {
                    return err;
                }
                done += n;
            }
            // Reached once the data is complete, so an entry cut short is missing from the list.
            // Entries are appended, so a caller that reuses its vector has to clear it first.
            ctx->out->push_back({h->name, e});
            return static_cast<int>(MTAR_ESUCCESS);
        },
        &ctx);
    EXPECT_FALSE(a.stream.went_back) << "the reader sought backwards";
    return err;
}

Bytes pattern(size_t size, uint8_t salt) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        // 31 is odd, so i * 31 repeats every 256 bytes and alone would make the 512-byte blocks
        // equal. Adding i >> 9 sets each next block one higher: b[0] is salt and b[512] is salt +
        // 1. A tar block skipped or read twice therefore changes the data.
        b[i] = static_cast<uint8_t>(i * 31 + salt + (i >> 9));
    }
    return b;
}

// Makes an archive with GNU tar from the listed paths under root, in order.
fs::path gnu_tar(const fs::path& root, const std::vector<std::string>& members, const fs::path& out) {
    // --no-recursion keeps a listed folder from pulling in its contents, so the entries match
    // members one to one. Owner and group 0 keep those fields independent of the account that runs
    // the test.
    std::string cmd = "tar --format=ustar --no-recursion --owner=0 --group=0 -cf " + shell_quote(out.string()) +
                      " -C " + shell_quote(root.string());
    for (const auto& m : members) {
        cmd += " " + shell_quote(m);
    }
    EXPECT_EQ(archive_test::run(cmd), 0) << cmd;
    return out;
}

// Rewrites one header field of the first header and fixes its checksum.
void patch_first_header(const fs::path& path, size_t offset, const std::string& bytes, bool fix_checksum = true) {
    Bytes tar = archive_test::read_file(path);
    // The bytes go in as they are, with no terminator added, so a NUL has to be passed as a
    // std::string with an explicit length.
    memcpy(tar.data() + offset, bytes.data(), bytes.size());
    if (fix_checksum) {
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i) {
            // The checksum field itself, bytes 148 to 155, counts as eight spaces.
            sum += (i >= 148 && i < 156) ? ' ' : tar[i];
        }
        char field[8];
        snprintf(field, sizeof(field), "%06o", sum);
        // Seven bytes are the six digits and their NUL; the eighth keeps what GNU tar wrote.
        memcpy(tar.data() + 148, field, 7);
    }
    archive_test::write_file(path, tar);
}

} // namespace

TEST(UstarReader, ReadsEveryEntryOfAGnuTarArchive) {
    const fs::path dir = archive_test::scratch_dir();
    const fs::path root = dir / "tree";
    const std::string long_name = "icons/" + std::string(94, 'n'); // exactly 100 characters
    const std::map<std::string, Bytes> files = {
        {"icons/empty.bin", {}},
        {"icons/one.bin", pattern(1, 1)},
        {"icons/block.bin", pattern(512, 2)},
        {"icons/block_plus.bin", pattern(513, 3)},
        {"fonts/big.bin", pattern(100000, 4)},
        {long_name, pattern(700, 5)},
    };
    for (const auto& [name, data] : files) {
        archive_test::write_file(root / name, data);
    }
    // Made after the files, when the icons folder exists. The target is stored as given, which is
    // why linkname is expected to be plain one.bin.
    fs::create_symlink("one.bin", root / "icons" / "link");
    // Folders first, then the files in map order, then the link: the loop below compares entries
    // with members by index and takes the first two as folders.
    std::vector<std::string> members = {"icons", "fonts"};
    for (const auto& [name, data] : files) {
        members.push_back(name);
    }
    members.push_back("icons/link");
    const fs::path tar = gnu_tar(root, members, dir / "tree.tar");

    // Pieces of 1000 cross block borders, 511 falls one byte short of a block, and 100000 takes
    // the largest file in a single read.
    for (unsigned piece : {1000u, 511u, 100000u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        std::vector<std::pair<std::string, Entry>> entries;
        ASSERT_EQ(read_all(tar, &entries, piece), MTAR_ESUCCESS);
        ASSERT_EQ(entries.size(), members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            const auto& [name, entry] = entries[i];
            // GNU tar writes folders as "icons/"; the reader drops the "/".
            EXPECT_EQ(name, members[i]);
            if (i < 2) {
                EXPECT_EQ(entry.type, uint32_t{MTAR_TDIR});
            } else if (members[i] == "icons/link") {
                EXPECT_EQ(entry.type, uint32_t{MTAR_TSYM});
                EXPECT_EQ(entry.linkname, "one.bin");
            } else {
                EXPECT_EQ(entry.type, uint32_t{MTAR_TREG});
                EXPECT_TRUE(entry.data == files.at(members[i])) << members[i];
            }
        }
    }
}

TEST(UstarReader, JoinsTheUstarPrefixToTheNameOfALongerName) {
    const fs::path dir = archive_test::scratch_dir();
    // The prefix has 67 characters and the name 74, so with the slash the path has 142. That is
    // too long for the 100-byte name field, but it fits once ustar splits it at the slash into
    // prefix and name.
    const std::string prefix = "assets/" + std::string(60, 'p');
    const std::string name = std::string(70, 'q') + ".bin"; // prefix + "/" + name > 100
    archive_test::write_file(dir / "tree" / prefix / name, pattern(10, 0));
    const fs::path tar = gnu_tar(dir / "tree", {prefix + "/" + name}, dir / "long.tar");
    std::vector<std::pair<std::string, Entry>> entries;
    ASSERT_EQ(read_all(tar, &entries), MTAR_ESUCCESS);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, prefix + "/" + name);
}

// Each damaged header must give the listed error and deliver no entry. Cases aimed at another
// field than the checksum set fix_checksum, so that a wrong sum cannot be the reason for the
// refusal.
TEST(UstarReader, RefusesBrokenHeaders) {
    struct Case {
        const char* what;
        size_t offset;
        std::string bytes;
        bool fix_checksum;
        int expected;
    };
    // The first case puts b over the a of a.txt, which raises the sum by one. Octal 77777777777
    // needs 33 bits. Octal 37777777000 is 4 GiB - 512, so data starting at 512 ends at exactly 4
    // GiB, one more than a 32-bit offset can hold.
    const Case cases[] = {
        {"checksum off by one", 0, "b", false, MTAR_EBADCHKSUM}, // name changed, checksum not
        {"checksum not octal", 148, "01234x", false, MTAR_EBADCHKSUM},
        {"size with a letter", 124, "0000000001a", true, MTAR_EBADFIELD},
        {"mode with a letter after its digits", 100, "000644x", true, MTAR_EBADFIELD},
        {"mtime with a sign", 136, "-0000000001", true, MTAR_EBADFIELD},
        {"size of 8 GiB - 1", 124, "77777777777", true, MTAR_ETOOLARGE},
        {"data ending at 4 GiB", 124, "37777777000", true, MTAR_ETOOLARGE},
        // Only a block of zeros ends the archive: one zeroed byte is damage.
        {"checksum field starting with a NUL", 148, std::string("\0", 1), false, MTAR_EBADCHKSUM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = archive_test::scratch_dir();
        archive_test::write_file(dir / "tree" / "a.txt", std::string("hello"));
        const fs::path tar = gnu_tar(dir / "tree", {"a.txt"}, dir / "a.tar");
        patch_first_header(tar, c.offset, c.bytes, c.fix_checksum);
        std::vector<std::pair<std::string, Entry>> entries;
        // The second read_all belongs to the failure message, which gtest evaluates when the
        // comparison fails.
        EXPECT_EQ(read_all(tar, &entries), c.expected) << mtar_strerror(read_all(tar, &entries));
        EXPECT_TRUE(entries.empty());
    }
}

TEST(UstarReader, ANulTypeByteIsARegularFile) {
    const fs::path dir = archive_test::scratch_dir();
    archive_test::write_file(dir / "tree" / "a.txt", std::string("hello"));
    const fs::path tar = gnu_tar(dir / "tree", {"a.txt"}, dir / "a.tar");
    // Offset 156 is the type byte. Old tar formats mark a regular file with NUL there, and the
    // reader has to report it as MTAR_TREG and still deliver the data.
    patch_first_header(tar, 156, std::string("\0", 1));
    std::vector<std::pair<std::string, Entry>> entries;
    ASSERT_EQ(read_all(tar, &entries), MTAR_ESUCCESS);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second.type, uint32_t{MTAR_TREG});
    EXPECT_EQ(std::string(entries[0].second.data.begin(), entries[0].second.data.end()), "hello");
}

TEST(UstarReader, AnArchiveWithoutEndBlockFailsAfterItsLastEntry) {
    const fs::path dir = archive_test::scratch_dir();
    archive_test::write_file(dir / "tree" / "a.txt", std::string("hello"));
    archive_test::write_file(dir / "tree" / "b.txt", pattern(600, 9));
    const fs::path tar = gnu_tar(dir / "tree", {"a.txt", "b.txt"}, dir / "ab.tar");
    Bytes bytes = archive_test::read_file(tar);
    bytes.resize(512 + 512 + 512 + 1024); // both entries, data padded, no end block
    archive_test::write_file(tar, bytes);
    std::vector<std::pair<std::string, Entry>> entries;
    // After b.txt the reader wants another header and gets a short read, so a missing end block is
    // an error and not a quiet end. Both entries have been delivered by then.
    EXPECT_EQ(read_all(tar, &entries), MTAR_EREADFAIL);
    EXPECT_EQ(entries.size(), 2u);

    // 300 of the 600 bytes of b.txt remain, so its read fails inside the callback and a.txt is the
    // one entry listed.
    bytes.resize(512 + 512 + 512 + 300); // the last entry's data cut short
    archive_test::write_file(tar, bytes);
    entries.clear();
    EXPECT_EQ(read_all(tar, &entries), MTAR_EREADFAIL);
    EXPECT_EQ(entries.size(), 1u);
}

TEST(UstarReader, ReadingPastAnEntrysDataIsRefused) {
    const fs::path dir = archive_test::scratch_dir();
    archive_test::write_file(dir / "tree" / "a.txt", std::string("hello"));
    const fs::path tar = gnu_tar(dir / "tree", {"a.txt"}, dir / "a.tar");
    OpenArchive a(tar, 'r');
    char buf[8];
    // No header is read first, so the data call has to find the entry by itself. It takes 3 of the
    // 5 bytes and leaves 2.
    EXPECT_EQ(mtar_read_data(&a.tar, buf, 3), MTAR_ESUCCESS);
    // Asking for 3 bytes when 2 remain is refused as a whole: the next read still gets "lo", so
    // nothing was consumed.
    EXPECT_EQ(mtar_read_data(&a.tar, buf, 3), MTAR_EFAILURE);
    EXPECT_EQ(mtar_read_data(&a.tar, buf, 2), MTAR_ESUCCESS);
    EXPECT_EQ(memcmp(buf, "lo", 2), 0);
    EXPECT_EQ(mtar_write_data(&a.tar, buf, 1), MTAR_EFAILURE) << "writing to an archive opened for reading";
    mtar_header_t h;
    // The reader already stands past the header of a.txt, so a search that merely went on from
    // there would miss it.
    EXPECT_EQ(mtar_find(&a.tar, "a.txt", &h), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_find(&a.tar, "missing", &h), MTAR_ENOTFOUND);
}

TEST(UstarWriter, WritesArchivesThatGnuTarExtracts) {
    const fs::path dir = archive_test::scratch_dir();
    // 2 + 98 characters fill the name field exactly; the same name with one more is refused below.
    const std::string name100 = "d/" + std::string(98, 'x');
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"d/a.bin", pattern(1234, 1)}, {"d/empty", {}}, {name100, pattern(512, 2)}};
    {
        // The inner block ends the archive's life, so the file is closed before it is measured and
        // given to tar.
        OpenArchive a(dir / "out.tar", 'w');
        ASSERT_EQ(mtar_write_dir_header(&a.tar, "d"), MTAR_ESUCCESS);
        for (const auto& [name, data] : files) {
            ASSERT_EQ(mtar_write_file_header(&a.tar, name.c_str(), static_cast<uint32_t>(data.size())), MTAR_ESUCCESS);
            // In two pieces: the padding comes after the last byte.
            const unsigned half = static_cast<unsigned>(data.size() / 2);
            // 1234 bytes go out as 617 and 617. For the empty file both writes have size 0 and
            // must succeed as well.
            ASSERT_EQ(mtar_write_data(&a.tar, data.data(), half), MTAR_ESUCCESS);
            ASSERT_EQ(
                mtar_write_data(&a.tar, data.data() + half, static_cast<unsigned>(data.size() - half)), MTAR_ESUCCESS);
        }
        // The refused header must leave no trace, as the archive is finalized right after it and
        // GNU tar has to accept the result.
        EXPECT_EQ(mtar_write_file_header(&a.tar, (name100 + "y").c_str(), 1), MTAR_ENAMETOOLONG);
        ASSERT_EQ(mtar_finalize(&a.tar), MTAR_ESUCCESS);
    }
    EXPECT_EQ(fs::file_size(dir / "out.tar") % 512, 0u);
    fs::create_directories(dir / "x");
    ASSERT_EQ(archive_test::run(
                  "tar -xf " + shell_quote((dir / "out.tar").string()) + " -C " + shell_quote((dir / "x").string())),
        0);
    for (const auto& [name, data] : files) {
        EXPECT_TRUE(archive_test::read_file(dir / "x" / name) == data) << name;
    }
    EXPECT_TRUE(fs::is_directory(dir / "x" / "d"));
    // GNU tar also accepts the headers as ustar without warnings.
    EXPECT_EQ(archive_test::run("tar --format=ustar -tf " + shell_quote((dir / "out.tar").string()) + " >/dev/null 2>" +
                                shell_quote((dir / "tar.err").string())),
        0);
    // tar can exit with 0 and still print a warning, so the error output has to be empty too.
    EXPECT_EQ(fs::file_size(dir / "tar.err"), 0u);
}

// Refused calls must leave the writer as it was: after the oversized write and the early finalize,
// the two bytes can still be written and the archive ended.
TEST(UstarWriter, RefusesDataBeyondTheHeadersSize) {
    const fs::path dir = archive_test::scratch_dir();
    OpenArchive a(dir / "out.tar", 'w');
    ASSERT_EQ(mtar_write_file_header(&a.tar, "a", 2), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_write_data(&a.tar, "abc", 3), MTAR_EFAILURE);
    EXPECT_EQ(mtar_finalize(&a.tar), MTAR_EFAILURE) << "the entry's data is incomplete";
    EXPECT_EQ(mtar_write_data(&a.tar, "ab", 2), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_finalize(&a.tar), MTAR_ESUCCESS);
}

namespace {

// One pax record: the length counts the whole record, its own digits too.
std::string pax_record(const std::string& key, const std::string& value) {
    const size_t body = 1 + key.size() + 1 + value.size() + 1; // " key=value\n"
    size_t length = body + 1;
    // The length includes its own digits, so it is searched upwards from body + 1. For size=5 the
    // body is 8 and 9 fits at once, giving "9 size=5" and a newline. For a body of 98, 99 and 100
    // fail and 101 fits, as three digits plus 98 make 101.
    while (std::to_string(length).size() + body != length) {
        ++length;
    }
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

} // namespace

// Extended headers written as GNU tar and bsdtar write them, each followed
// by the entry it describes: a pax global header (skipped), a pax header
// with path, size and a record the reader does not use, a GNU long name and
// a GNU long link; and a name with "./" and doubled "/".
TEST(UstarReader, ExtendedHeadersDescribeTheEntryAfterThem) {
    const fs::path dir = archive_test::scratch_dir();
    const std::string pax_name = "assets/" + std::string(200, 'p') + ".bin"; // 211 characters
    const std::string gnu_name = "fonts/" + std::string(150, 'g');
    const std::string gnu_link = "icons/" + std::string(120, 'k');
    const std::string global = pax_record("comment", "made by hand") + pax_record("charset", "BINARY");
    // The path begins with "./", which the reader is expected to drop. The 700-byte attribute
    // makes the pax data longer than one 512-byte block, so the records have to be read across a
    // block border.
    const std::string pax = pax_record("mtime", "1700000000.5") + pax_record("path", "./" + pax_name) +
                            pax_record("size", "5") + pax_record("SCHILY.xattr.user.note", std::string(700, 'x'));
    size_t sized_header = 0;
    {
        OpenArchive a(dir / "ext.tar", 'w');
        // strcpy needs names that fit the header fields, so the long ones travel as data of the
        // extended headers instead.
        auto entry = [&](uint32_t type, const char* name, const std::string& data, const char* link = "") {
            mtar_header_t h = {};
            strcpy(h.name, name);
            strcpy(h.linkname, link);
            h.type = type;
            h.mode = 0644;
            h.size = static_cast<uint32_t>(data.size());
            ASSERT_EQ(mtar_write_header(&a.tar, &h), MTAR_ESUCCESS);
            ASSERT_EQ(mtar_write_data(&a.tar, data.data(), static_cast<unsigned>(data.size())), MTAR_ESUCCESS);
        };
        entry('g', "pax_global_header", global);
        entry('x', "PaxHeaders/short", pax);
        // Where the next header will start, after the pax data and its padding; the patch below
        // needs this offset.
        sized_header = a.tar.pos;
        entry(MTAR_TREG, "short", "hello"); // its size field is set to 0 below: the pax size counts
        // GNU long names and links are stored with a closing NUL that counts towards the size. The
        // short name and linkname "cut" in the headers that follow must give way to them.
        entry('L', "././@LongLink", gnu_name + std::string(1, '\0'));
        entry(MTAR_TREG, "cut", "abc");
        entry('K', "././@LongLink", gnu_link + std::string(1, '\0'));
        entry(MTAR_TLNK, "link", "", "cut");
        entry(MTAR_TREG, ".//a//b/./c.txt", "c");
        ASSERT_EQ(mtar_finalize(&a.tar), MTAR_ESUCCESS);
    }
    Bytes bytes = archive_test::read_file(dir / "ext.tar");
    // With the header's own size at 0, a reader that ignored the pax size would deliver no data
    // and take "hello" for the next header. The changed field also calls for a new checksum.
    memcpy(bytes.data() + sized_header + 124, "00000000000", 11);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) {
        sum += (i >= 148 && i < 156) ? ' ' : bytes[sized_header + i];
    }
    snprintf(reinterpret_cast<char*>(bytes.data() + sized_header + 148), 8, "%06o", sum);
    archive_test::write_file(dir / "ext.tar", bytes);

    std::vector<std::pair<std::string, Entry>> entries;
    ASSERT_EQ(read_all(dir / "ext.tar", &entries), MTAR_ESUCCESS);
    // Eight headers were written, but the g, x, L and K ones describe other entries and must not
    // be reported themselves.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].first, pax_name);
    EXPECT_EQ(std::string(entries[0].second.data.begin(), entries[0].second.data.end()), "hello");
    EXPECT_EQ(entries[1].first, gnu_name);
    EXPECT_EQ(std::string(entries[1].second.data.begin(), entries[1].second.data.end()), "abc");
    EXPECT_EQ(entries[2].first, "link");
    EXPECT_EQ(entries[2].second.type, uint32_t{MTAR_TLNK});
    EXPECT_EQ(entries[2].second.linkname, gnu_link);
    EXPECT_EQ(entries[3].first, "a/b/c.txt");
    // GNU tar reads the same names (it keeps "./" and doubled "/").
    const fs::path listing = dir / "listing.txt";
    ASSERT_EQ(
        archive_test::run("tar -tf " + shell_quote((dir / "ext.tar").string()) + " > " + shell_quote(listing.string())),
        0);
    const Bytes text = archive_test::read_file(listing);
    EXPECT_EQ(std::string(text.begin(), text.end()), "./" + pax_name + "\n" + gnu_name + "\nlink\n.//a//b/./c.txt\n");
}
