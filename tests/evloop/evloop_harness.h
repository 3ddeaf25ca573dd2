// Test harness of the event loop, record and pubsub tests: boots a fresh
// virtual device whose only work is a test body running in a runtime thread
// named "Test", and returns how the device ended, its log and a trace that
// the body wrote.
//
// Firmware threads run one at a time on the virtual device, so the trace
// needs no locking. Time advances only when every thread waits or when a
// body spends virtual time (evloop_spend_ms).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct EvloopRun {
    bool crashed = false;           // ended in the crash report
    bool body_returned = false;     // the test body ran to its end
    std::string log;                // every byte the log handlers received
    std::vector<std::string> trace; // evloop_trace lines, in order
};

// Runs `body` in the thread "Test" (priority Normal) on a fresh device and
// returns when the device crashes, goes idle or `limit_ms` of virtual time
// have passed.
EvloopRun evloop_run(std::function<void()> body, uint64_t limit_ms = 600000);

// Appends a line to the run's trace (from any firmware thread).
void evloop_trace(const std::string& line);
// The same, prefixed with the current tick: "<tick> <line>".
void evloop_trace_at(const std::string& line);

// A custom event callback that traces "<tick> custom 0x<events>".
void evloop_trace_custom(uint32_t events, void* context);

// The running firmware context busy-waits `ms` of virtual time.
void evloop_spend_ms(uint32_t ms);

// Starts a runtime thread that runs `body` once; the thread is left to the
// Init thread to reclaim.
void evloop_thread_start(const char* name, uint32_t priority, std::function<void()> body);

// Raises device interrupt `irqn`, served by `handler`, at virtual time
// `at_ms`.
void evloop_irq_at(uint32_t at_ms, int irqn, void (*handler)());

// The crash report's first line for a crash in thread `thread` with
// `message`: "\r\n" ESC "[0;31m[CRASH][<thread>] <message>".
std::string evloop_crash_head(const std::string& thread, const std::string& message);
