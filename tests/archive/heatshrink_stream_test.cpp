// The heatshrink decoder and encoder against an independent implementation
// (node-heatshrink encodes, heatshrink-ts decodes), a published vector, and
// each other in every piece size.

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "archive_test_support.h"
#include "heatshrink_decoder.h"
#include "heatshrink_encoder.h"

using archive_test::Bytes;
namespace fs = std::filesystem;

namespace {

// Sizes in bits, passed unchanged to both coders. A reference takes 1 + window + lookahead bits
// and a literal 1 + 8.
struct Params {
    uint8_t window;
    uint8_t lookahead;
};

// Lists the pairs the coders accept: the lookahead stays below the window, so window 4 gives just
// {4, 3}, while window 15 gives lookaheads 3 to 14.
std::vector<Params> all_params() {
    std::vector<Params> all;
    for (uint8_t w = HEATSHRINK_MIN_WINDOW_BITS; w <= HEATSHRINK_MAX_WINDOW_BITS; ++w) {
        for (uint8_t l = HEATSHRINK_MIN_LOOKAHEAD_BITS; l < w; ++l) {
            all.push_back({w, l});
        }
    }
    return all;
}

// Decodes a whole stream, sinking and polling in the given piece sizes;
// nothing when the decoder reports an error or does not finish.
std::optional<Bytes> decode(const Bytes& in, Params p, uint16_t input_buffer, size_t sink_piece, size_t poll_piece) {
    // input_buffer is the decoder's own capacity and is independent of sink_piece. When it is the
    // smaller of the two, a sink takes part of what it is offered.
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(input_buffer, p.window, p.lookahead);
    if (hsd == nullptr) {
        return std::nullopt;
    }
    Bytes out;
    Bytes piece(poll_piece);
    size_t used = 0;
    // Polls until the decoder has nothing more to give for the input it holds. The n bytes are
    // appended before the result is looked at, because the last poll, which answers EMPTY, can
    // still deliver a partial piece. A poll error makes it return false.
    auto drain = [&]() {
        HSD_poll_res pr;
        do {
            size_t n = 0;
            pr = heatshrink_decoder_poll(hsd, piece.data(), piece.size(), &n);
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(n));
        } while (pr == HSDR_POLL_MORE);
        return pr == HSDR_POLL_EMPTY;
    };
    bool ok = true;
    while (ok && used < in.size()) {
        size_t taken = 0;
        // Keeps the last piece inside the stream: 14 bytes in pieces of 3 are offered as 3, 3, 3,
        // 3 and 2.
        const size_t n = std::min(sink_piece, in.size() - used);
        // Negative results are errors. Otherwise `taken` may be less than n, so `used` advances by
        // `taken` and the rest is offered again on the next round.
        if (heatshrink_decoder_sink(hsd, in.data() + used, n, &taken) < 0) {
            ok = false;
        }
        used += taken;
        // Draining after each sink makes room in the input buffer; without it a full buffer would
        // take nothing more and the loop would not advance. After a failed sink the short circuit
        // leaves the decoder unpolled.
        ok = ok && drain();
    }
    // MORE means output is still pending, so the decoder is drained and asked again.
    while (ok && heatshrink_decoder_finish(hsd) == HSDR_FINISH_MORE) {
        ok = drain();
    }
    // Failures after the allocation clear `ok` instead of returning, so that this one free serves
    // success and failure alike.
    heatshrink_decoder_free(hsd);
    return ok ? std::optional<Bytes>(out) : std::nullopt;
}

Bytes encode(const Bytes& in, Params p, size_t sink_piece, size_t poll_piece) {
    return archive_test::heatshrink_encode(in, p.window, p.lookahead, sink_piece, poll_piece);
}

// std::to_string promotes the uint8_t fields to int, so they print as numbers. Streaming them
// directly would print characters.
std::string label(Params p) {
    return "window " + std::to_string(p.window) + " lookahead " + std::to_string(p.lookahead);
}

} // namespace

// One case per window size, so that the slow independent encoder runs for
// several windows in parallel. The data is longer than the largest window,
// so references wrap around it.
class HeatshrinkWindow : public ::testing::TestWithParam<int> {
protected:
    // Narrows the full list to this instance's window: window 8 leaves lookaheads 3 to 7.
    std::vector<Params> params() const {
        std::vector<Params> ps;
        for (Params p : all_params()) {
            if (p.window == GetParam()) {
                ps.push_back(p);
            }
        }
        return ps;
    }
    // The name is the contract with the peer program, which is told a folder and not the single
    // files: window 10 with lookahead 5 is "10_5.hs" as a stream and "10_5.out" once decoded.
    static fs::path stream_file(const fs::path& dir, Params p, const char* ext) {
        return dir / (std::to_string(p.window) + "_" + std::to_string(p.lookahead) + ext);
    }
};

