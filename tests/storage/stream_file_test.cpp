// Streams over storage files: line reading (checked against std::getline on
// the same bytes), character search at the edges, seeking limits, copying,
// delete-and-insert, and the buffered stream's cache across its boundaries.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/toolbox/stream/buffered_file_stream.h"
#include "lib/toolbox/stream/file_stream.h"
#include "lib/toolbox/stream/stream.h"
#include "tests/storage/storage_service_fixture.h"

namespace {

using namespace storage_test;

// Gives each test a fresh card. The tests put files on it from the host side through card.ext()
// and open the same files on the device under /ext, so either side can check what the other wrote.
class StreamFile : public ::testing::Test {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override { card.remove_if_passed(); }
    HostCard card;
};

// Selects the stream implementation, so that one test body can run the same checks over the plain
// and the buffered file stream.
enum class Kind {
    File,
    Buffered
};

// Allocates and opens a stream of the given kind. A failed open is recorded as a test failure but
// does not stop the test, and the stream is returned in both cases. The caller owns it and
// releases it with stream_free.
Stream* open_stream(
    Storage* s, Kind kind, const char* path, FS_AccessMode access = FSAM_READ, FS_OpenMode mode = FSOM_OPEN_EXISTING) {
    Stream* stream = kind == Kind::File ? file_stream_alloc(s) : buffered_file_stream_alloc(s);
    const bool ok = kind == Kind::File ? file_stream_open(stream, path, access, mode)
                                       : buffered_file_stream_open(stream, path, access, mode);
    EXPECT_TRUE(ok) << path;
    return stream;
}

// Collects lines until stream_read_line returns false. The string must be empty after that last
// call, which shows that a final line without a line feed was already handed out by a successful
// call and not left behind with the false result.
std::vector<std::string> read_lines(Stream* stream) {
    std::vector<std::string> lines;
    OpalString* line = opal_string_alloc();
    while (stream_read_line(stream, line)) lines.emplace_back(opal_string_get_cstr(line));
    EXPECT_TRUE(opal_string_empty(line));
    opal_string_free(line);
    return lines;
}

// What stream_read_line must give: each line with its LF, CRs dropped.
std::vector<std::string> expected_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline strips the line feed, so whether there was one has to be worked out: it reaches
        // the end of the input just when the last line has no line feed. For "a\nb" the flag is
        // true for "a" and false for "b".
        const bool had_lf = !in.eof();
        // Drops carriage returns anywhere in the line, not just the one before the line feed.
        std::erase(line, '\r');
        if (had_lf) line += '\n';
        // A blank line still holds its "\n" here and is kept. What gets skipped is a last piece
        // made of nothing but carriage returns, which is empty once they are erased.
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

TEST_F(StreamFile, ReadLineDropsCarriageReturnsAndKeepsLineFeeds) {
    write_host_file(card.ext() / "crlf.txt", "a\r\nb");
    write_host_file(card.ext() / "empty.txt", "");
    with_storage([&](Storage* s) {
        for (Kind kind : {Kind::File, Kind::Buffered}) {
            Stream* stream = open_stream(s, kind, "/ext/crlf.txt");
            EXPECT_EQ(read_lines(stream), (std::vector<std::string>{"a\n", "b"}));
            stream_free(stream);
            stream = open_stream(s, kind, "/ext/empty.txt");
            EXPECT_TRUE(read_lines(stream).empty());
            stream_free(stream);
        }
    });
}

// Lines of every length around the 32-byte read chunks and the 1024-byte cache.
TEST_F(StreamFile, ReadLineAcrossChunkAndCacheBoundaries) {
    // The fixed seed gives the same text on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::string text;
    // The lengths leave out the line ending, which adds one or two bytes: 31 letters and "\n" fill
    // 32 bytes, and 1022 letters and "\r\n" fill 1024. The lines follow one another, so their
    // starts also fall at varied offsets within a chunk. The 0 gives a blank line.
    for (size_t length : {0u, 1u, 30u, 31u, 32u, 33u, 63u, 64u, 1022u, 1023u, 1024u, 1025u, 2049u, 5u}) {
        for (size_t i = 0; i < length; i++) text += char('a' + rng() % 26);
        text += (rng() % 3 == 0) ? "\r\n" : "\n";
    }
    text += "tail without line feed";
    write_host_file(card.ext() / "lines.txt", text);
    with_storage([&](Storage* s) {
        for (Kind kind : {Kind::File, Kind::Buffered}) {
            Stream* stream = open_stream(s, kind, "/ext/lines.txt");
            EXPECT_EQ(read_lines(stream), expected_lines(text)) << (kind == Kind::File ? "file" : "buffered");
            EXPECT_TRUE(stream_eof(stream));
            stream_free(stream);
        }
    });
}

// The cache turns small reads into 1024-byte storage requests.
TEST_F(StreamFile, BufferedReadsRefillTheCacheInWholeBlocks) {
    write_host_file(card.ext() / "5k.bin", std::string(5000, 'z'));
    with_storage([&](Storage* s) {
        Stream* stream = open_stream(s, Kind::Buffered, "/ext/5k.bin");
        // Called to discard the requests recorded so far, so that the list compared below covers
        // the loop alone.
        storage_host_take_read_requests();
        uint8_t buffer[100];
        size_t total = 0;
        // Thirty reads of 100 bytes take 3000 bytes, which three blocks of 1024 (3072 bytes)
        // cover. The eleventh read spans bytes 1000 to 1099 and so crosses the first block's end
        // at 1024. The total shows that such a read is not cut short.
        for (int i = 0; i < 30; i++) total += stream_read(stream, buffer, sizeof(buffer));
        EXPECT_EQ(total, 3000u);
        EXPECT_EQ(storage_host_take_read_requests(), (std::vector<uint16_t>{1024, 1024, 1024}));
        stream_free(stream);
    });
}

TEST_F(StreamFile, SeekToCharAtTheEdges) {
    // 0:a 1:\n 2:b 3:c 4:\n 5:d
    write_host_file(card.ext() / "s.txt", "a\nbc\nd");
    with_storage([&](Storage* s) {
        for (Kind kind : {Kind::File, Kind::Buffered}) {
            SCOPED_TRACE(kind == Kind::File ? "file" : "buffered");
            Stream* stream = open_stream(s, kind, "/ext/s.txt");
            // Backward at 0: nothing before, the position stays.
            EXPECT_FALSE(stream_seek_to_char(stream, '\n', StreamDirectionBackward));
            EXPECT_EQ(stream_tell(stream), 0u);
            // Forward never matches the byte under the position.
            EXPECT_TRUE(stream_seek(stream, 1, StreamOffsetFromStart));
            EXPECT_TRUE(stream_seek_to_char(stream, '\n', StreamDirectionForward));
            EXPECT_EQ(stream_tell(stream), 4u);
            // Just after a line feed, backward finds that same line feed.
            EXPECT_TRUE(stream_seek(stream, 5, StreamOffsetFromStart));
            EXPECT_TRUE(stream_seek_to_char(stream, '\n', StreamDirectionBackward));
            EXPECT_EQ(stream_tell(stream), 4u);
            // At the end, backward finds the last one; forward finds none and stays.
            EXPECT_TRUE(stream_seek(stream, 0, StreamOffsetFromEnd));
            EXPECT_TRUE(stream_seek_to_char(stream, 'a', StreamDirectionBackward));
            EXPECT_EQ(stream_tell(stream), 0u);
            EXPECT_TRUE(stream_seek(stream, 2, StreamOffsetFromStart));
            EXPECT_FALSE(stream_seek_to_char(stream, 'a', StreamDirectionForward));
            EXPECT_EQ(stream_tell(stream), 2u);
            // A value that is neither direction must make the search fail and leave the position
            // alone.
            EXPECT_FALSE(stream_seek_to_char(stream, 'a', StreamDirection(7)));
            EXPECT_EQ(stream_tell(stream), 2u);
            stream_free(stream);
        }
    });
}

// A backward search longer than one chunk, from the end of a long file.
TEST_F(StreamFile, BackwardSearchCrossesChunks) {
    // The X is the first of 3001 bytes, so the backward search has to pass all 3000 dots to reach
    // it.
    std::string text = "X" + std::string(3000, '.');
    write_host_file(card.ext() / "long.txt", text);
    with_storage([&](Storage* s) {
        for (Kind kind : {Kind::File, Kind::Buffered}) {
            Stream* stream = open_stream(s, kind, "/ext/long.txt");
            EXPECT_TRUE(stream_seek(stream, 0, StreamOffsetFromEnd));
            EXPECT_TRUE(stream_seek_to_char(stream, 'X', StreamDirectionBackward));
            EXPECT_EQ(stream_tell(stream), 0u);
            // From the X at 0, the nearest dot ahead is at 1.
            EXPECT_TRUE(stream_seek_to_char(stream, '.', StreamDirectionForward));
            EXPECT_EQ(stream_tell(stream), 1u);
            stream_free(stream);
        }
    });
}

TEST_F(StreamFile, SeeksOutsideTheFileStopAtItsEnds) {
    write_host_file(card.ext() / "ten", "0123456789");
    with_storage([&](Storage* s) {
        for (Kind kind : {Kind::File, Kind::Buffered}) {
            SCOPED_TRACE(kind == Kind::File ? "file" : "buffered");
            Stream* stream = open_stream(s, kind, "/ext/ten");
            EXPECT_EQ(stream_size(stream), 10u);
            EXPECT_TRUE(stream_seek(stream, 5, StreamOffsetFromStart));
            // A seek out of range returns false but still moves the position, to the end it ran
            // past: 0 for -1, and 10 for 11 in this file of ten bytes. A caller can't count on the
            // old position after a failed seek.
            EXPECT_FALSE(stream_seek(stream, -1, StreamOffsetFromStart));
            EXPECT_EQ(stream_tell(stream), 0u);
            EXPECT_FALSE(stream_seek(stream, 11, StreamOffsetFromStart));
            EXPECT_EQ(stream_tell(stream), 10u);
            EXPECT_TRUE(stream_seek(stream, -3, StreamOffsetFromEnd));
            uint8_t b[4] = {};
            // Three from the end is position 7, so a request for four bytes gets the three that
            // are left.
            EXPECT_EQ(stream_read(stream, b, 4), 3u);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), "789");
            EXPECT_TRUE(stream_eof(stream));
            EXPECT_TRUE(stream_rewind(stream));
            EXPECT_EQ(stream_read(stream, b, 2), 2u);
            // The read above left the position at 2, so going back two lands exactly on 0, which
            // is still in range and succeeds.
            EXPECT_TRUE(stream_seek(stream, -2, StreamOffsetFromCurrent));
            EXPECT_EQ(stream_tell(stream), 0u);
            stream_free(stream);
        }
    });
}

