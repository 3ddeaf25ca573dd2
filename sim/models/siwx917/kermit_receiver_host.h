// The Kermit receiver of the SiWx917 model: the bootloader side of a file
// upload, written for the virtual device.
//
// It is stricter than the chip: every packet's framing, block check (type 1),
// sequence number, type and length is checked, prefixes are decoded strictly,
// and the first violation ends the reception with a text saying what was
// wrong (`error()`), so a fault in the sender shows up as a named failure
// rather than as a corrupted image.
//
// Bytes go in through `feed`; the replies (ACK or NAK packets) collect in an
// output buffer the owner drains with `take_output`. A reply can only follow
// the terminator of a packet, so an owner that wants to know when a reply
// came feeds with `feed_until_packet`, and `quiet_bytes` says how many bytes
// can come before the next terminator at the earliest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct KermitReceiverConfig {
    uint8_t max_packet_length = 94;        // MAXL announced in the Send-Init answer
    uint32_t max_ext_packet_length = 9024; // MAXLX announced: the largest LENX (data + check)
    uint32_t nak_packet = 0;               // answer the n-th packet (1 = Send-Init) with a NAK; 0: never
    uint32_t wrong_sequence_packet = 0;    // acknowledge the n-th packet with the next SEQ; 0: never
    bool short_init_answer = false;        // answer the Send-Init with 9 parameter bytes instead of 13
};

// A received file's bytes, in pieces of a fixed size: the store grows
// without copying what came before and keeps no more spare room than one
// piece, so a file costs its own size however large it is.
class KermitFileBytes {
public:
    void append(const uint8_t* data, size_t size);
    size_t size() const { return size_; }
    // Every piece, in order; together they are the file.
    const std::vector<std::vector<uint8_t>>& pieces() const { return pieces_; }
    // The file in one buffer, put together at the first call after a change
    // (and kept until the next one): for callers that compare whole files.
    const std::vector<uint8_t>& joined() const;

private:
    std::vector<std::vector<uint8_t>> pieces_;
    size_t size_ = 0;
    mutable std::vector<uint8_t> joined_;
};

// One packet as it arrived, for tests that look at the sequence of packets.
struct KermitReceivedPacket {
    char type;
    uint8_t seq;
    bool extended;
    size_t data_length; // encoded DATA bytes on the wire
};

class KermitReceiverHost {
public:
    explicit KermitReceiverHost(KermitReceiverConfig config = {});

    void feed(const uint8_t* data, size_t size);
    void feed(const std::vector<uint8_t>& data) { feed(data.data(), data.size()); }
    // Feeds bytes up to and including one that ends a packet (its reply, if
    // any, is then in the output) or ends the reception with an error;
    // returns how many were taken.
    size_t feed_until_packet(const uint8_t* data, size_t size);
    // The number of next bytes that surely bring no reply (SIZE_MAX once the
    // reception has ended).
    size_t quiet_bytes() const;
    std::vector<uint8_t> take_output();

    bool is_done() const { return done_; } // the Break packet was acknowledged
    bool has_failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    bool has_file() const { return file_complete_; } // the EOF packet was acknowledged
    const std::string& file_name() const { return file_name_; }
    const std::vector<uint8_t>& file_data() const { return file_.joined(); }
    // Hands the file over (the receiver's is empty afterwards).
    KermitFileBytes take_file() { return std::exchange(file_, KermitFileBytes{}); }
    const std::vector<uint8_t>& send_init_parameters() const { return peer_init_; }
    const std::vector<KermitReceivedPacket>& packets() const { return packets_; }
    size_t stray_bytes() const { return stray_bytes_; } // bytes seen outside packets

private:
    enum class Stage {
        Init,
        FileHeader,
        FileData,
        Break,
        Done
    };

    void parse_byte(uint8_t byte);
    void handle_packet();
    bool decode(std::vector<uint8_t>& out);
    void send_packet(char type, uint8_t seq, const std::vector<uint8_t>& data);
    void fail(const std::string& why);

    KermitReceiverConfig config_;
    Stage stage_ = Stage::Init;
    uint8_t expected_seq_ = 0;
    uint32_t packet_count_ = 0;
    bool extended_allowed_ = false; // after the Send-Init exchange
    uint8_t prefix_ = '#';
    uint8_t reply_eol_ = 0x0D;

    // Packet being received: every byte after MARK up to the check.
    std::vector<uint8_t> frame_;
    bool in_packet_ = false;
    size_t frame_expected_ = 0; // frame bytes (LEN through CHECK) once known, else 0
    bool awaiting_eol_ = false;

    std::vector<uint8_t> output_;
    std::vector<uint8_t> peer_init_;
    std::vector<KermitReceivedPacket> packets_;
    std::string file_name_;
    KermitFileBytes file_;
    std::vector<uint8_t> packet_data_; // the decoded DATA of one packet
    bool file_complete_ = false;
    bool done_ = false;
    std::string error_;
    size_t stray_bytes_ = 0;
};
