// Strict Kermit receiver of the SiWx917 model (host code).
#include "sim/models/siwx917/kermit_receiver_host.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Receives one file over Kermit and answers every accepted packet. Bytes run through parse_byte,
// which collects a frame between MARK and CR; the CR hands it to handle_packet, which checks it,
// moves the stage from Send-Init through file header, data and EOF to Break, and queues an ACK
// through send_packet. The first violation sets error_, and from then on both feeding methods take
// nothing more. Helpers above the class code do the character encoding, the checksum and the error
// texts.
constexpr uint8_t kMark = 0x01;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kDefaultMaxLen = 94; // limit on the Send-Init itself, before anything is announced
constexpr size_t kFilePieceBytes = 65536;

constexpr uint8_t tochar(uint32_t x) { return static_cast<uint8_t>(x + 32); }
// A byte below 0x20 wraps to a huge unsigned value here, so callers either test is_printable first
// or rely on an upper limit to reject it.
constexpr uint32_t unchar(uint8_t c) { return static_cast<uint32_t>(c) - 32; }
constexpr bool is_printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }
// C0 and C1 controls and DEL; 0xFF travels as it is.
constexpr bool is_control(uint8_t c) { return (c & 0x60) == 0 || c == 0x7F; }

// Folds bits 6 and 7 of the sum into its low six bits, so the result is one printable character.
// An empty ACK with SEQ 0 has the bytes 35, 32 and 89: the sum is 156, its top bits give 2, 158 &
// 63 is 30, and the check is 62, '>'.
uint8_t block_check(const uint8_t* data, size_t size) {
    uint32_t s = 0;
    for (size_t i = 0; i < size; i++) s += data[i];
    return tochar((s + ((s & 192) >> 6)) & 63);
}

// Arguments a text does not use may be left at 0; a text longer than the buffer is cut, not
// overrun.
std::string format(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
    char text[160];
    snprintf(text, sizeof(text), fmt, a, b, c);
    return text;
}

} // namespace

// Tops up the last piece before starting another, so every piece but the last is exactly full.
// 70000 bytes into an empty store become pieces of 65536 and 4464 bytes.
void KermitFileBytes::append(const uint8_t* data, size_t size) {
    for (size_t at = 0; at < size;) {
        if (pieces_.empty() || pieces_.back().size() == kFilePieceBytes) {
            pieces_.emplace_back();
            // Reserving the full piece at once means later inserts into it never reallocate.
            pieces_.back().reserve(kFilePieceBytes);
        }
        std::vector<uint8_t>& piece = pieces_.back();
        const size_t n = std::min(kFilePieceBytes - piece.size(), size - at);
        piece.insert(piece.end(), data + at, data + at + n);
        at += n;
    }
    size_ += size;
}

const std::vector<uint8_t>& KermitFileBytes::joined() const {
    // Comparing sizes is enough to spot a stale buffer because append, the only way to change the
    // content, can only make it longer.
    if (joined_.size() != size_) {
        joined_.clear();
        joined_.reserve(size_);
        for (const std::vector<uint8_t>& piece : pieces_) joined_.insert(joined_.end(), piece.begin(), piece.end());
    }
    return joined_;
}

KermitReceiverHost::KermitReceiverHost(KermitReceiverConfig config) : config_(config) {}

void KermitReceiverHost::feed(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size && error_.empty(); i++) parse_byte(data[i]);
}

size_t KermitReceiverHost::feed_until_packet(const uint8_t* data, size_t size) {
    size_t i = 0;
    while (i < size && error_.empty()) {
        // Inside a packet of known length the bytes before the check only
        // collect: take them at once up to a MARK, which parse_byte refuses.
        if (in_packet_ && !awaiting_eol_ && frame_expected_ != 0) {
            // Never 0: a frame that has reached its expected size is already waiting for the
            // terminator and does not come here. A MARK as the very next byte gives plain 0 and
            // falls through to parse_byte, which raises the error.
            const size_t want = std::min(frame_expected_ - frame_.size(), size - i);
            const void* mark = std::memchr(data + i, kMark, want);
            const size_t plain =
                mark != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(mark) - (data + i)) : want;
            if (plain > 0) {
                frame_.insert(frame_.end(), data + i, data + i + plain);
                i += plain;
                if (frame_.size() == frame_expected_) awaiting_eol_ = true;
                continue;
            }
        }
        // Must be read before parse_byte, which clears the packet state when it takes the
        // terminator. The loop then stops after that byte whether the packet was accepted or
        // refused.
        const bool terminator = in_packet_ && awaiting_eol_;
        parse_byte(data[i++]);
        if (terminator) break;
    }
    return i;
}

