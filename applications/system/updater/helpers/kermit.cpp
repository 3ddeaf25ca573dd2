// Kermit file sender. Subset spoken: type-1 block check, control prefixing,
// extended-length data packets; no 8-bit prefixing, repeat counts, windows or
// retransmission. Every failure is final for the transfer.
#include "applications/system/updater/helpers/kermit.h"

#include <cstdlib>
#include <cstring>

#include "applications/system/updater/helpers/kermit_private.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"

// --- constants ---------------------------------------------------------------

namespace {

// Sends one file by the Kermit protocol, strictly one packet at a time: the next goes out only
// when the last is acknowledged. kermit_start sends the Send-Init packet, and from then on
// received bytes drive the transfer. kermit_feed_byte assembles and checks a packet,
// process_packet matches it to the last sequence number, and handle_ack picks what to send next:
// file name, data pieces, end of file, break. The caller's kermit_io_t supplies the file's bytes
// and takes the outgoing ones. After an error or a finished transfer, kermit_reset_state is needed
// before another start.
constexpr const char* kTag = "Kermit";

constexpr uint8_t kMark = 0x01; // SOH
constexpr uint8_t kEol = 0x0D;  // CR
constexpr uint8_t kPrefix = '#';

constexpr uint32_t kDefaultMaxPacketLength = 94;
constexpr uint32_t kDefaultMaxExtPacketLength = 9024;
// LENX1 and LENX2 are printable characters, so the largest length they can
// state (data plus check) is 94 * 95 + 94.
constexpr uint32_t kLenxLimit = 94 * 95 + 94;
// A data packet must be able to carry one byte even when it needs a prefix:
// two data bytes plus the check.
constexpr uint32_t kMinExtPacketLength = 3;

constexpr uint32_t kNormalOverhead = 3; // SEQ, TYPE, CHECK counted by LEN
constexpr size_t kInitAnswerLength = sizeof(kermit_init_packet_t);

constexpr char kFileName[] = "FIRMWA.RPS";
constexpr size_t kFileNameLength = sizeof(kFileName) - 1;

// --- internal helpers --------------------------------------------------------

constexpr uint8_t tochar(uint32_t x) { return static_cast<uint8_t>(x + 32); }
constexpr uint8_t unchar(uint8_t c) { return static_cast<uint8_t>(c - 32); }
constexpr uint8_t ctl(uint8_t c) { return c ^ 64; }
// Characters a Send-Init length field may hold: tochar(0) to tochar(94).
constexpr bool is_length_char(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// Bytes sent as "#" and the byte with bit 6 flipped: both bits 5 and 6 clear
// (C0 and C1 controls) and DEL; the prefix itself is doubled.
constexpr bool needs_control_prefix(uint8_t b) { return (b & 0x60) == 0 || b == 0x7F; }

// Because the bytes lie in the same block, one free releases both, and data must not be freed by
// itself.
kermit_packet_t* packet_alloc(size_t size) {
    // One block: the record followed by its bytes.
    auto* packet = static_cast<kermit_packet_t*>(malloc(sizeof(kermit_packet_t) + size));
    packet->data = reinterpret_cast<uint8_t*>(packet + 1);
    packet->sz = static_cast<int32_t>(size);
    return packet;
}

// Numbers run from 0 to 63 and wrap. One is used up when a packet is built, not when it is sent,
// so a packet built and then dropped would break the match in process_packet.
uint8_t next_seq(kermit_t* kermit) {
    uint8_t seq = kermit->seq_counter;
    kermit->seq_counter = (kermit->seq_counter + 1) % 64;
    return seq;
}

bool send_packet(kermit_t* kermit, kermit_packet_t* packet) {
    int32_t sent = kermit->io->comms_send(kermit->io_context, packet->data, static_cast<size_t>(packet->sz));
    bool ok = sent == packet->sz;
    if (!ok) {
        opal_log_print_format(
            OpalLogLevelError, kTag, "Short send: %ld of %ld", static_cast<long>(sent), static_cast<long>(packet->sz));
    }
    kermit_packet_free(packet);
    return ok;
}

bool send_normal(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length) {
    return send_packet(kermit, kermit_create_packet(kermit, type, data, length));
}

size_t encode_data(const uint8_t* in, size_t length, uint8_t* out) {
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        uint8_t b = in[i];
        if (b == kPrefix) {
            out[n++] = kPrefix;
            out[n++] = kPrefix;
        } else if (needs_control_prefix(b)) {
            out[n++] = kPrefix;
            out[n++] = ctl(b);
        } else {
            out[n++] = b;
        }
    }
    return n;
}

// Reads the next piece of the file and sends it as one extended "D" packet,
// or sends "Z" at end of file. Reading at most (M - 1) / 2 bytes keeps the
// encoded data plus its check within M even when every byte is prefixed.
bool send_next_data(kermit_t* kermit) {
    const uint32_t m = kermit->max_ext_packet_length;
    opal_check(m >= kMinExtPacketLength);
    const size_t chunk = (m - 1) / 2;
    auto* raw = static_cast<uint8_t*>(malloc(chunk));
    int32_t got = kermit->io->src_file_read(kermit->io_context, raw, chunk);
    if (got < 0 || static_cast<size_t>(got) > chunk) {
        opal_log_print_format(OpalLogLevelError, kTag, "File read failed: %ld", static_cast<long>(got));
        free(raw);
        return false;
    }
    if (got == 0) {
        free(raw);
        opal_log_print_format(OpalLogLevelInfo, kTag, "EOF packet");
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
        return send_normal(kermit, KERMIT_PACKET_TYPE_EOF, nullptr, 0);
    }
    auto* encoded = static_cast<uint8_t*>(malloc(m));
    size_t n = encode_data(raw, static_cast<size_t>(got), encoded);
    free(raw);
    bool ok = send_packet(kermit, kermit_create_ext_packet(kermit, KERMIT_PACKET_TYPE_DATA, encoded, n));
    free(encoded);
    return ok;
}

// The receiver's Send-Init answer sets the lengths this sender may use. Values
// that LEN and LENX cannot state, or too small to carry the file name or one
// data byte, end the transfer before anything is built with them.
bool accept_init_answer(kermit_t* kermit, const kermit_packet_t* answer) {
    if (static_cast<size_t>(answer->sz) < kInitAnswerLength) {
        opal_log_print_format(OpalLogLevelError, kTag, "Invalid ACK packet size: %ld", static_cast<long>(answer->sz));
        return false;
    }
    const uint8_t* p = answer->data;
    const uint8_t maxl = p[offsetof(kermit_init_packet_t, maxl)];
    const uint8_t maxlx1 = p[offsetof(kermit_init_packet_t, maxlx1)];
    const uint8_t maxlx2 = p[offsetof(kermit_init_packet_t, maxlx2)];
    if (!is_length_char(maxl) || !is_length_char(maxlx1) || !is_length_char(maxlx2)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Invalid length in ACK: %02x %02x %02x", maxl, maxlx1, maxlx2);
        return false;
    }
    const uint32_t max_len = unchar(maxl);
    const uint32_t max_ext = unchar(maxlx1) * 95u + unchar(maxlx2);
    opal_log_print_format(OpalLogLevelInfo, kTag, "Established max len: %ld, max ext len: %ld",
        static_cast<long>(max_len), static_cast<long>(max_ext));
    if (max_len < kFileNameLength + kNormalOverhead || max_ext < kMinExtPacketLength) {
        opal_log_print_format(OpalLogLevelError, kTag, "Max len too small: %ld, max ext len: %ld",
            static_cast<long>(max_len), static_cast<long>(max_ext));
        return false;
    }
    kermit->max_packet_length = max_len;
    kermit->max_ext_packet_length = max_ext;
    return true;
}

bool handle_ack(kermit_t* kermit, const kermit_packet_t* ack) {
    switch (kermit->file_transfer_state) {
    case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS:
        if (!accept_init_answer(kermit, ack)) return false;
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
        return send_normal(
            kermit, KERMIT_PACKET_TYPE_FILE, reinterpret_cast<const uint8_t*>(kFileName), kFileNameLength);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA: return send_next_data(kermit);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
        return send_normal(kermit, KERMIT_PACKET_TYPE_BREAK, nullptr, 0);
    case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
        opal_log_print_format(OpalLogLevelInfo, kTag, "File transfer done");
        return true;
    default:
        opal_log_print_format(OpalLogLevelError, kTag, "Invalid state for ACK packet: %d", kermit->file_transfer_state);
        return false;
    }
}

bool process_packet(kermit_t* kermit) {
    const kermit_rx_t& rx = kermit->rx;
    if ((rx.seq + 1) % 64 != kermit->seq_counter) {
        opal_log_print_format(OpalLogLevelError, kTag, "Broken sequencing");
        return false;
    }
    switch (rx.type) {
    case KERMIT_PACKET_TYPE_NAK: opal_log_print_format(OpalLogLevelError, kTag, "NAK received"); return false;
    case KERMIT_PACKET_TYPE_ACK: return handle_ack(kermit, rx.contents);
    default:
        opal_log_print_format(OpalLogLevelError, kTag, "Unsupported packet type: '%c' (%02xh)", rx.type, rx.type);
        return false;
    }
}

// The check over LEN, SEQ, TYPE and DATA as they arrived; a corrupted
// acknowledgement must not steer the transfer.
bool has_valid_check(const kermit_rx_t& rx) {
    const uint8_t header[3] = {
        tochar(static_cast<uint32_t>(rx.contents->sz) + kNormalOverhead), tochar(rx.seq), rx.type};
    uint32_t sum = 0;
    for (uint8_t b : header) sum += b;
    for (int32_t i = 0; i < rx.contents->sz; i++) sum += rx.contents->data[i];
    return tochar((sum + ((sum & 192) / 64)) & 63) == rx.checksum;
}

void drop_contents(kermit_rx_t& rx) {
    kermit_packet_free(rx.contents);
    // Clearing the pointer prevents a second free at the next reset and lets the next packet pass
    // the check for contents still held.
    rx.contents = nullptr;
}

// Returns false so that callers can return it directly. The parser then refuses every byte until
// kermit_reset_state.
bool enter_error(kermit_rx_t& rx) {
    drop_contents(rx);
    rx.state = KERMIT_PACKET_STATE_ERROR;
    return false;
}

bool kermit_feed_byte(kermit_t* kermit, uint8_t byte) {
    kermit_rx_t& rx = kermit->rx;
    switch (rx.state) {
    case KERMIT_PACKET_STATE_WAIT_MARK:
        if (byte == kMark) rx.state = KERMIT_PACKET_STATE_WAIT_LEN;
        return true;
    case KERMIT_PACKET_STATE_WAIT_LEN: {
        const uint8_t len = unchar(byte);
        if (byte < 0x20 || len > kermit->max_packet_length) {
            opal_log_print_format(OpalLogLevelError, kTag, "Invalid packet length: %u > %lu", len,
                static_cast<unsigned long>(kermit->max_packet_length));
            return enter_error(rx);
        }
        if (rx.contents) {
            opal_log_print_format(OpalLogLevelError, kTag, "Packet already allocated but not processed");
            return enter_error(rx);
        }
        if (len < kNormalOverhead) {
            opal_log_print_format(OpalLogLevelError, kTag, "Invalid packet length: %u < 3", len);
            return enter_error(rx);
        }
        rx.len = len - kNormalOverhead;
        rx.contents = packet_alloc(rx.len);
        rx.state = KERMIT_PACKET_STATE_WAIT_SEQ;
        return true;
    }
    case KERMIT_PACKET_STATE_WAIT_SEQ:
        rx.seq = unchar(byte);
        rx.state = KERMIT_PACKET_STATE_WAIT_TYPE;
        return true;
    case KERMIT_PACKET_STATE_WAIT_TYPE:
        rx.type = byte;
        rx.state = rx.len > 0 ? KERMIT_PACKET_STATE_WAIT_CONTENTS : KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;
    case KERMIT_PACKET_STATE_WAIT_CONTENTS:
        if (byte == kEol) {
            opal_log_print_format(OpalLogLevelError, kTag, "Invalid end of packet");
            return enter_error(rx);
        }
        rx.contents->data[rx.contents->sz - rx.len] = byte;
        if (--rx.len == 0) rx.state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;
    case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
        rx.checksum = byte;
        rx.state = KERMIT_PACKET_STATE_WAIT_END;
        return true;
    case KERMIT_PACKET_STATE_WAIT_END: {
        if (byte != kEol) {
            opal_log_print_format(OpalLogLevelError, kTag, "Invalid end of packet");
            return enter_error(rx);
        }
        if (!has_valid_check(rx)) {
            opal_log_print_format(OpalLogLevelError, kTag, "Invalid checksum");
            return enter_error(rx);
        }
        bool ok = process_packet(kermit);
        drop_contents(rx);
        rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
        return ok;
    }
    case KERMIT_PACKET_STATE_ERROR:
    default:
        opal_log_print_format(OpalLogLevelError, kTag, "Error state");
        opal_log_print_format(OpalLogLevelError, kTag, "Invalid state: %d", rx.state);
        return false;
    }
}

} // namespace

