// Model of OCTOSPI1 (and the OCTOSPI I/O manager's registers) driving a
// write-only device: the front panel's LED driver chain.
//
// Method: modelled per transfer. Indirect write with data only: a byte takes
// (8 / data lines) clocks (half with DDTR) of kernel clock / (PRESCALER + 1),
// the kernel clock being the model's setting (160 MHz unless changed).
// Bytes written to DR go out one after another from the time the line is
// free; the device gets them at once (their order is what matters to it).
// With CR.DMAEN, when the firmware enables the GPDMA channel on request 40
// the model plans the channel's whole block on the line and, at the virtual
// time its last byte is out, pulls it from the channel (setting the
// channel's flags and interrupt; with the half-transfer interrupt enabled
// the first half is pulled at its own time), hands it to the device, and
// goes on with the channel's next linked-list block if there is one. When
// the firmware
// suspends or resets the channel meanwhile, the bytes out by then are
// pulled and delivered and the rest stays in the channel. Whenever the line
// runs dry the device hears the transfer's end.
//
// Status: BUSY while bytes are still going out, FLEVEL the bytes not yet out
// (at most the FIFO's 32), FTF while the FIFO has room for the threshold.
// With a defined length (DLR other than 0xFFFFFFFF) TCF is set, and the
// OCTOSPI1 interrupt raised when CR.TCIE, once DLR + 1 bytes have gone out
// since the transfer began; with the undefined length TCF is never set.
//
// Stricter than the device: data going out while the peripheral is disabled,
// not in indirect-write mode, with no data phase or with an instruction,
// address or alternate-byte phase (not modelled), a DR write while the DMA
// feeds the FIFO or with the FIFO full are model faults.
#pragma once

#include <cstddef>
#include <cstdint>

struct SimOctospiDevice {
    // Bytes as they go out on the lines; `end_ns` is when the last one is out.
    void (*on_bytes)(void* context, const uint8_t* bytes, size_t length, uint64_t end_ns);
    // The line went idle (every queued byte is out).
    void (*on_idle)(void* context, uint64_t at_ns);
    void* context;
};

void sim_octospi_attach();
void sim_octospi_reset();
// The device on OCTOSPI1's lines; null detaches it. Stays set across resets.
void sim_octospi_set_device(const SimOctospiDevice* device);
void sim_octospi_set_kernel_clock_hz(uint64_t hz);
// Virtual time one byte takes on the lines with the current settings (ns,
// rounded up; 0 when the data phase is off).
uint64_t sim_octospi_byte_ns();
// Bytes sent since reset, whichever way.
uint64_t sim_octospi_bytes_sent();
