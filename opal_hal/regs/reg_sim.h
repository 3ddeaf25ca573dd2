// The virtual device's side of the register layer that the register proxy
// (reg.h) reads inline: its clock and its route caches, owned and kept by
// sim/core/sim_cpu.cpp and sim/core/sim_regs.cpp. Only the host build of
// the virtual device has this file's contents.
//
// An access that makes nothing fall due and whose route is cached moves
// the clock by one access's time and calls the model directly; any other
// is the full access, bramble_reg_read or bramble_reg_write, which charges
// the time first (events and interrupts that fall due run before the route
// is looked up, and may attach or detach blocks).
#pragma once

#include <stdint.h>

#if defined(BRAMBLE_SIM)

extern "C" uint32_t bramble_reg_read(const volatile uint32_t* reg);
extern "C" void bramble_reg_write(volatile uint32_t* reg, uint32_t value);

// Virtual time. Time spent that ends before quiet_until_ns only moves the
// clock: it is the earliest of the next event, the next tick and the first
// instant past the time limit, or 0 while a pending exception may have to
// be taken.
struct SimClock {
    uint64_t now_ns;
    uint64_t quiet_until_ns;
};
extern constinit SimClock g_sim_clock;

// Where the accesses to an address range go: the model's callback and the
// offset in its block (the address's low word plus `bias`). An entry with
// size 0 holds no address.
struct BrambleRegReadRoute {
    uintptr_t start;
    uint32_t size;
    uint32_t bias;
    uint32_t (*fn)(void* model, uint32_t offset, volatile uint32_t* backing);
    void* model;
};
struct BrambleRegWriteRoute {
    uintptr_t start;
    uint32_t size;
    uint32_t bias;
    void (*fn)(void* model, uint32_t offset, uint32_t value, volatile uint32_t* backing);
    void* model;
};
// One entry per 32-byte line of the address, indexed by the line number's
// low 9 bits.
constexpr uintptr_t kBrambleRegRouteEntries = 512;
constexpr uintptr_t kBrambleRegRouteIndexMask = (kBrambleRegRouteEntries - 1) << 5;
extern "C" BrambleRegReadRoute bramble_reg_read_routes[kBrambleRegRouteEntries];
extern "C" BrambleRegWriteRoute bramble_reg_write_routes[kBrambleRegRouteEntries];
extern "C" uint64_t bramble_reg_access_cost_ns;

inline uint32_t bramble_reg_read_inline(const volatile uint32_t* reg) {
    const auto addr = reinterpret_cast<uintptr_t>(reg);
    const uint64_t end = g_sim_clock.now_ns + bramble_reg_access_cost_ns;
    const BrambleRegReadRoute& r = *reinterpret_cast<const BrambleRegReadRoute*>(
        reinterpret_cast<uintptr_t>(bramble_reg_read_routes) + (addr & kBrambleRegRouteIndexMask));
    if (end >= g_sim_clock.quiet_until_ns || addr - r.start >= r.size) [[unlikely]]
        return bramble_reg_read(reg);
    g_sim_clock.now_ns = end;
    return r.fn(r.model, static_cast<uint32_t>(addr) + r.bias, const_cast<volatile uint32_t*>(reg));
}

inline void bramble_reg_write_inline(volatile uint32_t* reg, uint32_t value) {
    const auto addr = reinterpret_cast<uintptr_t>(reg);
    const uint64_t end = g_sim_clock.now_ns + bramble_reg_access_cost_ns;
    const BrambleRegWriteRoute& r = *reinterpret_cast<const BrambleRegWriteRoute*>(
        reinterpret_cast<uintptr_t>(bramble_reg_write_routes) + (addr & kBrambleRegRouteIndexMask));
    if (end >= g_sim_clock.quiet_until_ns || addr - r.start >= r.size) [[unlikely]]
        return bramble_reg_write(reg, value);
    g_sim_clock.now_ns = end;
    r.fn(r.model, static_cast<uint32_t>(addr) + r.bias, value, reg);
}

#endif