// --- public functions --------------------------------------------------------

kermit_t* kermit_alloc(const kermit_io_t* io, void* context) {
    opal_check(io);
    auto* kermit = static_cast<kermit_t*>(malloc(sizeof(kermit_t)));
    // kermit_reset_state frees rx.contents, so the pointer has to be null before the first reset.
    memset(kermit, 0, sizeof(*kermit));
    // Only the pointers are stored: io and context stay the caller's and must outlive the
    // transfer.
    kermit->io = io;
    kermit->io_context = context;
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(kermit_t* kermit) {
    opal_check(kermit);
    // Releases a partly received packet before the object itself goes.
    kermit_reset_state(kermit);
    free(kermit);
}

void kermit_reset_state(kermit_t* kermit) {
    opal_check(kermit);
    kermit->seq_counter = 0;
    kermit->max_packet_length = kDefaultMaxPacketLength;
    kermit->max_ext_packet_length = kDefaultMaxExtPacketLength;
    // Must precede the overwrite of rx, which would lose the only pointer to a partly received
    // packet.
    drop_contents(kermit->rx);
    kermit->rx = kermit_rx_t{};
    kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds) {
    opal_check(kermit);
    // Each start needs a fresh or reset object; a second start without a reset trips this check.
    opal_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;
    // The struct's bytes are sent as they lie, so field order is wire order. By default maxl is
    // 94, sent as "~", and 9024 is split into 94 and 94, so "~~". The bit in capas offers
    // extended-length packets, 'N' declines 8-bit prefixing and the space in rpt declines repeat
    // counts.
    const kermit_init_packet_t init = {
        .maxl = tochar(kermit->max_packet_length),
        .timo = tochar(timeout_seconds),
        .npad = tochar(0),
        .padc = ctl(0),
        .eol = tochar(kEol),
        .qctl = kPrefix,
        .ebq = 'N',
        .bct = '1',
        .rpt = ' ',
        .capas = tochar(2),
        .wslots = tochar(0),
        .maxlx1 = tochar(kermit->max_ext_packet_length / 95),
        .maxlx2 = tochar(kermit->max_ext_packet_length % 95),
    };
    return send_normal(kermit, KERMIT_PACKET_TYPE_INIT, reinterpret_cast<const uint8_t*>(&init), sizeof(init));
}

bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length) {
    opal_check(kermit);
    opal_check(data);
    opal_check(length > 0);
    for (size_t i = 0; i < length; i++) {
        if (!kermit_feed_byte(kermit, data[i])) return false;
    }
    return true;
}

