// RNG model. See sim_rng.h.

#include "sim/models/mcu/sim_rng.h"

#include <cstddef>

#include "opal_hal/regs/rng.h"
#include "sim/core/sim_regs.h"
#include "sim/models/mcu/sim_mcu.h"

namespace {

constexpr uint32_t seed_error_flush_words = 12;

// Each error has two parts: the condition itself (CECS, SECS) and the latched flag (CEIS, SEIS)
// that the firmware clears. Clearing CEIS ends the clock error at once, while a seed error
// outlasts its flag until the flush is done.
struct RngModel {
    uint64_t state = 1;
    uint32_t cr = 0;
    bool clock_error = false; // CECS
    bool clock_flag = false;  // CEIS
    bool seed_error = false;  // SECS
    bool seed_flag = false;   // SEIS
    uint32_t flush_left = 0;  // words to read away before a seed error clears
    uint32_t words_read = 0;
};
RngModel g_rng;

// xorshift64*: deterministic and good enough for a model.
uint32_t rng_next(uint64_t* state) {
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    // The result is the upper half of the 64-bit product.
    return uint32_t((x * 0x2545F4914F6CDD1Dull) >> 32);
}

bool rng_ready() { return (g_rng.cr & RNG_CR_RNGEN) && !g_rng.clock_error && !g_rng.seed_error; }

uint32_t rng_read(void*, uint32_t offset, volatile uint32_t* backing) {
    switch (offset) {
    case offsetof(RNG_TypeDef, CR): return g_rng.cr;
    case offsetof(RNG_TypeDef, SR):
        return (rng_ready() ? RNG_SR_DRDY : 0) | (g_rng.clock_error ? RNG_SR_CECS : 0) |
               (g_rng.seed_error ? RNG_SR_SECS : 0) | (g_rng.clock_flag ? RNG_SR_CEIS : 0) |
               (g_rng.seed_flag ? RNG_SR_SEIS : 0);
    case offsetof(RNG_TypeDef, DR):
        if (!(g_rng.cr & RNG_CR_RNGEN)) {
            sim_mcu_fault("RNG", "DR read with the generator off");
            return 0;
        }
        // Counts words thrown away during a seed error as well, but not reads with the generator
        // off.
        g_rng.words_read++;
        if (g_rng.seed_error) {
            // Reads made before SEIS is cleared do not count towards the flush. After that, the
            // twelfth read ends the error but still returns 0; the thirteenth gives a real word.
            if (!g_rng.seed_flag && g_rng.flush_left > 0 && --g_rng.flush_left == 0) g_rng.seed_error = false;
            return 0;
        }
        if (!rng_ready()) {
            sim_mcu_fault("RNG", "DR read with no word ready");
            return 0;
        }
        return rng_next(&g_rng.state);
    default: return *backing;
    }
}

void rng_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    switch (offset) {
    case offsetof(RNG_TypeDef, CR): g_rng.cr = value; break;
    case offsetof(RNG_TypeDef, SR):
        // CEIS and SEIS clear on writing 0; the rest is read-only.
        if (!(value & RNG_SR_CEIS) && g_rng.clock_flag) {
            g_rng.clock_flag = false;
            g_rng.clock_error = false; // the clock is back
        }
        // The test for a pending flag keeps a repeated write of 0 from starting the count of
        // twelve again.
        if (!(value & RNG_SR_SEIS) && g_rng.seed_flag) {
            g_rng.seed_flag = false;
            g_rng.flush_left = seed_error_flush_words;
        }
        break;
    case offsetof(RNG_TypeDef, DR): sim_mcu_fault("RNG", "DR written"); break;
    default: *backing = value; break;
    }
}

constexpr SimRegOps rng_ops = {rng_read, rng_write};

} // namespace

OPAL_REG_BLOCK_DEFINE(RNG_TypeDef, RNG);

void sim_rng_attach(uint64_t seed) {
    g_rng = RngModel{};
    // A seed of 0 would lock the generator at zero, so 1 takes its place.
    g_rng.state = seed ? seed : 1;
    sim_regs_attach(RNG, sizeof(RNG_TypeDef), &rng_ops, nullptr);
}

// The generator state and the word count stay, so the sequence runs on across a reboot instead of
// repeating.
void sim_rng_system_reset() {
    g_rng.cr = 0;
    g_rng.clock_error = g_rng.clock_flag = g_rng.seed_error = g_rng.seed_flag = false;
    g_rng.flush_left = 0;
}

void sim_rng_inject_clock_error() { g_rng.clock_error = g_rng.clock_flag = true; }
// The flush count is not set here; it starts at twelve when the firmware clears SEIS.
void sim_rng_inject_seed_error() { g_rng.seed_error = g_rng.seed_flag = true; }
uint32_t sim_rng_words_read() { return g_rng.words_read; }
// Steps a copy, so the next DR read still gets this word.
uint32_t sim_rng_peek() {
    uint64_t copy = g_rng.state;
    return rng_next(&copy);
}
