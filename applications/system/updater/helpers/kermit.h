// Kermit file sender: sends one file to a Kermit receiver (the SiWx917 ROM
// bootloader) as Send-Init, File, Data, EOF and Break packets.
//
// The sender does no I/O and keeps no timers. It reads the file and writes
// packets through the callbacks of `kermit_io_t`, and it advances one step for
// every acknowledgement fed to `kermit_feed_serial_data`. The caller owns the
// timing: it decides when the peer has been silent for too long.
//
// Rule: after any failed call the caller abandons the transfer and calls
// `kermit_reset_state` (or frees the sender) before another attempt; the
// sender never retransmits.
#pragma once

#include <cstddef>
#include <cstdint>

// Packet type letters.
enum kermit_packet_type_t : uint8_t {
    KERMIT_PACKET_TYPE_INIT = 'S',
    KERMIT_PACKET_TYPE_FILE = 'F',
    KERMIT_PACKET_TYPE_DATA = 'D',
    KERMIT_PACKET_TYPE_EOF = 'Z',
    KERMIT_PACKET_TYPE_BREAK = 'B',
    KERMIT_PACKET_TYPE_ACK = 'Y',
    KERMIT_PACKET_TYPE_NAK = 'N',
};

// Reception parser states.
enum kermit_packet_state_t : uint8_t {
    KERMIT_PACKET_STATE_ERROR = 0, // trap: stays until reset
    KERMIT_PACKET_STATE_WAIT_MARK = 1,
    KERMIT_PACKET_STATE_WAIT_LEN = 2,
    KERMIT_PACKET_STATE_WAIT_SEQ = 3,
    KERMIT_PACKET_STATE_WAIT_TYPE = 4,
    KERMIT_PACKET_STATE_WAIT_CONTENTS = 5,
    KERMIT_PACKET_STATE_WAIT_CHECKSUM = 6,
    KERMIT_PACKET_STATE_WAIT_END = 7,
};

// Transfer states, in the order a transfer walks them. SEND_FILE_NAME keeps
// its number but is never entered: the File packet is sent on the way from
// SYNC_PARAMS to SEND_FILE_DATA.
enum kermit_file_transfer_state_t : uint8_t {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
};

// The sender's callbacks, both called synchronously from `kermit_start` and
// `kermit_feed_serial_data`.
struct kermit_io_t {
    // Reads up to `length` file bytes; returns the count, 0 at end of file,
    // a negative value when the file cannot be read.
    int32_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
    // Writes the packet bytes; returns the count written.
    int32_t (*comms_send)(void* context, const uint8_t* buffer, size_t length);
};

// One packet's bytes; `data` belongs to the packet (one heap block with it).
struct kermit_packet_t {
    uint8_t* data;
    int32_t sz; // total size in bytes
};

// The 13 Send-Init parameter bytes, in wire order, as characters.
struct kermit_init_packet_t {
    uint8_t maxl;   // tochar(longest normal packet accepted)
    uint8_t timo;   // tochar(timeout in seconds)
    uint8_t npad;   // tochar(padding count)
    uint8_t padc;   // ctl(padding character)
    uint8_t eol;    // tochar(packet terminator)
    uint8_t qctl;   // control-prefix character
    uint8_t ebq;    // 8-bit prefix ("N": none)
    uint8_t bct;    // block check type ("1")
    uint8_t rpt;    // repeat prefix (blank: none)
    uint8_t capas;  // tochar(capabilities), 2 = extended-length packets
    uint8_t wslots; // tochar(window slots)
    uint8_t maxlx1; // tochar(extended maximum ÷ 95)
    uint8_t maxlx2; // tochar(extended maximum mod 95)
};
static_assert(sizeof(kermit_init_packet_t) == 13);

struct kermit_t;

// A new sender, reset. A null `io` is fatal.
kermit_t* kermit_alloc(const kermit_io_t* io, void* context);
// Resets (dropping any partial packet) and frees.
void kermit_free(kermit_t* kermit);
// Sequence 0, maximum lengths 94 and 9024, reception waiting for MARK,
// transfer IDLE.
void kermit_reset_state(kermit_t* kermit);

// Sends the Send-Init packet. Fatal unless the transfer is IDLE.
// @retval true  the packet was sent in full
// @retval false `comms_send` took fewer bytes
bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds);

// Feeds received bytes in order, stopping at the first byte that fails.
// Null data or a zero length is fatal.
// @retval true  every byte was accepted (and any packet it completed handled)
// @retval false a malformed packet ("Invalid packet length", "Invalid end of
//               packet", "Invalid checksum", "Error state"), a wrong sequence
//               number ("Broken sequencing"), a NAK, an unexpected or unknown
//               packet type, an unusable Send-Init answer, a file read error
//               or a short send; each is logged with the tag "Kermit"
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length);

// True in every transfer state except DONE.
bool kermit_is_active(const kermit_t* kermit);

// Read-only view of the negotiated state, for the caller's logs and checks.
kermit_file_transfer_state_t kermit_get_file_transfer_state(const kermit_t* kermit);
uint32_t kermit_get_max_packet_length(const kermit_t* kermit);
uint32_t kermit_get_max_ext_packet_length(const kermit_t* kermit);

// A normal packet with the next sequence number (consumed). A length above
// the maximum packet length, or null data with a non-zero length, is fatal.
kermit_packet_t* kermit_create_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length);
// An extended-length packet with the next sequence number (consumed). Null
// data, a length above the maximum extended length, or one the two LENX
// characters cannot state (9024 and above) is fatal.
kermit_packet_t* kermit_create_ext_packet(
    kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length);
// Frees a packet; null is ignored.
void kermit_packet_free(kermit_packet_t* packet);

// Type-1 block check character of `length` bytes.
uint8_t kermit_checksum(const uint8_t* data, size_t length);