size_t KermitReceiverHost::quiet_bytes() const {
    if (!error_.empty() || done_) return SIZE_MAX;
    // The shortest packet: MARK, LEN, SEQ, TYPE, CHECK, then the terminator;
    // an extended one has at least LENX1, LENX2, HCHECK and one more byte.
    if (!in_packet_) return 5;
    if (awaiting_eol_) return 0;
    // With LEN 3 the frame is 4 bytes long, so after LEN alone 3 more can come before the
    // terminator.
    if (frame_expected_ != 0) return frame_expected_ - frame_.size();
    // The length is still unknown here: either no LEN yet (at least 4 frame bytes), or an extended
    // header in progress (6 header bytes and a check).
    const size_t shortest = !frame_.empty() && frame_[0] == tochar(0) ? 7 : 4;
    return shortest - frame_.size();
}

std::vector<uint8_t> KermitReceiverHost::take_output() {
    std::vector<uint8_t> out;
    out.swap(output_);
    return out;
}

// Only the first reason is kept, so a later failure cannot hide the cause.
void KermitReceiverHost::fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    in_packet_ = false;
}

// Frame bytes are LEN, SEQ, TYPE, then LENX1, LENX2, HCHECK for an extended
// packet, then DATA and CHECK; the terminator follows.
void KermitReceiverHost::parse_byte(uint8_t byte) {
    if (!in_packet_) {
        if (byte == kMark) {
            in_packet_ = true;
            frame_.clear();
            frame_expected_ = 0;
            awaiting_eol_ = false;
        } else {
            stray_bytes_++;
        }
        return;
    }
    if (awaiting_eol_) {
        // Cleared first, so the next byte is looked at as the start of a new packet whatever
        // handle_packet decides.
        in_packet_ = false;
        if (byte != kCr)
            return fail(format("packet %u: byte 0x%02x where the CR terminator belongs", packet_count_ + 1, byte));
        return handle_packet();
    }
    // The number is packet_count_ + 1 because a packet is counted only once its block check has
    // passed.
    if (byte == kMark) return fail(format("packet %u: MARK inside a packet", packet_count_ + 1));
    frame_.push_back(byte);
    const size_t n = frame_.size();
    if (n == 1) {
        if (!is_printable(byte))
            return fail(format("packet %u: LEN byte 0x%02x is not printable", packet_count_ + 1, byte));
        const uint32_t len = unchar(byte);
        // Until the Send-Init has been answered the sender cannot know the configured limit, so
        // the default one applies to it.
        const uint32_t limit = stage_ == Stage::Init ? kDefaultMaxLen : config_.max_packet_length;
        if (len == 0) {
            if (!extended_allowed_)
                return fail(format("packet %u: extended packet before it was agreed", packet_count_ + 1));
        } else if (len < 3) {
            return fail(format("packet %u: LEN %u below 3", packet_count_ + 1, len));
        } else if (len > limit) {
            return fail(format("packet %u: LEN %u above the announced %u", packet_count_ + 1, len, limit));
        } else {
            // LEN counts the bytes after itself, CHECK included; the 1 adds LEN. LEN 3 is a packet
            // without data, 4 frame bytes in all.
            frame_expected_ = 1 + len;
        }
    } else if (n == 6 && frame_[0] == tochar(0)) {
        if (!is_printable(frame_[3]) || !is_printable(frame_[4]))
            return fail(format(
                "packet %u: LENX characters 0x%02x 0x%02x not printable", packet_count_ + 1, frame_[3], frame_[4]));
        // The header check covers LEN, SEQ, TYPE, LENX1 and LENX2. It is tested before the length
        // is used, so a damaged length cannot set the frame size.
        if (block_check(frame_.data(), 5) != frame_[5])
            return fail(format("packet %u: header check mismatch", packet_count_ + 1));
        // Two base-95 digits, high one first: '~' '~' is 94 * 95 + 94 = 9024, the largest value
        // they can hold.
        const uint32_t lenx = unchar(frame_[3]) * 95 + unchar(frame_[4]);
        if (lenx < 1) return fail(format("packet %u: LENX 0", packet_count_ + 1));
        if (lenx > config_.max_ext_packet_length)
            return fail(format(
                "packet %u: LENX %u above the announced %u", packet_count_ + 1, lenx, config_.max_ext_packet_length));
        frame_expected_ = 6 + lenx;
    }
    if (frame_expected_ != 0 && n == frame_expected_) awaiting_eol_ = true;
}

