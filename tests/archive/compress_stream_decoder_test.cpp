// The compressed stream decoders on the virtual device: gzip data written by
// the gzip program, heatshrink data from our encoder (itself checked
// against an independent decoder), piecewise reads, forward seeks, resets,
// and the failures: truncated and corrupt data, source errors, heatshrink
// parameters out of range, backward seeks.

#include <gtest/gtest.h>

#include <algorithm>

#include "archive_test_support.h"
#include "lib/toolbox/compress.h"
#include "tests/core/device_fixture.h"

using archive_test::Bytes;
using archive_test::shell_quote;
namespace fs = std::filesystem;

namespace {

// A compressed source in memory, handing out at most `chunk` bytes a call;
// from byte `fail_at` on it reports an error.
struct Source {
    // Borrowed, not owned: the packed bytes must outlive each decoder that reads through this
    // source.
    const Bytes* data;
    size_t chunk;
    // The default lies beyond any real position, so a source reports no error unless a test sets
    // this.
    size_t fail_at = SIZE_MAX;
    size_t position = 0;
    unsigned calls = 0;
};

// Read callback given to the decoder, with the Source as its context. It returns the number of
// bytes copied, 0 once the data is used up, and -1 for an error, so a normal end and a failure
// stay distinct.
int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    auto* s = static_cast<Source*>(context);
    s->calls++;
    // The limit is checked only at the start of a call, so a call that begins below it may still
    // hand out bytes beyond it. With a limit of 2500 and chunks of 1000, three calls deliver 3000
    // bytes and the fourth fails.
    if (s->position >= s->fail_at) {
        return -1;
    }
    const size_t n = std::min({size, s->chunk, s->data->size() - s->position});
    std::copy_n(s->data->begin() + static_cast<long>(s->position), n, buffer);
    s->position += n;
    return static_cast<int32_t>(n);
}

// Packs data with the host's gzip program through two files in the scratch folder. That folder is
// emptied on each call, so the packed bytes are returned in memory and a test can call this
// several times.
Bytes gzip(const Bytes& data, int level) {
    const fs::path dir = archive_test::scratch_dir();
    archive_test::write_file(dir / "plain", data);
    EXPECT_EQ(archive_test::run("gzip -" + std::to_string(level) + " -c " + shell_quote((dir / "plain").string()) +
                                " > " + shell_quote((dir / "plain.gz").string())),
        0);
    return archive_test::read_file(dir / "plain.gz");
}

Bytes heatshrink(const Bytes& data, uint8_t window, uint8_t lookahead) {
    return archive_test::heatshrink_encode(data, window, lookahead);
}

// Reads `total` bytes in pieces of `piece`; the bytes, or fewer when a read failed.
Bytes read_pieces(CompressStreamDecoder* d, size_t total, size_t piece) {
    // The buffer starts at full size and is cut to what complete pieces delivered. A failed piece
    // counts for nothing, even if part of it was written, so a result shorter than the total means
    // a read failed. For 1200 bytes in pieces of 512 the reads are 512, 512 and 176.
    Bytes out(total);
    size_t done = 0;
    while (done < total) {
        const size_t n = std::min(piece, total - done);
        if (!compress_stream_decoder_read(d, out.data() + done, n)) {
            break;
        }
        done += n;
    }
    out.resize(done);
    return out;
}

// The parameters stay 16 bits wide so that out-of-range values reach the decoder uncut. The source
// is passed on as the callback context and must stay alive until the decoder is freed. Gzip
// decoders are given the same configuration pointer.
CompressStreamDecoder* alloc_decoder(
    CompressType type, Source* source, uint16_t window = 10, uint16_t lookahead = 5, uint16_t input_buffer = 16384) {
    const CompressConfigHeatshrink config = {window, lookahead, input_buffer};
    return compress_stream_decoder_alloc(type, &config, source_read, source);
}

} // namespace