TEST_P(HeatshrinkWindow, DecoderReadsTheIndependentEncodersOutput) {
    std::string why_not;
    const fs::path modules = archive_test::heatshrink_peer_modules(&why_not);
    if (modules.empty()) {
        GTEST_SKIP() << "independent heatshrink encoder unavailable: " << why_not;
    }
    const fs::path dir = archive_test::scratch_dir();
    // 36000 bytes exceed the largest window, 2^15 = 32768.
    const Bytes input = archive_test::lzss_workload(36000, 7);
    archive_test::write_file(dir / "input.bin", input);
    // One run encodes the input for this window with its various lookaheads, leaving one file for
    // each, so it comes before the loop.
    ASSERT_EQ(archive_test::run_heatshrink_peer(
                  modules, "encode " + archive_test::shell_quote((dir / "input.bin").string()) + " " +
                               archive_test::shell_quote(dir.string()) + " " + std::to_string(GetParam())),
        0);
    for (Params p : params()) {
        SCOPED_TRACE(label(p));
        const Bytes stream = archive_test::read_file(stream_file(dir, p, ".hs"));
        ASSERT_FALSE(stream.empty());
        const auto decoded = decode(stream, p, 16384, 16384, 4096);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(*decoded == input) << "decoded " << decoded->size() << " of " << input.size() << " bytes";
        // The same stream fed in awkward pieces through a tiny input buffer.
        const auto pieces = decode(stream, p, 3, 5, 7);
        ASSERT_TRUE(pieces.has_value());
        EXPECT_TRUE(*pieces == input);
    }
}

TEST_P(HeatshrinkWindow, EncoderOutputReadsWithTheIndependentDecoder) {
    std::string why_not;
    const fs::path modules = archive_test::heatshrink_peer_modules(&why_not);
    if (modules.empty()) {
        GTEST_SKIP() << "independent heatshrink decoder unavailable: " << why_not;
    }
    const fs::path dir = archive_test::scratch_dir();
    const Bytes input = archive_test::lzss_workload(100000, 11);
    for (Params p : params()) {
        archive_test::write_file(stream_file(dir, p, ".hs"), encode(input, p, 4096, 4096));
    }
    // The peer receives just the folder, so the streams must all be written before this single
    // run, and the results are read back in a second loop.
    ASSERT_EQ(archive_test::run_heatshrink_peer(modules, "decode " + archive_test::shell_quote(dir.string())), 0);
    for (Params p : params()) {
        SCOPED_TRACE(label(p));
        const Bytes decoded = archive_test::read_file(stream_file(dir, p, ".out"));
        EXPECT_TRUE(decoded == input) << "decoded " << decoded.size() << " of " << input.size() << " bytes";
    }
}

// Range excludes its end, hence the + 1 that brings in the largest window.
INSTANTIATE_TEST_SUITE_P(AllWindows, HeatshrinkWindow,
    ::testing::Range(int{HEATSHRINK_MIN_WINDOW_BITS}, int{HEATSHRINK_MAX_WINDOW_BITS} + 1));

// The example stream published with heatshrink-ts: "this is a test" with
// window 8 and lookahead 4.
TEST(HeatshrinkDecoder, DecodesThePublishedExampleStream) {
    // In bits this is 11 literals of 9 bits and one reference of 1+8+4, 112 in all, exactly 14
    // bytes. After "this " the reference holds index 2 and count 2, which means three back and
    // three bytes, and so repeats "is ".
    const Bytes stream = {0xba, 0x5a, 0x2d, 0x37, 0x39, 0x00, 0x08, 0xac, 0x32, 0x0b, 0xa5, 0x96, 0xe7, 0x74};
    const std::string text = "this is a test";
    for (size_t piece : {size_t{1}, size_t{3}, stream.size()}) {
        const auto decoded = decode(stream, {8, 4}, 64, piece, piece);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text) << "pieces of " << piece;
    }
}

