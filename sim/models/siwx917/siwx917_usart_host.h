// The SiWx917 model on the virtual device's wires: its UART on USART2, its
// reset on PA4 and its boot-select on PC7 (both driven by the firmware
// through the GPIO model).
//
// Method: every byte the firmware sends on USART2 goes to the chip with the
// time its stop bit ended and the port's rate; every byte the chip queues is
// put on the line towards the firmware so that its stop bit ends when the
// chip says, at the chip's own rate (so a chip that runs off the port's rate
// arrives garbled). The reset line low holds the chip in reset; its rising
// edge releases it, into the ROM bootloader while boot-select is low. The
// chip tells the port how many of the next bytes it takes without answering
// (the body of a Kermit packet, everything while it is held in reset), and
// the port hands those over together; any edge on the reset line first
// takes every byte that has left the port.
//
// A noisy line (sim/device/sim_fault.h) flips a bit of a byte or loses it,
// in both directions, at the planned rate.
//
// Lifecycle: construct before the device boots and keep until the run has
// ended; one per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/models/buses/sim_usart.h"
#include "sim/models/siwx917/siwx917_bootloader_host.h"

class Siwx917UsartHost {
public:
    explicit Siwx917UsartHost(Siwx917BootloaderHost& chip);
    ~Siwx917UsartHost();
    Siwx917UsartHost(const Siwx917UsartHost&) = delete;
    Siwx917UsartHost& operator=(const Siwx917UsartHost&) = delete;

    Siwx917BootloaderHost& chip() { return chip_; }

private:
    static void boot(void* context);
    static void on_byte(void* context, uint8_t byte, uint64_t end_ns, uint32_t baud);
    static void on_bytes(void* context, const SimUsartSentByte* bytes, size_t count);
    static size_t quiet_bytes(void* context);
    static void on_reset_line(void* context, uint32_t port, uint32_t pin, bool level);
    static void send_next(void* context);
    void take_chip_output();
    void schedule_next();

    Siwx917BootloaderHost& chip_;
    std::deque<Siwx917WireByte> pending_;   // the chip's bytes not yet on the line
    std::vector<Siwx917WireByte> received_; // a run of bytes from the port, in the chip's units
    uint64_t send_event_ = 0;
};
