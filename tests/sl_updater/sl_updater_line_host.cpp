// The SiWx917 model as the far end of SlUpdater's serial line.
#include "tests/sl_updater/sl_updater_line_host.h"

#include <cmath>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "sim/core/sim_cpu.h"

namespace {

constexpr int kIrq = 62; // the USART2 interrupt line
constexpr uint32_t kCoreClockHz = 160000000;
constexpr double kTolerance = 0.03;
constexpr uint32_t kResetPulseMs = 20;
constexpr uint32_t kBootSelectHoldMs = 150;

// The state shared by the line's callbacks, the simulated event and the interrupt handler. The
// handler takes no context argument, so there is one global instance and one line at a time.
struct HostLine {
    Siwx917BootloaderHost* chip = nullptr;
    SlUpdaterLineRx rx = nullptr;
    void* rx_context = nullptr;
    uint32_t baud = 115200;
    uint64_t event = 0;
    bool event_pending = false;
    std::vector<uint8_t> arrived; // taken by the interrupt handler
    SlUpdaterLineHostStats stats;
};

HostLine g;

uint64_t now_us() { return sim_clock_now_ns() / 1000; }

void schedule();

void irq_handler() {
    std::vector<uint8_t> bytes;
    // Swapping empties `arrived` before the receiver runs; with no receiver the bytes are dropped.
    bytes.swap(g.arrived);
    if (g.rx && !bytes.empty()) g.rx(bytes.data(), bytes.size(), g.rx_context);
}

void deliver(void*) {
    // The event has fired, so the flag is cleared before `schedule` could try to cancel it.
    g.event_pending = false;
    while (g.chip->has_output() && g.chip->peek_output().time_us <= now_us()) {
        const Siwx917WireByte b = g.chip->pop_output();
        const double mismatch = std::fabs(static_cast<double>(b.baud) / g.baud - 1.0);
        // A port at 919540 reads a chip at 935424 correctly, being 1.7 % apart. Beyond 3 % the
        // bits are flipped, so a "U" (0x55) arrives as 0xF0.
        g.arrived.push_back(mismatch > kTolerance ? static_cast<uint8_t>(b.byte ^ 0xA5) : b.byte);
    }
    if (!g.arrived.empty()) sim_irq_set_pending(kIrq);
    schedule();
}

// One pending event at the time of the chip's next byte.
void schedule() {
    // The chip's queue may have changed since the event was set, so it is always set anew.
    if (g.event_pending) sim_event_cancel(g.event);
    g.event_pending = false;
    if (!g.rx || !g.chip->has_output()) return;
    // A byte that is already due is delivered now, not in the past.
    const uint64_t at_us = std::max(g.chip->peek_output().time_us, now_us());
    g.event = sim_event_schedule_at(at_us * 1000, deliver, nullptr);
    g.event_pending = true;
}

bool line_open(void*, uint32_t baud_rate, SlUpdaterLineRx rx, void* rx_context) {
    g.baud = baud_rate;
    g.rx = rx;
    g.rx_context = rx_context;
    g.stats.opens++;
    sim_irq_set_handler(kIrq, irq_handler);
    sim_irq_set_priority(kIrq, 0xA0);
    sim_irq_enable(kIrq);
    schedule();
    return true;
}

void line_close(void*) {
    // With no receiver, `schedule` cancels the pending event and sets no new one.
    g.rx = nullptr;
    schedule();
    sim_irq_disable(kIrq);
}

void line_send(void*, const uint8_t* data, size_t size) {
    const uint64_t frame_ns = 10'000'000'000ull / g.baud;
    for (size_t i = 0; i < size; i++) {
        // Time is spent first, so the chip sees each byte at the end of its frame.
        sim_cpu_spend_ns(frame_ns);
        g.chip->receive({now_us(), data[i], g.baud});
    }
    schedule();
}

uint32_t line_set_baud_rate(void*, uint32_t baud_rate) {
    // Rounds to the nearest divider: 921600 gives 174, and the port then really runs at 160000000
    // / 174 = 919540.
    const uint32_t divider = (kCoreClockHz + baud_rate / 2) / baud_rate;
    g.baud = kCoreClockHz / divider;
    return g.baud;
}

bool line_detect_baud_rate(void*, uint32_t timeout_ms, uint32_t* baud_rate) {
    const uint64_t deadline = now_us() + timeout_ms * 1000ull;
    // Looks through the queue without taking anything out; delivery stays with `deliver`.
    for (const Siwx917WireByte& b : g.chip->output()) {
        if (b.time_us > deadline) break;
        if (b.byte == 0x55 && b.time_us >= now_us()) {
            // Copied before time is spent, since `deliver` may take the byte out of the queue
            // meanwhile.
            const uint32_t rate = b.baud;
            sim_cpu_spend_ns((b.time_us - now_us()) * 1000);
            g.baud = rate;
            *baud_rate = rate;
            return true;
        }
    }
    // A failed detection uses up the whole timeout and leaves the port's rate as it was.
    sim_cpu_spend_ns((deadline - now_us()) * 1000);
    return false;
}

void line_reset_chip(void*, bool to_dfu) {
    g.chip->hold_in_reset(now_us());
    // The release is dated 20 ms ahead, and the delay below then lets that time pass: 170 ms in
    // all for the bootloader, 20 ms for a normal start.
    g.chip->release_from_reset(now_us() + kResetPulseMs * 1000, to_dfu);
    opal_delay_ms(kResetPulseMs + (to_dfu ? kBootSelectHoldMs : 0));
    schedule();
}

constexpr SlUpdaterLine kLine = {
    line_open,
    line_close,
    line_send,
    line_set_baud_rate,
    line_detect_baud_rate,
    line_reset_chip,
};

} // namespace

void sl_updater_line_host_install(Siwx917BootloaderHost* chip) {
    // Also zeroes the statistics, so they count from the latest install and can still be read
    // after the line is removed.
    g = {};
    g.chip = chip;
    sl_updater_line_set(&kLine, nullptr);
}

void sl_updater_line_host_remove() {
    // Closing first cancels any pending event, so none can reach a chip that the test destroys
    // afterwards.
    line_close(nullptr);
    sl_updater_line_set(nullptr, nullptr);
}

const SlUpdaterLineHostStats& sl_updater_line_host_stats() { return g.stats; }
