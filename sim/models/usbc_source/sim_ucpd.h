// Model of UCPD1 on the virtual device, wired to the USB-C source model.
//
// Method: the registers keep what the firmware writes; the model adds the
// Type-C detectors, the PHY and the wire, per packet:
//  - Type-C: a CC detector that turns on (CCENABLE with UCPDEN and the sink
//    role) samples its line after kSimUcpdDetectNs and flags TYPECEVTx with
//    the level in TYPEC_VSTATE_CCx; while it stays on, a change of the
//    source's Rp is flagged the same way. A detector that is off keeps its
//    last level.
//  - The source runs on its own millisecond timers (polled every 1 ms of
//    virtual time while it is plugged in, every 10 ms otherwise). What it sends goes onto the wire in order, one packet at
//    a time; the receiver takes it only with PHYRXEN set on the line that
//    carries the source's Rp (PHYCCSEL) and the ordered set enabled in
//    RXORDSETEN. RXORDDET is flagged after the preamble and the ordered set,
//    and at the packet's end the bytes go through the RX DMA request (91) in
//    one push, then RX_PAYSZ and RXMSGEND are set (RXOVR when the channel
//    took fewer bytes). A hard reset from the source sets RXHRSTDET.
//  - TXSEND pulls TX_PAYSZ bytes through the TX DMA request (90) and keeps
//    the wire busy for the packet's time; at its end TXMSGSENT is set and the
//    bytes go to the source, whose answers follow on the wire. A TXSEND while
//    a packet from the source is on the wire is discarded (TXMSGDISC). TXHRST
//    sends a hard reset (HRSTSENT, or HRSTDISC while receiving).
//  - Wire time: preamble (64 bits), four K-codes, the payload and CRC in
//    4b5b (10 bits a byte) and EOP, at 300 kbit/s; an inter-frame gap
//    between packets.
//  - The interrupt line is SR & IMR, raised through the virtual CPU.
// Stricter than the device (model faults): any access with the UCPD1 clock
// off; changing a CFG1 field other than UCPDEN, TXDMAEN, RXDMAEN with UCPDEN
// set; TXSEND or TXHRST with UCPDEN clear, while a transmission or hard reset
// is in flight, or (TXSEND) without TXDMAEN, with an ordered set other than
// SOP or a payload size outside 2..30; a TX DMA that holds fewer bytes than
// TX_PAYSZ; CC detectors on while a CC pin is not in analog mode; TXDR or
// RXDR used by the processor (this system moves packets by DMA only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint64_t kSimUcpdDetectNs = 100000; // Type-C detector settling, 100 us

// Attaches the register block and resets the model (at every boot).
void sim_ucpd_attach();

// --- test side ---------------------------------------------------------------------
// One thing the sink put on the wire.
struct SimUcpdSent {
    uint64_t at_ns = 0; // end of the packet on the wire
    bool hard_reset = false;
    std::vector<uint8_t> packet; // header and data objects, no CRC
};
std::vector<SimUcpdSent> sim_ucpd_take_sent();

// Puts a packet on the wire as if the source sent it, bypassing the source
// model: `payload_size` is what RX_PAYSZ reports (normally bytes.size()),
// `crc_error` ends the packet with RXERR.
void sim_ucpd_inject(const std::vector<uint8_t>& bytes, uint32_t payload_size, bool crc_error = false);

// CFG1 as it was when UCPDEN was last set (0 before that).
uint32_t sim_ucpd_cfg1_at_enable();
// Whether the wire is idle and nothing waits to be sent on it.
bool sim_ucpd_wire_idle();