// True in every state but DONE, so also before the start and after a failed step; failure shows in
// the return values of the start and feed calls.
bool kermit_is_active(const kermit_t* kermit) {
    opal_check(kermit);
    return kermit->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}

kermit_file_transfer_state_t kermit_get_file_transfer_state(const kermit_t* kermit) {
    opal_check(kermit);
    return kermit->file_transfer_state;
}

// Holds the default until the receiver's answer is accepted, then the receiver's value.
uint32_t kermit_get_max_packet_length(const kermit_t* kermit) {
    opal_check(kermit);
    return kermit->max_packet_length;
}

uint32_t kermit_get_max_ext_packet_length(const kermit_t* kermit) {
    opal_check(kermit);
    return kermit->max_ext_packet_length;
}

kermit_packet_t* kermit_create_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length) {
    opal_check(kermit);
    opal_check(length <= kermit->max_packet_length);
    opal_check(data || length == 0);
    // MARK, LEN, SEQ, TYPE, DATA, CHECK, EOL
    kermit_packet_t* packet = packet_alloc(length + 6);
    uint8_t* p = packet->data;
    p[0] = kMark;
    p[1] = tochar(static_cast<uint32_t>(length) + kNormalOverhead);
    p[2] = tochar(next_seq(kermit));
    p[3] = type;
    if (length > 0) memcpy(p + 4, data, length);
    p[4 + length] = kermit_checksum(p + 1, 3 + length);
    p[5 + length] = kEol;
    return packet;
}