void KermitReceiverHost::handle_packet() {
    const bool extended = frame_[0] == tochar(0);
    const size_t data_start = extended ? 6 : 3;
    const uint8_t check = frame_.back();
    if (block_check(frame_.data(), frame_.size() - 1) != check)
        return fail(format("packet %u: block check mismatch", packet_count_ + 1));
    packet_count_++;
    const uint8_t seq = static_cast<uint8_t>(unchar(frame_[1]));
    const char type = static_cast<char>(frame_[2]);
    // The DATA field as sent; only the Send-Init's is kept, so the others are
    // not copied.
    const uint8_t* data_begin = frame_.data() + data_start;
    const size_t data_size = frame_.size() - 1 - data_start;
    // Recorded before the sequence and type checks, so packets that are then refused or answered
    // with a NAK are listed too.
    packets_.push_back({type, seq, extended, data_size});
    if (unchar(frame_[1]) > 63) return fail(format("packet %u: SEQ %u out of range", packet_count_, unchar(frame_[1])));
    if (seq != expected_seq_) return fail(format("packet %u: SEQ %u, expected %u", packet_count_, seq, expected_seq_));

    // Neither the stage nor expected_seq_ moves, so the same packet is expected again. Its repeat
    // has a higher count and passes: with nak_packet 3, the third packet is refused and its resend
    // is number 4.
    if (config_.nak_packet == packet_count_) {
        // Like a receiver that lost the packet: ask for it again and wait.
        send_packet('N', seq, {});
        return;
    }

    std::vector<uint8_t> reply;
    switch (stage_) {
    case Stage::Init: {
        if (type != 'S') return fail(format("packet %u: type '%c' where Send-Init belongs", packet_count_, type));
        peer_init_.assign(data_begin, data_begin + data_size);
        const std::vector<uint8_t>& data = peer_init_;
        // The sender's wishes are stored before the reply goes out, so this very ACK already ends
        // with the terminator it asked for.
        if (data.size() > 4) reply_eol_ = static_cast<uint8_t>(unchar(data[4]));
        if (data.size() > 5 && data[5] != ' ') prefix_ = data[5];
        extended_allowed_ = data.size() > 9 && (unchar(data[9]) & 2) != 0;
        const uint32_t m = config_.max_ext_packet_length;
        // The last two characters carry the extended limit in base 95: 200 is sent as the digits 2
        // and 10. Cutting the answer to 9 bytes drops them together with the capability character.
        reply = {tochar(config_.max_packet_length), tochar(5), tochar(0), 0x40, tochar(kCr), '#', 'N', '1', ' ',
            tochar(2), tochar(0), tochar(m / 95), tochar(m % 95)};
        if (config_.short_init_answer) reply.resize(9);
        stage_ = Stage::FileHeader;
        break;
    }
    case Stage::FileHeader: {
        if (type != 'F') return fail(format("packet %u: type '%c' where the file header belongs", packet_count_, type));
        std::vector<uint8_t> name;
        // A failed decode has already set the error, so leaving without a reply is enough.
        if (!decode(name)) return;
        file_name_.assign(name.begin(), name.end());
        stage_ = Stage::FileData;
        break;
    }
    case Stage::FileData:
        if (type == 'D') {
            // Decoded into a separate buffer first, so a packet with a bad form adds nothing to
            // the file; the buffer keeps its memory from packet to packet.
            packet_data_.clear();
            if (!decode(packet_data_)) return;
            file_.append(packet_data_.data(), packet_data_.size());
        } else if (type == 'Z') {
            if (data_size != 0) return fail(format("packet %u: EOF packet asks to discard the file", packet_count_));
            file_complete_ = true;
            stage_ = Stage::Break;
        } else {
            return fail(format("packet %u: type '%c' during file data", packet_count_, type));
        }
        break;
    case Stage::Break:
        if (type != 'B') return fail(format("packet %u: type '%c' where Break belongs", packet_count_, type));
        done_ = true;
        stage_ = Stage::Done;
        break;
    case Stage::Done: return fail(format("packet %u: type '%c' after the transfer ended", packet_count_, type));
    }
    // Only the number in the ACK is skewed; the sequence expected next still advances normally,
    // from 63 back to 0.
    const bool skew = config_.wrong_sequence_packet == packet_count_;
    send_packet('Y', skew ? static_cast<uint8_t>((seq + 1) % 64) : seq, reply);
    expected_seq_ = static_cast<uint8_t>((seq + 1) % 64);
}

