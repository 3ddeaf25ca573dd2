// The Kermit sender against the SiWx917 model's strict receiver, and against
// hand-made answers for the failure cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "applications/system/updater/helpers/kermit.h"
#include "sim/models/siwx917/kermit_receiver_host.h"
#include "tests/kermit/kermit_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Connects the sender to the receiver and runs the whole exchange.
bool transfer(KermitSenderHarness& sender, KermitReceiverHost& receiver, size_t chunk = SIZE_MAX) {
    // The receiver gets a packet while the sender is still inside its send callback, and its
    // answer waits there until run takes it. The lambda keeps a reference to the receiver, so a
    // second transfer with another receiver has to replace it, as this assignment does.
    sender.on_send = [&](const Bytes& bytes) { receiver.feed(bytes); };
    // True also comes back when the receiver simply stops answering, so callers check is_done or
    // the received data as well.
    return sender.run([&] { return receiver.take_output(); }, chunk);
}

// The DATA field of a sent extended packet (after the 7-byte header).
Bytes ext_data(const Bytes& packet) { return Bytes(packet.begin() + 7, packet.end() - 2); }

// --- packet layout -----------------------------------------------------------

TEST(KermitPacket, SendInitAfterResetCarriesTheSenderParameters) {
    KermitSenderHarness sender({});
    ASSERT_TRUE(kermit_start(sender.sender(), 2));
    // The final "3" is the check: the bytes from LEN to the last parameter sum to 976, bits 6 and
    // 7 are both set and add 3, 979 & 63 = 19, and 19 + 32 = 51 is "3".
    ASSERT_EQ(sender.sent().size(), 1u);
    // LEN tochar(16), SEQ 0, "S", then maxl 94, timeout 2, no padding, pad
    // 0x40, eol CR, prefix "#", no 8-bit prefix, check 1, no repeats,
    // capability long packets, no windows, extended maximum 9024. G-Kermit
    // accepts this packet as it stands.
    EXPECT_EQ(sender.sent()[0], bytes_of("\x01"
                                         "0 S~\" @-#N1 \" ~~3\r"));
}

// Packets written by G-Kermit (captured from `gkermit -r`), so their check
// characters come from an independent implementation.
TEST(KermitPacket, ChecksumMatchesPacketsWrittenByGKermit) {
    // The mark is a literal of its own because a hex escape takes in all hex digits that follow:
    // "\x019" would be read as one character, not as the mark and a LEN of "9".
    const std::vector<std::string> packets = {
        "\x01"
        "#\"Y@\r",
        "\x01"
        "##YA\r",
        "\x01"
        "-!Yfirmwa.rpsR\r",
        "\x01"
        "9 Y~' @-#Y1~*!J*0+++J\"U1AT\r",
    };
    for (const auto& packet : packets) {
        const auto* body = reinterpret_cast<const uint8_t*>(packet.data()) + 1;
        // Leaves out the mark, the check and the CR. The first packet has 6 bytes, so 3 are
        // summed: 35 + 34 + 89 = 158, plus 2 is 160, 160 & 63 = 32, and 64 is its "@".
        const size_t body_length = packet.size() - 3;
        EXPECT_EQ(kermit_checksum(body, body_length), static_cast<uint8_t>(packet[packet.size() - 2])) << packet;
    }
}

TEST(KermitPacket, ExtendedLengthCharactersCountDataAndCheck) {
    struct Case {
        size_t length;
        uint8_t lenx1, lenx2;
    };
    const Case cases[] = {
        {94, 32 + 1, 32 + 0},   // 95 = 1 * 95 + 0
        {200, 32 + 2, 32 + 11}, // 201 = 2 * 95 + 11
        {0, 32 + 0, 32 + 1},
        {9022, 32 + 94, 32 + 93},
    };
    KermitSenderHarness sender({});
    for (const Case& c : cases) {
        Bytes data(c.length + 1, 'a'); // never empty: null data is misuse
        kermit_packet_t* packet =
            kermit_create_ext_packet(sender.sender(), KERMIT_PACKET_TYPE_DATA, data.data(), c.length);
        // Nine bytes surround the data: mark, LEN, SEQ, TYPE, two LENX characters and the header
        // check in front, the block check and the CR behind. LENX counts only the data and the
        // block check.
        ASSERT_EQ(packet->sz, static_cast<int32_t>(c.length + 9));
        EXPECT_EQ(packet->data[1], ' ') << c.length;
        EXPECT_EQ(packet->data[4], c.lenx1) << c.length;
        EXPECT_EQ(packet->data[5], c.lenx2) << c.length;
        EXPECT_EQ(packet->data[6], kermit_checksum(packet->data + 1, 5)) << c.length;
        // The created packet belongs to the caller, who has to free it.
        kermit_packet_free(packet);
    }
}