TEST(HeatshrinkCoder, RoundTripsWhateverThePieceSizes) {
    struct Case {
        Params params;
        uint16_t input_buffer;
        size_t sink_piece;
        size_t poll_piece;
    };
    const Case cases[] = {
        {{4, 3}, 1, 1, 1},             // smallest everything: one byte at a time
        {{8, 4}, 64, 7, 3},            // odd pieces straddling fields
        {{11, 10}, 256, 1000, 1},      // lookahead just below the window
        {{15, 3}, 16384, 16384, 4096}, // largest window, small lookahead
        {{15, 14}, 512, 333, 20000},   // longest fields, output larger than input pieces
    };
    const Bytes input = archive_test::lzss_workload(80000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.params) + " pieces " + std::to_string(c.sink_piece) + "/" + std::to_string(c.poll_piece));
        const Bytes stream = encode(input, c.params, c.sink_piece, c.poll_piece);
        // Shows that references were really used: literals alone would make the stream 9/8 of the
        // input.
        EXPECT_LT(stream.size(), input.size());
        const auto decoded = decode(stream, c.params, c.input_buffer, c.sink_piece, c.poll_piece);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(*decoded == input);
    }
    // An empty input gives an empty stream.
    EXPECT_TRUE(encode({}, {8, 4}, 16, 16).empty());
}

TEST(HeatshrinkCoder, RefusesWindowAndLookaheadOutsideTheLimits) {
    struct Case {
        uint8_t window;
        uint8_t lookahead;
        bool valid;
    };
    const Case cases[] = {
        {4, 3, true},
        {15, 14, true},
        {15, 3, true},
        {3, 2, false},  // window too small
        {16, 8, false}, // window too large
        {8, 2, false},  // lookahead too small
        {8, 8, false},  // lookahead not below the window
        {8, 12, false},
        {0, 0, false},
        {255, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.window) + "/" + std::to_string(c.lookahead));
        // Both coders must agree on each pair. The frees below also run for refused pairs, so they
        // rely on the free functions accepting null.
        heatshrink_decoder* hsd = heatshrink_decoder_alloc(64, c.window, c.lookahead);
        heatshrink_encoder* hse = heatshrink_encoder_alloc(c.window, c.lookahead);
        EXPECT_EQ(hsd != nullptr, c.valid);
        EXPECT_EQ(hse != nullptr, c.valid);
        heatshrink_decoder_free(hsd);
        heatshrink_encoder_free(hse);
    }
    // Window 8 and lookahead 4 are valid, so the refusal can come only from the buffer size.
    EXPECT_EQ(heatshrink_decoder_alloc(0, 8, 4), nullptr) << "an input buffer of 0 bytes";
}

TEST(HeatshrinkDecoder, ResetStartsAFreshStream) {
    const Bytes input = archive_test::lzss_workload(20000, 5);
    const Bytes stream = encode(input, {10, 5}, 4096, 4096);
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(256, 10, 5);
    ASSERT_NE(hsd, nullptr);
    Bytes out(input.size() + 16);
    size_t n = 0;
    // 200 bytes fit the 256-byte input buffer whole, so the sink is expected to succeed at once.
    ASSERT_EQ(heatshrink_decoder_sink(hsd, stream.data(), 200, &n), HSDR_SINK_OK);
    // Stopping at MORE leaves the decoder in mid-stream with output pending and a used window,
    // which is the state the reset has to discard.
    ASSERT_EQ(heatshrink_decoder_poll(hsd, out.data(), 100, &n), HSDR_POLL_MORE);

    heatshrink_decoder_reset(hsd);
    Bytes decoded;
    size_t used = 0;
    while (used < stream.size()) {
        size_t taken = 0;
        // The whole remainder is offered each time, but the decoder can take at most its 256-byte
        // buffer, so `used` follows `taken`.
        ASSERT_GE(heatshrink_decoder_sink(hsd, stream.data() + used, stream.size() - used, &taken), 0);
        used += taken;
        HSD_poll_res pr;
        do {
            pr = heatshrink_decoder_poll(hsd, out.data(), out.size(), &n);
            decoded.insert(decoded.end(), out.begin(), out.begin() + static_cast<long>(n));
        } while (pr == HSDR_POLL_MORE);
    }
    // The last poll answered EMPTY, so finish has nothing pending to report.
    EXPECT_EQ(heatshrink_decoder_finish(hsd), HSDR_FINISH_DONE);
    EXPECT_TRUE(decoded == input);
    heatshrink_decoder_free(hsd);
}