// Decodes the DATA of the current packet, appending to `out`. Only the forms
// a control-prefixing sender produces are accepted: the prefix before the
// prefix character (bit 7 kept), or before a control character with bit 6
// flipped.
bool KermitReceiverHost::decode(std::vector<uint8_t>& out) {
    const bool extended = frame_[0] == tochar(0);
    const size_t end = frame_.size() - 1;
    const size_t begin = extended ? 6 : 3;
    // The decoded bytes are never more than the encoded ones: written in
    // place, then the rest cut off (also when a bad form stops the decoding,
    // leaving what came before it).
    const size_t start = out.size();
    out.resize(start + (end > begin ? end - begin : 0));
    // Taken after the resize, which may move the buffer.
    uint8_t* o = out.data() + start;
    const uint8_t* in = frame_.data();
    size_t w = 0;
    bool ok = true;
    for (size_t i = begin; i < end; i++) {
        const uint8_t c = in[i];
        if (is_control(c)) {
            fail(format("packet %u: unprefixed control byte 0x%02x", packet_count_, c));
            ok = false;
            break;
        }
        // An exact comparison: with '#' as the prefix, 0xA3 is ordinary data although it differs
        // only in bit 7.
        if (c != prefix_) {
            o[w++] = c;
            continue;
        }
        if (++i == end) {
            fail(format("packet %u: prefix at the end of the data", packet_count_));
            ok = false;
            break;
        }
        const uint8_t d = in[i];
        // Tested before the control range, so a prefix character that itself lies in 0x3F to 0x5F
        // stands for itself and is not flipped.
        if ((d & 0x7F) == prefix_) {
            o[w++] = d; // the prefix character itself, with or without bit 7
        } else if ((d & 0x7F) >= 0x3F && (d & 0x7F) <= 0x5F) {
            // "#M" gives 0x4D ^ 0x40 = 0x0D, "#?" gives 0x7F, and '#' with 0xCD gives 0x8D, bit 7
            // untouched.
            o[w++] = d ^ 0x40;
        } else {
            fail(format("packet %u: prefix before 0x%02x", packet_count_, d));
            ok = false;
            break;
        }
    }
    out.resize(start + w);
    return ok;
}

// Replies use only the short form: LEN is the data size plus SEQ, TYPE and CHECK, so the 13-byte
// Send-Init answer has LEN 16. MARK and the terminator stay outside the check.
void KermitReceiverHost::send_packet(char type, uint8_t seq, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body = {
        tochar(static_cast<uint32_t>(data.size()) + 3), tochar(seq), static_cast<uint8_t>(type)};
    body.insert(body.end(), data.begin(), data.end());
    output_.push_back(kMark);
    output_.insert(output_.end(), body.begin(), body.end());
    output_.push_back(block_check(body.data(), body.size()));
    output_.push_back(reply_eol_);
}