TEST(CompressGzip, ReadsWhatGzipWrote) {
    struct Case {
        int level;
        size_t source_chunk;
        size_t read_piece;
    };
    const Case cases[] = {
        {6, 8192, 512},   // the tar reader's usual pattern
        {9, 1, 7},        // the source trickles one byte per call
        {1, 100000, 1},   // one-byte reads
        {6, 3000, 70000}, // a read larger than the input buffer and the window
    };
    const Bytes plain = archive_test::lzss_workload(120000, 21);
    // Packing needs the shell and files, so it is done once per level before the device run
    // starts; the cases then share the three results.
    const Bytes packed = gzip(plain, 6);
    const Bytes packed9 = gzip(plain, 9);
    const Bytes packed1 = gzip(plain, 1);
    DeviceRun run = run_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE("level " + std::to_string(c.level) + " chunk " + std::to_string(c.source_chunk) + " piece " +
                         std::to_string(c.read_piece));
            Source source{c.level == 9 ? &packed9 : c.level == 1 ? &packed1 : &packed, c.source_chunk};
            CompressStreamDecoder* d = alloc_decoder(CompressTypeGzip, &source);
            // A failed assertion here leaves only the lambda, so the crash check after the run
            // still happens.
            ASSERT_NE(d, nullptr);
            EXPECT_TRUE(read_pieces(d, plain.size(), c.read_piece) == plain);
            // The position counts decompressed bytes, 120000 here, and not how far the packed
            // source has been read.
            EXPECT_EQ(compress_stream_decoder_tell(d), plain.size());
            compress_stream_decoder_free(d);
        }
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
}

