// Test harness of the event loop, record and pubsub tests (see the header).
//
// The device's firmware entry does what `main` does for the real image, but
// with a test body in place of the hardware and the services: the runtime is
// prepared, a log handler captures every byte, and an Init thread starts the
// "Test" thread and then reclaims finished threads for ever.

#include "tests/evloop/evloop_harness.h"

#include <cstdio>
#include <utility>

#include "core/kernel.h"
#include "core/log.h"
#include "core/thread.h"
#include "opal.h"
#include "sim/core/sim_cpu.h"
#include "sim/device/sim_device.h"

namespace {

struct Harness {
    std::function<void()> body;
    EvloopRun* run = nullptr;
};
Harness harness;

void capture_log(const uint8_t* data, size_t size, void*) {
    harness.run->log.append(reinterpret_cast<const char*>(data), size);
}

int32_t run_body(void* context) {
    auto* body = static_cast<std::function<void()>*>(context);
    (*body)();
    delete body;
    return 0;
}

int32_t test_thread(void*) {
    harness.body();
    harness.run->body_returned = true;
    return 0;
}

int32_t init_thread(void*) {
    OpalThread* test = opal_thread_alloc_ex("Test", 8192, test_thread, nullptr);
    opal_thread_set_priority(test, OpalThreadPriorityNormal);
    opal_thread_start(test);
    opal_background();
}

void firmware_entry() {
    opal_init();
    opal_log_add_handler(OpalLogHandler{capture_log, nullptr});
    OpalThread* init = opal_thread_alloc_ex("Init", 4096, init_thread, nullptr);
    opal_thread_set_priority(init, OpalThreadPriorityInit);
    opal_thread_start(init);
    opal_run();
}

} // namespace

EvloopRun evloop_run(std::function<void()> body, uint64_t limit_ms) {
    EvloopRun run;
    harness.body = std::move(body);
    harness.run = &run;

    SimDeviceOptions options{};
    options.entry = firmware_entry;
    options.time_limit_ns = limit_ms * 1000000ull;
    SimDeviceResult result = sim_device_run(options);
    run.crashed = result.outcome == SimOutcomeCrashed;
    run.idle = result.outcome == SimOutcomeIdle;
    return run;
}

void evloop_trace(const std::string& line) {
    harness.run->trace.push_back(line);
}

void evloop_trace_at(const std::string& line) {
    evloop_trace(std::to_string(opal_get_tick()) + " " + line);
}

void evloop_spend_ms(uint32_t ms) {
    sim_cpu_spend_ns(uint64_t{ms} * 1000000ull);
}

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
