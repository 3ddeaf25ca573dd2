// Running firmware on a fresh virtual device from a test.
//
// run_firmware boots the device with a start-up like the image's own: the
// runtime is prepared, an "Init" thread (priority 4) starts the test body in
// a thread "Test" (priority 16 unless given) and then reclaims finished
// threads. The run ends when the device crashes, idles for good or reaches
// the time limit. Every log byte is captured from the first line on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct DeviceRun {
    std::string log;                 // every byte the log handlers got
    std::vector<std::string> chunks; // the same bytes, one entry per transmission
    std::string outcome;             // how the run ended (crashed, idle, ...)
    bool crashed = false;
    std::string crash_message; // the crash's message text
    uint64_t end_ns = 0;       // virtual time when the run ended
};

struct DeviceRunOptions {
    uint32_t test_priority = 16;
    uint32_t test_stack = 16384;
    uint64_t time_limit_ms = 600000;
    // Runs at the reset entry before the runtime is prepared.
    std::function<void()> before_runtime;
};

DeviceRun run_firmware(std::function<void()> body, DeviceRunOptions options = {});
// Boots the image's own entry (main) with the log captured (image_fixture.cpp).
DeviceRun run_image(uint64_t time_limit_ms = 600000);

// Boots `entry` on a fresh device; the entry calls device_capture_log first.
DeviceRun device_boot(void (*entry)(), uint64_t time_limit_ms);
void device_capture_log();

// Runs `fn` in an interrupt handler of device interrupt kTestIrq, now.
void run_in_interrupt(const std::function<void()>& fn);
constexpr int kTestIrq = 40;

uint64_t device_now_ns();
