// Speed of the virtual CPU's hot paths, in real time per operation:
//   access  a register read and a register write of a modelled block (the
//           clock step, the route to the model, the model's call);
//   event   an event that schedules the next one, run by advancing time
//           (one schedule, one run, with a few other events pending);
//   irq     a model reporting an interrupt line that did not change.
// Usage: bench_sim_core  (no firmware runs: the CPU is driven from here).
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"

extern "C" uint32_t bramble_reg_read(const volatile uint32_t* reg);
extern "C" void bramble_reg_write(volatile uint32_t* reg, uint32_t value);

namespace {

using Clock = std::chrono::steady_clock;

double ns_per(Clock::time_point t0, uint64_t n) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (double)n;
}

// A model that keeps one status word, as a peripheral's status register.
struct Model {
    uint32_t status = 0;
};
uint32_t model_read(void* m, uint32_t, volatile uint32_t*) { return static_cast<Model*>(m)->status; }
void model_write(void* m, uint32_t, uint32_t value, volatile uint32_t*) { static_cast<Model*>(m)->status ^= value; }
const SimRegOps kOps{model_read, model_write};

alignas(64) volatile uint32_t g_block[16];
Model g_model;

void bench_access() {
    constexpr uint64_t kRounds = 20000000;
    sim_cpu_reset();
    sim_regs_attach((void*)g_block, sizeof g_block, &kOps, &g_model);
    uint32_t sum = 0;
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < kRounds; i++) {
        sum += bramble_reg_read(&g_block[1]);
        bramble_reg_write(&g_block[2], (uint32_t)i);
    }
    const double ns = ns_per(t0, 2 * kRounds);
    std::printf("sim_core: register access  %6.2f ns (checksum %u)\n", ns, sum);
    sim_regs_detach((void*)g_block);
}

uint64_t g_events = 0;
void chained(void*) {
    g_events++;
    sim_event_schedule_in(1000, chained, nullptr);
}
void never(void*) {}

void bench_event() {
    constexpr uint64_t kEvents = 5000000;
    sim_cpu_reset();
    // A few far deadlines stay pending, as a running device has.
    for (int i = 0; i < 3; i++) sim_event_schedule_at(UINT64_MAX / 2 + i, never, nullptr);
    sim_event_schedule_in(1000, chained, nullptr);
    auto t0 = Clock::now();
    sim_cpu_advance_to(kEvents * 1000);
    std::printf("sim_core: event            %6.2f ns (schedule + run, %llu events)\n", ns_per(t0, g_events),
        (unsigned long long)g_events);
}

void bench_irq() {
    constexpr uint64_t kRounds = 50000000;
    sim_cpu_reset();
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < kRounds; i++) sim_irq_clear_pending(40);
    std::printf("sim_core: unchanged irq    %6.2f ns\n", ns_per(t0, kRounds));
}

} // namespace

int main() {
    bench_access();
    bench_event();
    bench_irq();
    return 0;
}