TEST(HeatshrinkDecoder, FinishAsksForMorePollingWhileOutputIsPending) {
    // A literal 'a' and a reference repeating it 8 times: 1+8 + 1+4+3 bits.
    const Bytes input(9, 'a');
    // 17 bits are padded to 3 bytes. The 7 spare bits are too few for another literal or
    // reference, so they yield no output.
    const Bytes stream = encode(input, {4, 3}, 64, 64);
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(16, 4, 3);
    size_t n = 0;
    ASSERT_EQ(heatshrink_decoder_sink(hsd, stream.data(), stream.size(), &n), HSDR_SINK_OK);
    uint8_t out[4];
    // The 9 bytes leave through a 4-byte buffer as 4, 4 and 1. The first two polls fill it and
    // answer MORE; the third has room left and answers EMPTY.
    EXPECT_EQ(heatshrink_decoder_poll(hsd, out, sizeof(out), &n), HSDR_POLL_MORE);
    EXPECT_EQ(n, 4u);
    // Five bytes are still owed here. Asking does not end the stream, and polling goes on
    // afterwards.
    EXPECT_EQ(heatshrink_decoder_finish(hsd), HSDR_FINISH_MORE);
    EXPECT_EQ(heatshrink_decoder_poll(hsd, out, sizeof(out), &n), HSDR_POLL_MORE);
    EXPECT_EQ(heatshrink_decoder_poll(hsd, out, sizeof(out), &n), HSDR_POLL_EMPTY);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(heatshrink_decoder_finish(hsd), HSDR_FINISH_DONE);
    heatshrink_decoder_free(hsd);
}

TEST(HeatshrinkDecoder, AReferenceBeforeTheStartYieldsZerosAndGarbageNeverCrashes) {
    // Tag 0, index 0 (one back), count 2 (three bytes), window 4, lookahead 3.
    const auto zeros = decode({0x02}, {4, 3}, 4, 1, 8);
    ASSERT_TRUE(zeros.has_value());
    // Parentheses make three zero bytes; braces would make a list of the two values 3 and 0.
    EXPECT_EQ(*zeros, Bytes(3, 0));

    // The fixed seed gives the same garbage on every run, so a failure can be repeated.
    std::mt19937 rng(1);
    Bytes garbage(5000);
    for (auto& b : garbage) {
        b = static_cast<uint8_t>(rng());
    }
    for (Params p : {Params{4, 3}, Params{15, 14}, Params{9, 8}}) {
        // Any bits read as literals or references, so garbage must decode without an error. What
        // comes out is not compared with anything.
        EXPECT_TRUE(decode(garbage, p, 100, 77, 1000).has_value()) << label(p);
    }
}

TEST(HeatshrinkCoder, NullArgumentsAreReportedNotDereferenced) {
    uint8_t buf[4] = {};
    size_t n = 0;
    // Live coders with valid sizes, so that each call below has one null argument as its sole
    // fault.
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(8, 8, 4);
    heatshrink_encoder* hse = heatshrink_encoder_alloc(8, 4);
    EXPECT_EQ(heatshrink_decoder_sink(nullptr, buf, 1, &n), HSDR_SINK_ERROR_NULL);
    EXPECT_EQ(heatshrink_decoder_sink(hsd, nullptr, 1, &n), HSDR_SINK_ERROR_NULL);
    EXPECT_EQ(heatshrink_decoder_poll(hsd, buf, 1, nullptr), HSDR_POLL_ERROR_NULL);
    EXPECT_EQ(heatshrink_decoder_finish(nullptr), HSDR_FINISH_ERROR_NULL);
    EXPECT_EQ(heatshrink_encoder_sink(hse, buf, 1, nullptr), HSER_SINK_ERROR_NULL);
    EXPECT_EQ(heatshrink_encoder_poll(nullptr, buf, 1, &n), HSER_POLL_ERROR_NULL);
    EXPECT_EQ(heatshrink_encoder_finish(nullptr), HSER_FINISH_ERROR_NULL);
    // The rejected calls above must not have changed the encoder: it holds no input and finishes
    // at once. This has to precede the next sink, which is misuse because the encoder is already
    // finishing.
    EXPECT_EQ(heatshrink_encoder_finish(hse), HSER_FINISH_DONE);
    EXPECT_EQ(heatshrink_encoder_sink(hse, buf, 1, &n), HSER_SINK_ERROR_MISUSE) << "sink after finish";
    heatshrink_decoder_free(hsd);
    heatshrink_encoder_free(hse);
}
