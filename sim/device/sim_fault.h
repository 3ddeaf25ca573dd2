// Faults of the virtual device's hardware that are not power cuts: a card
// block that cannot be read or written, a flash page whose program or erase
// fails, a noisy SiWx917 line, the SiWx917 resetting in the middle of an
// upload. The program running the device sets the plan before the device
// boots; the models ask it at each event whether this one fails. Counts,
// like the cut points', start at every boot.
#pragma once

#include <cstdint>

struct SimFaultPlan {
    // The N-th 512-byte block the card reads or writes (a card image) or the
    // N-th file read or write (a card folder) fails; 0: never.
    uint64_t card_read_error = 0;
    uint64_t card_write_error = 0;
    // The N-th page program (the page's first quad-word or burst) or page
    // erase of the flash ends with its error flag set; 0: never.
    uint64_t flash_program_error = 0;
    uint64_t flash_erase_error = 0;
    // Each byte on the SiWx917's line (both ways) is hit with this
    // probability: half of the hits flip one bit, half lose the byte.
    double usart2_error_rate = 0;
    uint64_t usart2_seed = 1;
    // The SiWx917 resets at the N-th Kermit packet it receives (counted
    // from boot) and comes back in its ROM bootloader; 0: never.
    uint64_t siwx917_reset_at_packet = 0;
};

void sim_fault_set_plan(const SimFaultPlan& plan);
// Every boot: the counts start again (the power-cut module's boot hook
// calls it).
void sim_fault_boot();
const SimFaultPlan& sim_fault_plan();

// A model's event: true when it is the one that fails.
bool sim_fault_card_read();
bool sim_fault_card_write();
bool sim_fault_flash_program();
bool sim_fault_flash_erase();
bool sim_fault_siwx917_packet();
// What the line does to one byte: false when it is lost; otherwise the byte,
// perhaps with a bit flipped, is in *byte.
bool sim_fault_usart2_byte(uint8_t* byte);

// What the planned faults did in this run.
struct SimFaultSeen {
    uint64_t card_reads, card_writes, flash_programs, flash_erases, siwx917_packets; // events counted
    uint64_t usart2_bytes, usart2_flipped, usart2_lost;
};
SimFaultSeen sim_fault_seen();
