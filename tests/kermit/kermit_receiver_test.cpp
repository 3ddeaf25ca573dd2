// The SiWx917 model's Kermit receiver must name every sender fault it sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/models/siwx917/kermit_receiver_host.h"
#include "tests/kermit/kermit_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Check character over b[from] up to but not including b[to]. Bits 6 and 7 of the sum are added to
// its low six bits, and 32 makes the result printable: "#", blank and "Y" sum to 156, 156 + 2 =
// 158, 158 & 63 = 30, which gives 62, or ">".
uint8_t check_of(const Bytes& b, size_t from, size_t to) {
    uint32_t s = 0;
    for (size_t i = from; i < to; i++) s += b[i];
    return static_cast<uint8_t>(((s + ((s & 192) >> 6)) & 63) + 32);
}

// An extended packet with a LENX of `lenx` (data + check) around `data`.
Bytes ext_packet(uint8_t seq, char type, const Bytes& data, uint32_t lenx) {
    // The blank LEN marks the packet as extended. lenx is written as given and not compared with
    // the data, so a case can state a length the format has no characters for: 9025 / 95 = 95
    // gives 0x7f, and the remainder 0 gives 0x20.
    Bytes p = {0x01, ' ', static_cast<uint8_t>(seq + 32), static_cast<uint8_t>(type),
        static_cast<uint8_t>(lenx / 95 + 32), static_cast<uint8_t>(lenx % 95 + 32)};
    // The header check covers the five bytes from LEN to the second LENX character, without the
    // mark. It has to be in place before the final check, which sums it too.
    p.push_back(check_of(p, 1, 6));
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(check_of(p, 1, p.size()));
    p.push_back(0x0D);
    return p;
}

const Bytes kSendInit = kermit_test_packet(0, 'S', text("~\" @-#N1 \" ~~"));
// Ten name characters plus SEQ, TYPE and check give LEN 13, which is why an announced maximum of
// 12 already refuses this packet.
const Bytes kFile = kermit_test_packet(1, 'F', text("FIRMWA.RPS"));

TEST(KermitReceiverModel, NamesEverySenderFault) {
    struct Case {
        const char* name;
        KermitReceiverConfig config;
        std::vector<Bytes> packets;
        const char* error;
    };
    Bytes bad_check = kFile;
    // The check sits just before the CR. Flipping its lowest bit keeps it within 32 to 95, so it
    // is still a printable character, only the wrong one.
    bad_check[bad_check.size() - 2] ^= 1;
    Bytes no_cr = kFile;
    no_cr.back() = '\n';
    // A full packet of prefixed bytes as a sender reading M / 2 bytes would
    // send: 9024 data bytes; with its check LENX would be 9025, which its two
    // characters cannot state.
    Bytes doubled;
    for (int i = 0; i < 4512; i++) doubled.insert(doubled.end(), {'#', 'M'});
    const Case cases[] = {
        {"data before Send-Init", {}, {kFile}, "packet 1: SEQ 1, expected 0"},
        {"file header twice numbered", {}, {kSendInit, kermit_test_packet(0, 'F', text("A"))},
            "packet 2: SEQ 0, expected 1"},
        {"wrong check", {}, {kSendInit, bad_check}, "packet 2: block check mismatch"},
        {"no CR", {}, {kSendInit, no_cr}, "packet 2: byte 0x0a where the CR terminator belongs"},
        {"data without prefix", {}, {kSendInit, kFile, ext_packet(2, 'D', {'a', 0x0D, 'b'}, 4)},
            "packet 3: unprefixed control byte 0x0d"},
        {"C1 without prefix", {}, {kSendInit, kFile, ext_packet(2, 'D', {0x85}, 2)},
            "packet 3: unprefixed control byte 0x85"},
        {"prefix before a letter", {}, {kSendInit, kFile, ext_packet(2, 'D', text("#a"), 3)},
            "packet 3: prefix before 0x61"},
        {"prefix at the end", {}, {kSendInit, kFile, ext_packet(2, 'D', text("ab#"), 4)},
            "packet 3: prefix at the end of the data"},
        {"LENX one above the announced maximum", {}, {kSendInit, kFile, ext_packet(2, 'D', doubled, 9025)},
            "packet 3: LENX characters 0x7f 0x20 not printable"},
        {"LENX above a smaller announced maximum", {.max_ext_packet_length = 100},
            {kSendInit, kFile, ext_packet(2, 'D', Bytes(100, 'a'), 101)}, "packet 3: LENX 101 above the announced 100"},
        {"normal packet above the announced MAXL", {.max_packet_length = 12}, {kSendInit, kFile},
            "packet 2: LEN 13 above the announced 12"},
        {"extended packet before it was agreed", {}, {ext_packet(0, 'S', text("~"), 2)},
            "packet 1: extended packet before it was agreed"},
        {"data before the file header", {}, {kSendInit, ext_packet(1, 'D', text("x"), 2)},
            "packet 2: type 'D' where the file header belongs"},
        {"break before EOF", {}, {kSendInit, kFile, kermit_test_packet(2, 'B', {})},
            "packet 3: type 'B' during file data"},
        {"EOF that discards", {}, {kSendInit, kFile, kermit_test_packet(2, 'Z', text("D"))},
            "packet 3: EOF packet asks to discard the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KermitReceiverHost receiver(c.config);
        // The faulty packet is the last one of its case, so no later packet can change the error.
        // The messages count packets from 1.
        for (const Bytes& p : c.packets) receiver.feed(p);
        EXPECT_EQ(receiver.error(), c.error);
        EXPECT_FALSE(receiver.is_done());
    }
}

TEST(KermitReceiverModel, AnswersSendInitWithThirteenParameters) {
    struct Case {
        KermitReceiverConfig config;
        std::string answer;
    };
    // A length character is the value plus 32: "~" is 126 - 32 = 94 and "H" is 40. The short form
    // stops after 9 parameters, before the two characters of the extended maximum.
    const Case cases[] = {
        {{}, "~% @-#N1 \" ~~"},
        {{.max_packet_length = 40, .max_ext_packet_length = 1234}, "H% @-#N1 \" ,~"}, // 1234 = 12 * 95 + 94
        {{.short_init_answer = true}, "~% @-#N1 "},
    };
    for (const Case& c : cases) {
        KermitReceiverHost receiver(c.config);
        receiver.feed(kSendInit);
        // Comparing the whole packet also pins LEN, SEQ 0, the check and the CR.
        EXPECT_EQ(receiver.take_output(), kermit_test_packet(0, 'Y', text(c.answer)));
    }
}

} // namespace