TEST(CompressGzip, ReadingPastTheEndFailsInsteadOfReturningAShortBuffer) {
    const Bytes plain = archive_test::lzss_workload(5000, 2);
    const Bytes packed = gzip(plain, 6);
    DeviceRun run = run_firmware([&] {
        Source source{&packed, 8192};
        CompressStreamDecoder* d = alloc_decoder(CompressTypeGzip, &source);
        Bytes out(plain.size() + 100);
        // The request is for 5100 bytes where only 5000 exist. The read returns just true or
        // false, so a partly filled buffer has to count as failure or the caller could not tell.
        EXPECT_FALSE(compress_stream_decoder_read(d, out.data(), out.size()));
        compress_stream_decoder_free(d);
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
}

TEST(CompressGzip, TruncatedOrCorruptDataFailsTheRead) {
    const Bytes plain = archive_test::lzss_workload(60000, 4);
    const Bytes packed = gzip(plain, 6);
    Bytes truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    Bytes corrupt = packed;
    // XOR with a nonzero value is certain to change each of these 40 bytes, while the gzip header
    // in front of them stays intact.
    for (size_t i = 40; i < 80; ++i) {
        corrupt[i] ^= 0x5A; // inside the first deflate block
    }
    DeviceRun run = run_firmware([&] {
        for (const Bytes* input : {&truncated, &corrupt}) {
            Source source{input, 4096};
            CompressStreamDecoder* d = alloc_decoder(CompressTypeGzip, &source);
            // Data ahead of the damage may still decode, so the test asks only that reading stops
            // before the full length, not where.
            EXPECT_LT(read_pieces(d, plain.size(), 512).size(), plain.size());
            compress_stream_decoder_free(d);
        }
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    // In zlib, -3 is Z_DATA_ERROR. The log covers both inputs, so one matching line is enough. The
    // escape sequence that resets the terminal colour is part of the text, so a change to the log
    // format breaks this check.
    EXPECT_NE(run.log.find("[E][Compress] \x1b[0mgz_read: inflate returned -3 ("), std::string::npos) << run.log;
}

TEST(CompressHeatshrink, ReadsEncodedStreamsInAnyPieces) {
    struct Case {
        uint8_t window;
        uint8_t lookahead;
        uint16_t input_buffer;
        size_t source_chunk;
        size_t read_piece;
    };
    const Case cases[] = {
        {8, 4, 16384, 16384, 512}, // the tar reader's configuration, small window
        {15, 14, 16384, 100, 512}, // largest window and lookahead, source in small chunks
        {4, 3, 1, 1, 1},           // one byte at a time everywhere
        {12, 6, 64, 5000, 40000},  // reads much larger than the input buffer
    };
    const Bytes plain = archive_test::lzss_workload(90000, 8);
    std::vector<Bytes> packed;
    // Packed streams are stored in the order of the cases, so the same index selects both in the
    // device run. Each stream must be decoded with the window and lookahead it was encoded with.
    for (const Case& c : cases) {
        packed.push_back(heatshrink(plain, c.window, c.lookahead));
    }
    DeviceRun run = run_firmware([&] {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE("window " + std::to_string(c.window) + " lookahead " + std::to_string(c.lookahead));
            Source source{&packed[i], c.source_chunk};
            CompressStreamDecoder* d =
                alloc_decoder(CompressTypeHeatshrink, &source, c.window, c.lookahead, c.input_buffer);
            EXPECT_TRUE(read_pieces(d, plain.size(), c.read_piece) == plain);
            EXPECT_EQ(compress_stream_decoder_tell(d), plain.size());
            // After the last real byte the source returns 0. One more byte must then be refused
            // rather than made up from leftover bits.
            uint8_t extra = 0;
            EXPECT_FALSE(compress_stream_decoder_read(d, &extra, 1)) << "past the end of the data";
            compress_stream_decoder_free(d);
        }
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
}

// Bad parameters do not fail the allocation. The decoder is still created, and the error shows up
// in each read and seek instead, so callers have to check those results.
TEST(CompressHeatshrink, ParametersOutOfRangeFailEveryRead) {
    struct Case {
        uint16_t window;
        uint16_t lookahead;
        uint16_t input_buffer;
    };
    const Case cases[] = {
        {3, 2, 16384},   // window too small
        {16, 8, 16384},  // window too large
        {8, 8, 16384},   // lookahead not below the window
        {8, 2, 16384},   // lookahead too small
        {264, 4, 16384}, // would be window 8 if cut to 8 bits
        {8, 259, 16384}, // would be lookahead 3 if cut to 8 bits
        {8, 4, 0},       // no input buffer
    };
    const Bytes plain(1000, 'x');
    // The stream is valid for window 8 and lookahead 4, and the last case uses just those values,
    // so there the zero input buffer alone makes the reads fail.
    const Bytes packed = heatshrink(plain, 8, 4);
    DeviceRun run = run_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(
                std::to_string(c.window) + "/" + std::to_string(c.lookahead) + "/" + std::to_string(c.input_buffer));
            Source source{&packed, 4096};
            CompressStreamDecoder* d =
                alloc_decoder(CompressTypeHeatshrink, &source, c.window, c.lookahead, c.input_buffer);
            ASSERT_NE(d, nullptr);
            uint8_t out[16];
            EXPECT_FALSE(compress_stream_decoder_read(d, out, sizeof(out)));
            EXPECT_FALSE(compress_stream_decoder_read(d, out, sizeof(out)));
            EXPECT_FALSE(compress_stream_decoder_seek(d, 100));
            // Reset reports success even here, but it does not repair the configuration: the read
            // after it fails as before.
            EXPECT_TRUE(compress_stream_decoder_reset(d));
            EXPECT_FALSE(compress_stream_decoder_read(d, out, sizeof(out)));
            compress_stream_decoder_free(d);
        }
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
}

TEST(CompressStream, SeekSkipsForwardAndResetStartsOver) {
    const Bytes plain = archive_test::lzss_workload(50000, 12);
    const Bytes packed_gz = gzip(plain, 6);
    // Window 11 and lookahead 5 must match the values given to the decoder below.
    const Bytes packed_hs = heatshrink(plain, 11, 5);
    DeviceRun run = run_firmware([&] {
        for (CompressType type : {CompressTypeGzip, CompressTypeHeatshrink}) {
            SCOPED_TRACE(type == CompressTypeGzip ? "gzip" : "heatshrink");
            Source source{type == CompressTypeGzip ? &packed_gz : &packed_hs, 8192};
            CompressStreamDecoder* d = alloc_decoder(type, &source, 11, 5);
            Bytes out(100);
            ASSERT_TRUE(compress_stream_decoder_seek(d, 20000));
            EXPECT_EQ(compress_stream_decoder_tell(d), 20000u);
            // This read moves the position from 20000 to 20100, which makes the next seek one of
            // zero bytes; that must succeed and not count as backward.
            ASSERT_TRUE(compress_stream_decoder_read(d, out.data(), out.size()));
            EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin() + 20000));
            EXPECT_TRUE(compress_stream_decoder_seek(d, 20100)) << "a seek to the current position";
            EXPECT_FALSE(compress_stream_decoder_seek(d, plain.size() + 1)) << "beyond the data";

            // The caller puts the source back at the start of the compressed data.
            source.position = 0;
            // The seek to 50001 has just failed at the end of the data, so this also shows that a
            // reset makes the decoder usable again after a failure, with the position back at 0.
            ASSERT_TRUE(compress_stream_decoder_reset(d));
            EXPECT_EQ(compress_stream_decoder_tell(d), 0u);
            EXPECT_TRUE(read_pieces(d, plain.size(), 4096) == plain);
            compress_stream_decoder_free(d);
        }
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
}

TEST(CompressStream, ASourceErrorFailsTheRead) {
    const Bytes plain = archive_test::lzss_workload(50000, 13);
    const Bytes packed_gz = gzip(plain, 6);
    const Bytes packed_hs = heatshrink(plain, 11, 5);
    DeviceRun run = run_firmware([&] {
        for (CompressType type : {CompressTypeGzip, CompressTypeHeatshrink}) {
            SCOPED_TRACE(type == CompressTypeGzip ? "gzip" : "heatshrink");
            const Bytes& packed = type == CompressTypeGzip ? packed_gz : packed_hs;
            // The third value sets the error point at half the packed size. Before it the source
            // works normally in chunks of 1000, so the decoder meets the error in the middle of a
            // stream.
            Source source{&packed, 1000, packed.size() / 2};
            CompressStreamDecoder* d = alloc_decoder(type, &source, 11, 5);
            EXPECT_LT(read_pieces(d, plain.size(), 512).size(), plain.size());
            compress_stream_decoder_free(d);
        }
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
}

// One device run per process: one case per decoder type.
class CompressBackwardSeek : public ::testing::TestWithParam<CompressType> {};

TEST_P(CompressBackwardSeek, StopsTheSystem) {
    // The 3000 bytes leave room for the first seek to 2000 to succeed, so that the one to 1000 is
    // really backward.
    const Bytes plain(3000, 'b');
    const Bytes packed = GetParam() == CompressTypeGzip ? gzip(plain, 6) : heatshrink(plain, 8, 4);
    DeviceRun run = run_firmware([&] {
        Source source{&packed, 8192};
        CompressStreamDecoder* d = alloc_decoder(GetParam(), &source, 8, 4);
        compress_stream_decoder_seek(d, 2000);
        // The device stops inside this call, so nothing after it would run and the decoder is not
        // freed.
        compress_stream_decoder_seek(d, 1000);
    });
    // Unlike in the other tests a crash is the expected result, and the exact message shows that
    // it came from the seek check and not from some other fault.
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "compress: backward seek");
}

// The lambda supplies the last part of each test name, giving
// BothTypes/CompressBackwardSeek.StopsTheSystem/Gzip for example. The names must be unique and,
// since the scratch folder is derived from them, they also keep the files of the two cases apart.
INSTANTIATE_TEST_SUITE_P(BothTypes, CompressBackwardSeek, ::testing::Values(CompressTypeGzip, CompressTypeHeatshrink),
    [](const auto& info) { return info.param == CompressTypeGzip ? "Gzip" : "Heatshrink"; });