kermit_packet_t* kermit_create_ext_packet(
    kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length) {
    opal_check(kermit);
    opal_check(data);
    opal_check(length <= kermit->max_ext_packet_length);
    opal_check(length + 1 <= kLenxLimit);
    // MARK, LEN, SEQ, TYPE, LENX1, LENX2, HCHECK, DATA, CHECK, EOL
    kermit_packet_t* packet = packet_alloc(length + 9);
    uint8_t* p = packet->data;
    const uint32_t lenx = static_cast<uint32_t>(length) + 1;
    p[0] = kMark;
    p[1] = tochar(0);
    p[2] = tochar(next_seq(kermit));
    p[3] = type;
    p[4] = tochar(lenx / 95);
    p[5] = tochar(lenx % 95);
    p[6] = kermit_checksum(p + 1, 5);
    memcpy(p + 7, data, length);
    p[7 + length] = kermit_checksum(p + 1, 6 + length);
    p[8 + length] = kEol;
    return packet;
}

// Accepts null, which drop_contents relies on when no packet is held.
void kermit_packet_free(kermit_packet_t* packet) { free(packet); }

uint8_t kermit_checksum(const uint8_t* data, size_t length) {
    opal_check(data || length == 0);
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i++) sum += data[i];
    return tochar((sum + ((sum & 192) / 64)) & 63);
}
