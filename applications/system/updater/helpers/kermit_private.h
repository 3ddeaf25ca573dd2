// Layout of the Kermit sender, for the sender itself and its tests. Callers
// use kermit.h only.
#pragma once

#include "applications/system/updater/helpers/kermit.h"

// Reception of one packet. Invariant: `contents` is non-null exactly while a
// packet is between WAIT_SEQ and WAIT_END.
struct kermit_rx_t {
    kermit_packet_t* contents;   // DATA of the packet being received (sz = data length), or null
    uint8_t type;                // type letter
    kermit_packet_state_t state; // parser state
    uint8_t seq;                 // unchar(SEQ)
    uint8_t len;                 // data bytes still expected
    uint16_t checksum;           // the received check character
};

// Invariant: 3 <= max_ext_packet_length <= 9024 and max_packet_length <= 94
// (what LEN and LENX can state) once a Send-Init answer has been accepted;
// the reset values are 94 and 9024.
struct kermit_t {
    uint32_t max_packet_length;     // longest normal packet data allowed
    uint32_t max_ext_packet_length; // longest extended packet data allowed
    uint8_t seq_counter;            // sequence number of the next packet to build
    const kermit_io_t* io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
};