TEST_F(StreamFile, BufferedWritesReachTheFileOnSyncCloseAndSeek) {
    with_storage([&](Storage* s) {
        Stream* stream = open_stream(s, Kind::Buffered, "/ext/w.bin", FSAM_READ_WRITE, FSOM_CREATE_NEW);
        std::string data(3000, '\0');
        // The pattern repeats every 251 bytes, which does not divide 1024, so bytes one cache
        // block apart differ: offset 0 holds 0 and offset 1024 holds 20. A block written to the
        // wrong place would show in the comparison.
        for (size_t i = 0; i < data.size(); i++) data[i] = char(i % 251);
        EXPECT_EQ(stream_write(stream, reinterpret_cast<const uint8_t*>(data.data()), data.size()), data.size());
        // Size, position and end of file must already count the written bytes, although no sync
        // has been asked for yet.
        EXPECT_EQ(stream_size(stream), 3000u);
        EXPECT_EQ(stream_tell(stream), 3000u);
        EXPECT_TRUE(stream_eof(stream));
        // Back into pending bytes, overwrite, then read across the flush.
        EXPECT_TRUE(stream_seek(stream, -2000, StreamOffsetFromCurrent));
        EXPECT_EQ(stream_tell(stream), 1000u);
        EXPECT_EQ(stream_write(stream, reinterpret_cast<const uint8_t*>("XY"), 2), 2u);
        // Makes the same change to the expected bytes: 3000 less 2000 is offset 1000, where the
        // two letters went.
        data.replace(1000, 2, "XY");
        EXPECT_TRUE(stream_rewind(stream));
        std::string back(3000, '\0');
        EXPECT_EQ(stream_read(stream, reinterpret_cast<uint8_t*>(back.data()), 3000), 3000u);
        EXPECT_EQ(back, data);
        EXPECT_TRUE(buffered_file_stream_sync(stream));
        EXPECT_TRUE(buffered_file_stream_close(stream));
        stream_free(stream);
        // Reads the file from the host side, past the stream and its cache, to see what really
        // reached the card.
        EXPECT_EQ(read_host_file(card.ext() / "w.bin"), data);
    });
}