TEST(KermitPacket, SequenceNumbersWrapFrom63To0) {
    KermitSenderHarness sender({});
    // 130 packets cross the wrap twice, at 64 and at 128. The number moves on when a packet is
    // created; nothing is sent or acknowledged here.
    for (int i = 0; i < 130; i++) {
        kermit_packet_t* packet = kermit_create_packet(sender.sender(), KERMIT_PACKET_TYPE_DATA, nullptr, 0);
        EXPECT_EQ(packet->data[2], 32 + i % 64);
        kermit_packet_free(packet);
    }
}

TEST(KermitPacket, FileBytesArePrefixedWhereTheyWouldBeControls) {
    struct Case {
        uint8_t byte;
        Bytes wire;
    };
    // A byte with bits 5 and 6 both clear is a control, with or without bit 7, and goes out as "#"
    // and the byte XOR 0x40: 0x8D becomes 0xCD. DEL follows the same rule, and "#" is doubled
    // unchanged. 0xFF is the edge case: it looks like DEL with bit 7 set, yet travels bare.
    const Case cases[] = {
        {0x0D, {'#', 'M'}},
        {0x7F, {'#', '?'}},
        {0x23, {'#', '#'}},
        {0x8D, {'#', 0xCD}},
        {0xFF, {0xFF}},
        {0x00, {'#', '@'}},
        {0x1F, {'#', '_'}},
        {0x9F, {'#', 0xDF}},
        {0x80, {'#', 0xC0}},
        {0x20, {0x20}},
        {0x41, {0x41}},
        {0xA0, {0xA0}},
        {0x40, {0x40}},
        {0xFE, {0xFE}},
    };
    for (const Case& c : cases) {
        KermitSenderHarness sender({c.byte});
        KermitReceiverHost receiver;
        ASSERT_TRUE(transfer(sender, receiver));
        // Send-Init and the file header come first, so index 2 is the data packet. The assertion
        // stops the test before a missing packet is indexed.
        ASSERT_GE(sender.sent().size(), 3u);
        EXPECT_EQ(ext_data(sender.sent()[2]), c.wire) << "byte " << int(c.byte);
        // The receiver undoes the prefix, so both directions of the rule are checked against the
        // same byte.
        EXPECT_EQ(receiver.file_data(), Bytes{c.byte});
    }
}

// --- whole transfers -------------------------------------------------------

TEST(KermitTransfer, EmptyFileSendsInitFileEofBreakNumbered0To3) {
    KermitSenderHarness sender({});
    KermitReceiverHost receiver;
    ASSERT_TRUE(transfer(sender, receiver));
    ASSERT_EQ(receiver.error(), "");
    // With nothing to read, the first read returns 0 and the EOF packet follows the file header
    // directly, with no empty data packet between them.
    ASSERT_EQ(receiver.packets().size(), 4u);
    const char types[] = {'S', 'F', 'Z', 'B'};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(receiver.packets()[i].type, types[i]);
        EXPECT_EQ(receiver.packets()[i].seq, i);
    }
    EXPECT_TRUE(receiver.is_done());
    // The harness supplies only file contents; this name comes from the sender itself.
    EXPECT_EQ(receiver.file_name(), "FIRMWA.RPS");
    EXPECT_TRUE(receiver.file_data().empty());
    EXPECT_FALSE(kermit_is_active(sender.sender()));
    EXPECT_NE(kermit_test_log().find("[I][Kermit] EOF packet"), std::string::npos);
    EXPECT_NE(kermit_test_log().find("[I][Kermit] File transfer done"), std::string::npos);
}

