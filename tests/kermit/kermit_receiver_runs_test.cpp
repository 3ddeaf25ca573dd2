// The SiWx917 model's Kermit receiver taking a run of bytes at once: it must
// answer exactly as it does byte by byte, and the number of bytes it says
// bring no answer must never reach past the byte that does answer (the
// serial port hands those bytes over late, so a wrong promise would move an
// answer in time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/models/siwx917/kermit_receiver_host.h"
#include "tests/kermit/kermit_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Everything a real transfer of `image` puts on the wire towards a receiver
// of `config`, answers included in the exchange.
Bytes recorded_transfer(const Bytes& image, KermitReceiverConfig config) {
    KermitSenderHarness sender(image);
    KermitReceiverHost receiver(config);
    sender.on_send = [&](const Bytes& bytes) { receiver.feed(bytes); };
    sender.run([&] { return receiver.take_output(); });
    return joined(sender.sent());
}

// What a receiver made of a stream: where it answered (index of the byte
// after which an answer was waiting), what it answered and how it ended.
struct Outcome {
    std::vector<size_t> answer_at;
    Bytes answers;
    std::string error;
    Bytes file;
    bool done = false;
    size_t stray = 0;
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.answer_at == b.answer_at && a.answers == b.answers && a.error == b.error && a.file == b.file &&
           a.done == b.done && a.stray == b.stray;
}

void finish(const KermitReceiverHost& r, Outcome* o) {
    o->error = r.error();
    o->file = r.file_data();
    o->done = r.is_done();
    o->stray = r.stray_bytes();
}

// Byte by byte, checking at every position that the promised quiet bytes
// are quiet.
Outcome feed_bytewise(KermitReceiverConfig config, const Bytes& stream) {
    KermitReceiverHost r(config);
    Outcome o;
    std::vector<size_t> promised(stream.size());
    for (size_t i = 0; i < stream.size(); i++) {
        promised[i] = r.quiet_bytes();
        r.feed(&stream[i], 1);
        const Bytes out = r.take_output();
        if (!out.empty()) {
            o.answer_at.push_back(i);
            o.answers.insert(o.answers.end(), out.begin(), out.end());
        }
    }
    size_t next = 0; // index into answer_at of the first answer at or after i
    for (size_t i = 0; i < stream.size(); i++) {
        while (next < o.answer_at.size() && o.answer_at[next] < i) next++;
        if (next == o.answer_at.size()) continue;
        EXPECT_LE(promised[i], o.answer_at[next] - i) << "quiet bytes promised at byte " << i;
    }
    finish(r, &o);
    return o;
}

// In runs of at most `chunk` bytes through feed_until_packet; an answer may
// only be waiting after the last byte a call took.
Outcome feed_in_runs(KermitReceiverConfig config, const Bytes& stream, size_t chunk) {
    KermitReceiverHost r(config);
    Outcome o;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t offered = std::min(chunk, stream.size() - at);
        const size_t used = r.feed_until_packet(stream.data() + at, offered);
        if (used == 0) break; // the reception has ended; the rest is ignored
        EXPECT_LE(used, offered);
        at += used;
        const Bytes out = r.take_output();
        if (!out.empty()) {
            o.answer_at.push_back(at - 1);
            o.answers.insert(o.answers.end(), out.begin(), out.end());
        }
    }
    finish(r, &o);
    return o;
}

struct Case {
    const char* name;
    KermitReceiverConfig config;
    Bytes stream;
};

std::vector<Case> cases() {
    const Bytes send_init = kermit_test_packet(0, 'S', text("~\" @-#N1 \" ~~"));
    const Bytes file = kermit_test_packet(1, 'F', text("FIRMWA.RPS"));
    Bytes mark_inside = file;
    mark_inside[4] = 0x01;
    Bytes bad_check = file;
    bad_check[bad_check.size() - 2] ^= 1;
    Bytes no_cr = file;
    no_cr.back() = '\n';
    return {
        {"random image in extended packets", {}, recorded_transfer(kermit_test_random_image(20000, 7), {})},
        {"every byte value, prefixed", {}, recorded_transfer(kermit_test_every_byte_image(3000), {})},
        {"short packets after a small MAXL", {.max_packet_length = 20, .max_ext_packet_length = 200},
            recorded_transfer(
                kermit_test_random_image(1500, 8), {.max_packet_length = 20, .max_ext_packet_length = 200})},
        {"a NAK and the packet again", {.nak_packet = 3},
            recorded_transfer(kermit_test_random_image(5000, 9), {.nak_packet = 3})},
        {"noise between packets", {}, joined({text("xx\r\n"), send_init, text("~"), file})},
        {"MARK inside a packet", {}, joined({send_init, mark_inside, file})},
        {"wrong block check", {}, joined({send_init, bad_check, file})},
        {"no CR after the check", {}, joined({send_init, no_cr, file})},
        {"LEN below 3", {}, joined({send_init, {0x01, '"', ' ', 'F', 'x', 0x0D}})},
        {"cut off inside a packet", {}, joined({send_init, Bytes(file.begin(), file.begin() + 5)})},
    };
}

TEST(KermitReceiverRuns, AnswerAsByteByByteAndNeverPromiseQuietPastAnAnswer) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome bytewise = feed_bytewise(c.config, c.stream);
        for (size_t chunk : {size_t(1), size_t(7), size_t(SIZE_MAX)}) {
            SCOPED_TRACE("runs of " + std::to_string(chunk));
            EXPECT_TRUE(feed_in_runs(c.config, c.stream, chunk) == bytewise);
        }
    }
}

// Offered a whole transfer at once, the receiver takes one packet a call,
// so its owner can time each answer from the byte that ended the packet.
TEST(KermitReceiverRuns, WholeTransferIsTakenOnePacketACall) {
    const Bytes image = kermit_test_random_image(12000, 11);
    const Bytes stream = recorded_transfer(image, {});
    KermitReceiverHost r;
    size_t at = 0, calls = 0;
    while (at < stream.size()) {
        const size_t used = r.feed_until_packet(stream.data() + at, stream.size() - at);
        ASSERT_GT(used, 0u);
        at += used;
        calls++;
        EXPECT_EQ(stream[at - 1], 0x0D) << "call " << calls << " ended inside a packet";
        EXPECT_FALSE(r.take_output().empty()) << "call " << calls;
    }
    EXPECT_EQ(calls, r.packets().size());
    EXPECT_TRUE(r.is_done());
    EXPECT_EQ(r.file_data(), image);
    EXPECT_EQ(r.quiet_bytes(), SIZE_MAX);
}

// A file of many pieces (and not a whole number of them) keeps no more
// spare room than one piece, and handed over it leaves the receiver empty.
TEST(KermitReceiverRuns, AFileCostsItsOwnSizeAndAtMostOnePieceMore) {
    const Bytes image = kermit_test_random_image(300007, 12);
    KermitReceiverHost r;
    r.feed(recorded_transfer(image, {}));
    ASSERT_TRUE(r.is_done()) << r.error();
    const KermitFileBytes file = r.take_file();
    size_t room = 0;
    for (const Bytes& piece : file.pieces()) room += piece.capacity();
    EXPECT_EQ(file.size(), image.size());
    EXPECT_LE(room, image.size() + 65536);
    EXPECT_GT(file.pieces().size(), 4u);
    EXPECT_TRUE(file.joined() == image);
    EXPECT_EQ(r.file_data().size(), 0u);
}

} // namespace