// Write callback for stream_delete_and_insert. The context is a zero-terminated string, written at
// the stream's current position without its terminator. A short write is reported as false.
bool insert_there(Stream* stream, const void* context) {
    const char* text = static_cast<const char*>(context);
    return stream_write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text)) == strlen(text);
}

TEST_F(StreamFile, DeleteAndInsertRebuildsTheFileThroughAScratchFile) {
    write_host_file(card.ext() / "d.txt", "hello world!");
    // Occupies a scratch file name beforehand. The checks at the end want this file unchanged and
    // no .scratch1.pad left over.
    write_host_file(card.ext() / ".scratch.pad", "someone else's");
    with_storage([&](Storage* s) {
        for (Kind kind : {Kind::File, Kind::Buffered}) {
            // Restores the text for each kind, as the pass before has changed the file.
            write_host_file(card.ext() / "d.txt", "hello world!");
            Stream* stream = open_stream(s, kind, "/ext/d.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING);
            EXPECT_TRUE(stream_seek(stream, 6, StreamOffsetFromStart));
            // Position 6 is just after "hello ". Five bytes, "world", go and the ten of "there,
            // you" come in, so the position ends at 16, in front of the "!".
            EXPECT_TRUE(stream_delete_and_insert(stream, 5, insert_there, "there, you"));
            EXPECT_EQ(stream_tell(stream), 16u);
            // Deleting beyond the end deletes up to it.
            EXPECT_TRUE(stream_delete_and_insert(stream, 100, nullptr, nullptr));
            stream_free(stream);
            EXPECT_EQ(read_host_file(card.ext() / "d.txt"), "hello there, you");
        }
    });
    EXPECT_EQ(read_host_file(card.ext() / ".scratch.pad"), "someone else's");
    EXPECT_FALSE(std::filesystem::exists(card.ext() / ".scratch1.pad"));
}

TEST_F(StreamFile, CopyMovesWholeChunks) {
    write_host_file(card.ext() / "src", std::string(1300, 'c'));
    with_storage([&](Storage* s) {
        Stream* from = open_stream(s, Kind::Buffered, "/ext/src");
        Stream* to = open_stream(s, Kind::File, "/ext/dst", FSAM_WRITE, FSOM_CREATE_NEW);
        EXPECT_EQ(stream_copy(from, to, 1000), 1000u);
        // After the first copy 300 of the 1300 source bytes are left, fewer than asked for.
        EXPECT_EQ(stream_copy(from, to, 1000), 0u) << "a short last chunk is not counted";
        stream_free(from);
        // Cleaning must bring the destination back to size 0 while it stays open.
        stream_clean(to);
        EXPECT_EQ(stream_size(to), 0u);
        stream_free(to);
    });
}

} // namespace
