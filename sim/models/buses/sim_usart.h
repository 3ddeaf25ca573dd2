// Model of the serial ports USART1..3, UART4, UART5 and USART6.
//
// Method: modelled per frame. A byte written to TDR enters the transmit FIFO
// (8 deep in FIFO mode, else 1) and leaves it one frame time later at the
// port's rate (start bit, data bits, parity, stop bits: 10 bit times for
// 8N1); at the end of its stop bit it goes to the attached peer and, for a
// port with an output, to the output (the log of USART6). The bytes of a
// burst leave back to back, so the model works out which have left when
// someone looks (a register access, the test side, a peer that must answer
// in time, an enabled transmit interrupt) instead of spending an event on
// every byte; what the firmware reads is the same at every moment. A
// busy-wait on the status register (the same status read twice in a row,
// nothing else of the port touched and no exception taken between) spends
// the rest of the byte on the wire at once. A peer's byte
// arrives one frame time at the peer's own rate after it was sent; when the
// two rates differ by more than 3 % the byte arrives garbled with a framing
// error. A full receive FIFO (8 deep) loses the byte and sets the overrun
// flag. Automatic baud-rate detection measures the peer's rate from the next
// frame. A bit lasts what BRR and PRESC make of the port's kernel clock, as
// the RCC model's clock selection gives it when CR1, BRR or PRESC is written.
//
// Stricter than the device: writing TDR with the transmitter off or the FIFO
// full, changing the frame settings or the divider while the port is
// enabled, and disabling the port while bytes are still going out are model
// faults (the device would lose or garble bytes silently).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum SimUsartPort : uint32_t {
    SimUsart1 = 0,
    SimUsart2 = 1,
    SimUsart3 = 2,
    SimUart4 = 3,
    SimUart5 = 4,
    SimUsart6 = 5,
    SimUsartCount = 6,
};

// A byte the port sent: the time its stop bit ended and the rate the port
// ran at.
struct SimUsartSentByte {
    uint64_t end_ns;
    uint32_t baud;
    uint8_t byte;
};

// Another chip on a port's wires.
struct SimUsartPeer {
    // A byte the firmware sent: the time its stop bit ended and the rate the
    // port ran at.
    void (*on_byte)(void* context, uint8_t byte, uint64_t end_ns, uint32_t baud);
    void* context;
    // Optional, for a peer that answers only some of what it is sent: how
    // many of the next bytes it takes without answering or changing what it
    // sends. Those may reach it late (never before their stop bit ends, at
    // most 1 ms after, in order, with their own times); the byte after them
    // reaches it when its stop bit ends. Asked again after every hand-over
    // and every sim_usart_peer_catch_up. Null: every byte reaches the peer
    // as it ends.
    size_t (*quiet_bytes)(void* context) = nullptr;
    // Optional: takes a run of bytes at once (else on_byte for each).
    void (*on_bytes)(void* context, const SimUsartSentByte* bytes, size_t count) = nullptr;
};

// Flags for a byte a peer or a test sends.
enum SimUsartLineFlags : uint32_t {
    SimUsartLineNoise = 1,  // the receiver detects noise (NE)
    SimUsartLineParity = 2, // a parity error (PE)
};

void sim_usart_attach();
void sim_usart_reset();

// --- peer side ------------------------------------------------------------------
// Replaces the port's peer (null detaches).
void sim_usart_set_peer(SimUsartPort port, const SimUsartPeer* peer);
// A byte sent towards the firmware now at `baud`; bytes queue on the line one
// after the other. Returns the virtual time its stop bit ends.
uint64_t sim_usart_peer_send(SimUsartPort port, uint8_t byte, uint32_t baud, uint32_t flags = 0);
// The rate the port's divider gives now (0 while it is not set up).
uint32_t sim_usart_baud(SimUsartPort port);
// Hands the peer every byte that has left the port by now and that it has
// not been given yet, then asks it again how many bytes may wait. A peer
// that takes bytes late calls this before anything else reaches it (its
// reset line, say), since that may change what it answers.
void sim_usart_peer_catch_up(SimUsartPort port);

// --- test side ------------------------------------------------------------------
// Every byte the port has sent, in order, since the last call; clears them.
std::string sim_usart_take_sent(SimUsartPort port);
// Whether every port keeps that record (it does from the start). A program
// that never reads it turns it off: it grows with every byte of a run.
void sim_usart_keep_sent(bool keep);
// Holds the transmitter (as a peer holding CTS would): the FIFO stops draining.
void sim_usart_hold_tx(SimUsartPort port, bool hold);
// Bytes lost to a full receive FIFO since the reset.
uint32_t sim_usart_overruns(SimUsartPort port);

// --- output ---------------------------------------------------------------------
// Writes every byte the port sends to `fd` as it leaves the port (-1: none).
void sim_usart_set_output_fd(SimUsartPort port, int fd);
// Hands every byte the port sends to `tap` too, as it leaves the port (null:
// none). Kept over a reset, as the output is.
using SimUsartTap = void (*)(uint8_t byte, void* context);
void sim_usart_set_tap(SimUsartPort port, SimUsartTap tap, void* context);
