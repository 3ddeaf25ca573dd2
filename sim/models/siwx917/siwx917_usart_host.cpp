// The SiWx917 model attached to USART2 and its control lines.

#include "sim/models/siwx917/siwx917_usart_host.h"

#include <algorithm>

#include "sim/core/sim_cpu.h"
#include "sim/device/sim_device.h"
#include "sim/device/sim_fault.h"
#include "sim/models/buses/sim_usart.h"
#include "sim/models/mcu/sim_gpio.h"

namespace {

constexpr uint32_t kPortA = 0, kPortC = 2;
constexpr uint32_t kResetPin = 4;      // PA4
constexpr uint32_t kBootSelectPin = 7; // PC7

uint64_t frame_ns(uint32_t baud) { return (10ull * 1000000000ull + baud / 2) / baud; }

} // namespace

Siwx917UsartHost::Siwx917UsartHost(Siwx917BootloaderHost& chip) : chip_(chip) {
    const SimUsartPeer peer{on_byte, this, quiet_bytes, on_bytes};
    sim_usart_set_peer(SimUsart2, &peer);
    sim_device_add_boot_hook(boot, this);
}

Siwx917UsartHost::~Siwx917UsartHost() { sim_usart_set_peer(SimUsart2, nullptr); }

// The GPIO model forgets its listeners at every boot; listen again after it.
void Siwx917UsartHost::boot(void* context) {
    auto* self = static_cast<Siwx917UsartHost*>(context);
    self->pending_.clear();
    self->send_event_ = 0;
    self->chip_.hold_in_reset(0);
    sim_gpio_listen(kPortA, kResetPin, on_reset_line, self);
}

void Siwx917UsartHost::on_reset_line(void* context, uint32_t, uint32_t, bool level) {
    auto* self = static_cast<Siwx917UsartHost*>(context);
    const uint64_t now_us = sim_clock_now_ns() / 1000;
    // What the port sent before the edge reaches the chip before the edge.
    sim_usart_peer_catch_up(SimUsart2);
    // A pin the microcontroller stops driving (made analog after the reset
    // pulse) is no edge: the chip's own pull-up keeps its reset line high.
    if (sim_gpio_mode(kPortA, kResetPin) != 1) return;
    if (!level) {
        self->chip_.hold_in_reset(now_us);
        self->pending_.clear();
        if (self->send_event_ != 0) sim_event_cancel(self->send_event_);
        self->send_event_ = 0;
    } else {
        self->chip_.release_from_reset(now_us, !sim_gpio_level(kPortC, kBootSelectPin));
        self->take_chip_output();
    }
    // The chip in its new state may let a different number of bytes wait.
    sim_usart_peer_catch_up(SimUsart2);
}

void Siwx917UsartHost::on_byte(void* context, uint8_t byte, uint64_t end_ns, uint32_t baud) {
    auto* self = static_cast<Siwx917UsartHost*>(context);
    if (!sim_fault_usart2_byte(&byte)) return;
    self->chip_.receive(Siwx917WireByte{end_ns / 1000, byte, baud});
    self->take_chip_output();
}

void Siwx917UsartHost::on_bytes(void* context, const SimUsartSentByte* bytes, size_t count) {
    auto* self = static_cast<Siwx917UsartHost*>(context);
    self->received_.clear();
    // A quiet line (no planned noise) passes every byte as it is: the fault
    // plan is asked once per run of bytes instead of once per byte.
    const bool noisy = !(sim_fault_plan().usart2_error_rate <= 0);
    for (size_t i = 0; i < count; i++) {
        uint8_t byte = bytes[i].byte;
        if (!noisy || sim_fault_usart2_byte(&byte))
            self->received_.push_back(Siwx917WireByte{bytes[i].end_ns / 1000, byte, bytes[i].baud});
    }
    self->chip_.receive(self->received_.data(), self->received_.size());
    self->take_chip_output();
}

size_t Siwx917UsartHost::quiet_bytes(void* context) {
    return static_cast<Siwx917UsartHost*>(context)->chip_.quiet_bytes();
}

void Siwx917UsartHost::take_chip_output() {
    while (chip_.has_output()) pending_.push_back(chip_.pop_output());
    schedule_next();
}

void Siwx917UsartHost::schedule_next() {
    if (send_event_ != 0 || pending_.empty()) return;
    const Siwx917WireByte& b = pending_.front();
    const uint64_t end_ns = b.time_us * 1000;
    const uint64_t frame = frame_ns(b.baud);
    const uint64_t start = end_ns > frame ? end_ns - frame : 0;
    send_event_ = sim_event_schedule_at(std::max(start, sim_clock_now_ns()), send_next, this);
}

void Siwx917UsartHost::send_next(void* context) {
    auto* self = static_cast<Siwx917UsartHost*>(context);
    self->send_event_ = 0;
    Siwx917WireByte b = self->pending_.front();
    self->pending_.pop_front();
    if (sim_fault_usart2_byte(&b.byte)) sim_usart_peer_send(SimUsart2, b.byte, b.baud);
    self->schedule_next();
}
