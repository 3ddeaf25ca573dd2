// Hardware faults of the virtual device. See sim_fault.h.
#include "sim/device/sim_fault.h"

namespace {

// Counts hardware events and tells the asking model whether this one fails. Block, page and packet
// faults strike one event by its number, while line faults are drawn for each byte from a seeded
// generator. Plan, counters and generator state share g_fault, so sim_fault_boot must carry the
// plan across its reset.
struct FaultState {
    SimFaultPlan plan;
    uint64_t card_reads = 0;
    uint64_t card_writes = 0;
    uint64_t flash_programs = 0;
    uint64_t flash_erases = 0;
    uint64_t siwx917_packets = 0;
    uint64_t line_state = 1;
    uint64_t line_bytes = 0, line_flipped = 0, line_lost = 0;
};
FaultState g_fault;

// Counts even when `at` is 0, so sim_fault_seen reports events that had no fault planned.
bool nth(uint64_t* count, uint64_t at) { return ++*count == at && at != 0; }

// xorshift64*: the line's faults are the same on every run of a seed.
uint64_t next_random() {
    uint64_t x = g_fault.line_state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    g_fault.line_state = x;
    return x * 0x2545F4914F6CDD1Dull;
}

} // namespace

// Every boot: the counts start again (called by the power-cut module's boot
// hook).
void sim_fault_boot() {
    const SimFaultPlan plan = g_fault.plan;
    g_fault = FaultState{};
    g_fault.plan = plan;
    // A zero state would stay zero through every xorshift step, so seed 0 becomes 1.
    g_fault.line_state = plan.usart2_seed != 0 ? plan.usart2_seed : 1;
}

void sim_fault_set_plan(const SimFaultPlan& plan) {
    g_fault.plan = plan;
    g_fault.line_state = plan.usart2_seed != 0 ? plan.usart2_seed : 1;
}
const SimFaultPlan& sim_fault_plan() { return g_fault.plan; }

bool sim_fault_card_read() { return nth(&g_fault.card_reads, g_fault.plan.card_read_error); }
bool sim_fault_card_write() { return nth(&g_fault.card_writes, g_fault.plan.card_write_error); }
bool sim_fault_flash_program() { return nth(&g_fault.flash_programs, g_fault.plan.flash_program_error); }
bool sim_fault_flash_erase() { return nth(&g_fault.flash_erases, g_fault.plan.flash_erase_error); }
bool sim_fault_siwx917_packet() { return nth(&g_fault.siwx917_packets, g_fault.plan.siwx917_reset_at_packet); }

bool sim_fault_usart2_byte(uint8_t* byte) {
    // A quiet line returns before counting, so line_bytes stays 0 without a rate.
    if (g_fault.plan.usart2_error_rate <= 0) return true;
    g_fault.line_bytes++;
    // The top 53 bits fit a double exactly and give a draw from 0 up to but not including 1, so a
    // rate of 1 hits every byte.
    const double draw = double(next_random() >> 11) / double(1ull << 53);
    if (draw >= g_fault.plan.usart2_error_rate) return true;
    // Bit 0 chooses loss or flip and the next three bits choose the flipped bit: 6 is even, so bit
    // 3 flips.
    const uint64_t how = next_random();
    if (how & 1) {
        g_fault.line_lost++;
        return false;
    }
    g_fault.line_flipped++;
    *byte ^= uint8_t(1u << ((how >> 1) % 8));
    return true;
}

SimFaultSeen sim_fault_seen() {
    return {g_fault.card_reads, g_fault.card_writes, g_fault.flash_programs, g_fault.flash_erases,
        g_fault.siwx917_packets, g_fault.line_bytes, g_fault.line_flipped, g_fault.line_lost};
}