TEST(KermitTransfer, ImagesArriveByteForByte) {
    struct Case {
        const char* name;
        Bytes image;
        KermitReceiverConfig config;
        size_t chunk; // reply bytes per feed call
    };
    // A data packet takes (M - 1) / 2 file bytes, so even fully prefixed data and its check fit M.
    // The default 9024 gives 4511, which sets the two boundary cases; 51 gives 25 bytes and
    // exactly 51 on the wire, 50 gives 24 and 49, and 3 leaves a single file byte. The normal
    // length of 13 is just what the file header needs. Chunks of 1 and 3 split replies across feed
    // calls, so the parser must keep its state between them.
    const Case cases[] = {
        {"1 MB random", kermit_test_random_image(1 << 20, 1), {}, SIZE_MAX},
        {"zero filled", Bytes(100000, 0), {}, SIZE_MAX},
        {"every byte value", kermit_test_every_byte_image(70000), {}, 1},
        // Every byte doubles: a packet of (M - 1) / 2 bytes must still fit M.
        {"only prefixed bytes", kermit_test_prefix_only_image(40000), {}, SIZE_MAX},
        {"prefixed bytes, odd small maximum", kermit_test_prefix_only_image(3000), {.max_ext_packet_length = 51}, 3},
        {"prefixed bytes, even small maximum", kermit_test_prefix_only_image(3000), {.max_ext_packet_length = 50}, 1},
        {"one packet exactly", kermit_test_random_image(4511, 2), {}, SIZE_MAX},
        {"one byte over a packet", kermit_test_random_image(4512, 3), {}, SIZE_MAX},
        {"smallest usable maximum", kermit_test_prefix_only_image(200), {.max_ext_packet_length = 3}, SIZE_MAX},
        {"smallest usable normal length", Bytes{1, 2, 3}, {.max_packet_length = 13}, SIZE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KermitSenderHarness sender(c.image);
        KermitReceiverHost receiver(c.config);
        EXPECT_TRUE(transfer(sender, receiver, c.chunk)) << kermit_test_log();
        EXPECT_EQ(receiver.error(), "");
        EXPECT_TRUE(receiver.is_done());
        EXPECT_TRUE(receiver.file_data() == c.image);
        EXPECT_FALSE(kermit_is_active(sender.sender()));
    }
}

TEST(KermitTransfer, SequenceWrapsFrom63To0DuringALongFile) {
    // Small packets: 9 file bytes each, so 1000 bytes need 112 data packets.
    KermitReceiverConfig config{.max_ext_packet_length = 20};
    const Bytes image = kermit_test_random_image(1000, 4);
    KermitSenderHarness sender(image);
    KermitReceiverHost receiver(config);
    ASSERT_TRUE(transfer(sender, receiver));
    ASSERT_EQ(receiver.error(), "");
    const auto& packets = receiver.packets();
    // Guards the fixed indices below. Send-Init has index 0 and SEQ 0, so index and number agree
    // up to 63, and index 64 is the first to start again at 0.
    ASSERT_GT(packets.size(), 70u);
    EXPECT_EQ(packets[63].seq, 63);
    EXPECT_EQ(packets[64].seq, 0);
    EXPECT_TRUE(receiver.file_data() == image);
}

TEST(KermitTransfer, NegotiatedLengthsComeFromTheAnswer) {
    KermitSenderHarness sender({});
    KermitReceiverHost receiver({.max_packet_length = 40, .max_ext_packet_length = 1234});
    ASSERT_TRUE(transfer(sender, receiver));
    // The sender must take over the peer's smaller limits in place of the 94 and 9024 it offered
    // in its own Send-Init.
    EXPECT_EQ(kermit_get_max_packet_length(sender.sender()), 40u);
    EXPECT_EQ(kermit_get_max_ext_packet_length(sender.sender()), 1234u);
    EXPECT_NE(kermit_test_log().find("Established max len: 40, max ext len: 1234"), std::string::npos);
}

// --- failures ----------------------------------------------------------------

TEST(KermitTransfer, PeerMisbehaviourFailsTheTransferWithItsReason) {
    struct Case {
        const char* name;
        KermitReceiverConfig config;
        const char* log;
        size_t packets_sent; // by the sender, the failing step's reply included
    };
    // Packets count from 1: Send-Init, file header, first data packet. A failure on the answer to
    // packet n must leave exactly n sent. The last two cases sit one below the least that works:
    // 13 for the file header, and 3 for one prefixed byte with its check.
    const Case cases[] = {
        {"ACK of Send-Init with the next SEQ", {.wrong_sequence_packet = 1}, "[E][Kermit] Broken sequencing", 1},
        {"ACK of a data packet with the next SEQ", {.wrong_sequence_packet = 3}, "[E][Kermit] Broken sequencing", 3},
        {"NAK of the file header", {.nak_packet = 2}, "[E][Kermit] NAK received", 2},
        {"Send-Init answer of 9 bytes", {.short_init_answer = true}, "[E][Kermit] Invalid ACK packet size: 9", 1},
        {"maximum packet too short for the file header", {.max_packet_length = 12},
            "[E][Kermit] Max len too small: 12, max ext len: 9024", 1},
        {"maximum extended length 2", {.max_ext_packet_length = 2}, "[E][Kermit] Max len too small: 94, max ext len: 2",
            1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows through the whole run, so the search starts at its present length;
        // otherwise a line from an earlier case could satisfy this one.
        const size_t log_start = kermit_test_log().size();
        // 10000 bytes need three data packets at the default maximum, so a sender that ignored the
        // fault in its first one would have more to send.
        KermitSenderHarness sender(kermit_test_random_image(10000, 5));
        KermitReceiverHost receiver(c.config);
        EXPECT_FALSE(transfer(sender, receiver));
        // The receiver must have seen nothing wrong, which shows that the sender found the fault
        // in the answer and did not cause one.
        EXPECT_EQ(receiver.error(), "");
        EXPECT_NE(kermit_test_log().find(c.log, log_start), std::string::npos) << kermit_test_log().substr(log_start);
        EXPECT_EQ(sender.sent().size(), c.packets_sent);
        // A failed transfer still counts as active. It does not fall back to idle by itself;
        // kermit_reset_state does that.
        EXPECT_TRUE(kermit_is_active(sender.sender()));
    }
}

// Send-Init answers the sender must refuse before using any length from them.
TEST(KermitTransfer, UnusableSendInitAnswersAreRefused) {
    struct Case {
        const char* name;
        Bytes answer;
        const char* log;
    };
    const Bytes good = bytes_of("~% @-#N1 \" ~~");
    // Copies the good answer with one or two bytes replaced. An at2 of 0 means no second change,
    // so byte 0 can only be changed through the first pair. Byte 0 is the normal maximum; bytes 11
    // and 12 are the high and low part of the extended one.
    auto with = [&](size_t at, uint8_t value, size_t at2 = 0, uint8_t value2 = '~') {
        Bytes b = good;
        b[at] = value;
        if (at2) b[at2] = value2;
        return b;
    };
    // Usable length characters run from blank to tilde, 0 to 94 once decoded. In the last case
    // both characters are valid, but 0 * 95 + 2 = 2 leaves no room for a prefixed byte and its
    // check.
    const Case cases[] = {
        {"empty answer", {}, "Invalid ACK packet size: 0"},
        {"12 bytes", Bytes(good.begin(), good.end() - 1), "Invalid ACK packet size: 12"},
        {"maximum length below blank", with(0, 0x1F), "Invalid length in ACK: 1f 7e 7e"},
        {"maximum length DEL", with(0, 0x7F), "Invalid length in ACK: 7f 7e 7e"},
        {"extended high part above tilde", with(11, 0xFF), "Invalid length in ACK: 7e ff 7e"},
        {"extended low part below blank", with(12, 0x05), "Invalid length in ACK: 7e 7e 05"},
        {"extended maximum of 2", with(11, ' ', 12, '"'), "Max len too small: 94, max ext len: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t log_start = kermit_test_log().size();
        KermitSenderHarness sender(Bytes(100, 1));
        ASSERT_TRUE(kermit_start(sender.sender(), 2));
        // The check is computed over the bad bytes and SEQ 0 matches the Send-Init, so the packet
        // itself is well formed and only its parameters can be refused.
        const Bytes ack = kermit_test_packet(0, 'Y', c.answer);
        const bool ok = kermit_feed_serial_data(sender.sender(), ack.data(), ack.size());
        const std::string log = kermit_test_log().substr(log_start);
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(sender.sent().size(), 1u) << "nothing may be sent after a refused answer";
    }
}

// A longer answer (G-Kermit sends 22 parameter bytes) is read for its first 13.
TEST(KermitTransfer, LongerSendInitAnswerIsAccepted) {
    KermitSenderHarness sender({});
    ASSERT_TRUE(kermit_start(sender.sender(), 2));
    const Bytes ack = bytes_of(
        "\x01"
        "9 Y~' @-#Y1~*!J*0+++J\"U1AT\r");
    EXPECT_TRUE(kermit_feed_serial_data(sender.sender(), ack.data(), ack.size()));
    // Parameters 11 and 12 are "J" and "*": 74 - 32 = 42 and 42 - 32 = 10, so the maximum is 4000.
    // The nine bytes after them must not affect it.
    EXPECT_EQ(kermit_get_max_ext_packet_length(sender.sender()), 42u * 95 + 10);
    // The ACK has already made the sender send the file header, so the state names the step that
    // follows the header's own ACK.
    EXPECT_EQ(kermit_get_file_transfer_state(sender.sender()), KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA);
}

TEST(KermitParser, MalformedPacketsFailTheFeed) {
    struct Case {
        const char* name;
        std::vector<Bytes> feeds; // fed in turn after the Send-Init; the last one fails
        const char* log;
    };
    Bytes bad_check = kermit_test_packet(0, 'Y', {});
    // In a packet without data, index 4 is the check. It changes from ">" to "?", while LEN and
    // the CR stay right.
    bad_check[4] ^= 1;
    Bytes nak = kermit_test_packet(0, 'N', {});
    // LEN must be 3 to 94, since SEQ, TYPE and check are counted. It is decoded in eight bits, so
    // 0x10 - 32 wraps to 240 and fails the upper limit. "&" announces 6 bytes, but the CR arrives
    // as the fifth; "#" announces 3, and "x" then stands where the CR belongs. After an error the
    // parser refuses further bytes, even in a new feed call.
    const Case cases[] = {
        {"blank LEN (extended packet)", {bytes_of("\x01 ")}, "[E][Kermit] Invalid packet length: 0 < 3"},
        {"LEN of 2", {bytes_of("\x01\"")}, "[E][Kermit] Invalid packet length: 2 < 3"},
        {"LEN below blank", {bytes_of("\x01\x10")}, "[E][Kermit] Invalid packet length: 240 > 94"},
        {"LEN of DEL", {bytes_of("\x01\x7f")}, "[E][Kermit] Invalid packet length: 95 > 94"},
        {"CR inside the data", {bytes_of("\x01& Yab\r")}, "[E][Kermit] Invalid end of packet"},
        {"no CR after the check", {bytes_of("\x01# YAx")}, "[E][Kermit] Invalid end of packet"},
        {"wrong check", {bad_check}, "[E][Kermit] Invalid checksum"},
        {"NAK", {nak}, "[E][Kermit] NAK received"},
        {"unknown type", {kermit_test_packet(0, 'E', bytes_of("oops"))},
            "[E][Kermit] Unsupported packet type: 'E' (45h)"},
        {"bytes after an error", {bytes_of("\x01 "), bytes_of("x")}, "[E][Kermit] Invalid state: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t log_start = kermit_test_log().size();
        KermitSenderHarness sender({});
        ASSERT_TRUE(kermit_start(sender.sender(), 2));
        bool ok = true;
        for (const Bytes& feed : c.feeds) ok = kermit_feed_serial_data(sender.sender(), feed.data(), feed.size());
        EXPECT_FALSE(ok);
        EXPECT_NE(kermit_test_log().find(c.log, log_start), std::string::npos) << kermit_test_log().substr(log_start);
        EXPECT_EQ(sender.sent().size(), 1u);
    }
}

TEST(KermitParser, NoiseBeforeTheMarkIsIgnored) {
    KermitSenderHarness sender({});
    ASSERT_TRUE(kermit_start(sender.sender(), 2));
    // The noise includes a CR and a LF, which must not count as a packet end while no mark has
    // been seen.
    Bytes feed = bytes_of("garbage\r\n> ");
    const Bytes ack = kermit_test_packet(0, 'Y', bytes_of("~% @-#N1 \" ~~"));
    feed.insert(feed.end(), ack.begin(), ack.end());
    EXPECT_TRUE(kermit_feed_serial_data(sender.sender(), feed.data(), feed.size()));
    // The second packet is the file header, which shows that the ACK behind the noise was acted
    // on.
    EXPECT_EQ(sender.sent().size(), 2u);
}

TEST(KermitParser, AckBeforeStartIsRefused) {
    KermitSenderHarness sender({});
    // With this SEQ the packet passes the sequence check, so the refusal has to come from the
    // state.
    const Bytes ack = kermit_test_packet(63, 'Y', {}); // the SEQ the sequence check expects in IDLE
    EXPECT_FALSE(kermit_feed_serial_data(sender.sender(), ack.data(), ack.size()));
    EXPECT_NE(kermit_test_log().find("[E][Kermit] Invalid state for ACK packet: 0"), std::string::npos);
}

TEST(KermitTransfer, ShortSendFailsTheStep) {
    KermitSenderHarness sender({});
    // One byte less than asked for is a failure even though most of the packet went out, so
    // kermit_start itself reports false.
    sender.send_result = [](size_t size) { return static_cast<int32_t>(size) - 1; };
    EXPECT_FALSE(kermit_start(sender.sender(), 2));
}

// A read error must not end the file early with an EOF packet: the receiver
// would take the truncated image as complete.
TEST(KermitTransfer, FileReadErrorFailsWithoutSendingEof) {
    KermitSenderHarness sender(Bytes(5000, 7));
    KermitReceiverHost receiver;
    int reads = 0;
    // The first read reports up to 10 bytes, so one data packet goes out before the second read
    // fails. The override returns only a count and fills no buffer, so the test compares no file
    // contents.
    sender.read_override = [&](size_t length) {
        return ++reads == 1 ? static_cast<int32_t>(std::min<size_t>(length, 10)) : -1;
    };
    EXPECT_FALSE(transfer(sender, receiver));
    EXPECT_NE(kermit_test_log().find("[E][Kermit] File read failed: -1"), std::string::npos);
    EXPECT_FALSE(receiver.has_file());
    // Index 3 is the TYPE in normal and extended packets alike.
    for (const Bytes& packet : sender.sent()) EXPECT_NE(packet[3], 'Z');
}

TEST(KermitTransfer, ResetAllowsASecondTransfer) {
    const Bytes image = kermit_test_random_image(20000, 6);
    KermitSenderHarness sender(image);
    // Packet 3 is the first data packet, so the sender has already read part of the file when the
    // transfer fails.
    KermitReceiverHost failing({.nak_packet = 3});
    EXPECT_FALSE(transfer(sender, failing));
    kermit_reset_state(sender.sender());
    EXPECT_EQ(kermit_get_file_transfer_state(sender.sender()), KERMIT_FILE_TRANSFER_STATE_IDLE);
    EXPECT_EQ(kermit_get_max_ext_packet_length(sender.sender()), 9024u);
    // Resetting the sender does not move the harness's file position. Without the rewind the
    // second transfer would begin in the middle of the image.
    sender.rewind();
    KermitReceiverHost receiver;
    EXPECT_TRUE(transfer(sender, receiver));
    EXPECT_TRUE(receiver.file_data() == image);
}

} // namespace
