// Test harness of the event loop, record and pubsub tests (see the header).
// The device boot itself is the runtime tests' fixture; this adds the trace,
// virtual busy time, helper threads and interrupts at given times.

#include "tests/evloop/evloop_harness.h"

#include <cstdio>
#include <utility>

#include "core/kernel.h"
#include "core/thread.h"
#include "sim/core/sim_cpu.h"
#include "tests/core/device_fixture.h"

namespace {

EvloopRun* current_run = nullptr;

int32_t run_body(void* context) {
    auto* body = static_cast<std::function<void()>*>(context);
    (*body)();
    delete body;
    return 0;
}

} // namespace

EvloopRun evloop_run(std::function<void()> body, uint64_t limit_ms) {
    EvloopRun run;
    current_run = &run;
    DeviceRunOptions options;
    options.time_limit_ms = limit_ms;
    DeviceRun device = run_firmware(
        [&body, &run] {
            body();
            run.body_returned = true;
        },
        options);
    run.crashed = device.crashed;
    run.log = std::move(device.log);
    current_run = nullptr;
    return run;
}

void evloop_trace(const std::string& line) { current_run->trace.push_back(line); }

void evloop_trace_at(const std::string& line) { evloop_trace(std::to_string(opal_get_tick()) + " " + line); }

void evloop_trace_custom(uint32_t events, void*) {
    char text[24];
    snprintf(text, sizeof(text), "custom 0x%x", events);
    evloop_trace_at(text);
}

void evloop_spend_ms(uint32_t ms) { sim_cpu_spend_ns(uint64_t{ms} * 1000000ull); }

void evloop_thread_start(const char* name, uint32_t priority, std::function<void()> body) {
    OpalThread* thread = opal_thread_alloc_ex(name, 8192, run_body, new std::function<void()>(std::move(body)));
    opal_thread_set_priority(thread, static_cast<OpalThreadPriority>(priority));
    opal_thread_start(thread);
}

void evloop_irq_at(uint32_t at_ms, int irqn, void (*handler)()) {
    // Priority level 10: below the kernel's limit, so the handler may use
    // the interrupt-safe kernel calls.
    sim_irq_set_handler(irqn, handler);
    sim_irq_set_priority(irqn, 0xA0);
    sim_irq_enable(irqn);
    sim_event_schedule_at(
        uint64_t{at_ms} * 1000000ull,
        [](void* context) { sim_irq_set_pending(static_cast<int>(reinterpret_cast<intptr_t>(context))); },
        reinterpret_cast<void*>(static_cast<intptr_t>(irqn)));
}

std::string evloop_crash_head(const std::string& thread, const std::string& message) {
    return "\r\n\x1b[0;31m[CRASH][" + thread + "] " + message;
}
