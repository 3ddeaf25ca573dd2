// Register block registry: routes the firmware's register proxy accesses to
// the attached models.
//
// Cost: every register access of the firmware comes through here, so an
// access is the clock step of sim_cpu_spend_ns, one direct-mapped route
// cache probe and the model's own call; the register proxy does the common
// access inline from the caches and the clock (opal_hal/regs/reg_sim.h) and
// calls in here only for an access that makes something fall due or misses
// the cache. The registry itself (sorted blocks, binary search) is
// consulted only when the cache misses.
#include "sim/core/sim_regs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/core/sim_cpu.h"
#include "sim/core/sim_static.h"

namespace {

struct Block {
    uintptr_t start;
    size_t size;
    const SimRegOps* ops;
    void* model;
};

using ReadFn = uint32_t (*)(void* model, uint32_t offset, volatile uint32_t* backing);
using WriteFn = void (*)(void* model, uint32_t offset, uint32_t value, volatile uint32_t* backing);

// Where reads (or writes) of one address range go: a block's model, or
// plain storage (the backing word itself) for a range no block covers or
// a direction the model leaves plain. An entry with size 0 holds no address.
// The entries are the ones the register proxy reads inline (reg_sim.h):
// `fn` is never null once filled.
template <typename Fn>
struct RouteOf;
template <>
struct RouteOf<ReadFn> {
    using Type = BrambleRegReadRoute;
};
template <>
struct RouteOf<WriteFn> {
    using Type = BrambleRegWriteRoute;
};
template <typename Fn>
using Route = typename RouteOf<Fn>::Type;

uint32_t plain_read(void*, uint32_t, volatile uint32_t* backing) { return *backing; }
void plain_write(void*, uint32_t, uint32_t value, volatile uint32_t* backing) { *backing = value; }

// The route caches, one for reads and one for writes: an entry per 32-byte
// line of the address, indexed by the line number's low bits, so the
// register blocks a driver uses together (blocks are objects near each
// other) each keep their entries. An entry covers its block's part of the
// line only, so a probe is one compare. Every attach and detach empties them.
constexpr int kLineBits = 5;
constexpr uintptr_t kLineBytes = uintptr_t(1) << kLineBits;
constexpr size_t kRouteEntries = kBrambleRegRouteEntries;
static_assert(sizeof(Route<ReadFn>) == kLineBytes && sizeof(Route<WriteFn>) == kLineBytes,
    "the line's address bits index the cache directly");
constexpr uintptr_t kRouteIndexMask = (kRouteEntries - 1) << kLineBits;
static_assert(kRouteIndexMask == kBrambleRegRouteIndexMask, "the proxy indexes the caches as they are filled");

auto& g_read_routes = bramble_reg_read_routes;
auto& g_write_routes = bramble_reg_write_routes;
bool g_routes_filled = false; // some entry may hold a route (models attach before any access)

// Sorted by start address, never overlapping.
struct Registry {
    std::vector<Block> blocks;
};

// Models attach from static initialisers (see sim_static.h).
constinit SimStatic<Registry> g_registry;

inline Registry& registry() { return g_registry.value; }

uint64_t& g_access_cost_ns = bramble_reg_access_cost_ns;

std::vector<Block>::iterator first_after(std::vector<Block>& blocks, uintptr_t addr) {
    return std::upper_bound(
        blocks.begin(), blocks.end(), addr, [](uintptr_t a, const Block& blk) { return a < blk.start; });
}

void forget_routes() {
    if (!g_routes_filled) return;
    for (auto& route : g_read_routes) route = {};
    for (auto& route : g_write_routes) route = {};
    g_routes_filled = false;
}

// Fills a cache entry for `addr` from the registry: the block holding it,
// cut to the line, or the line's gap between blocks as plain storage.
template <typename Fn>
__attribute__((noinline)) const Route<Fn>& route_fill(Route<Fn>& route, uintptr_t addr, Fn SimRegOps::*fn, Fn plain) {
    Registry& r = registry();
    g_routes_filled = true;
    uintptr_t lo = addr & ~(kLineBytes - 1);
    uintptr_t hi = lo + kLineBytes;
    auto next = first_after(r.blocks, addr);
    const Block* b = nullptr;
    if (next != r.blocks.begin() && addr - std::prev(next)->start < std::prev(next)->size) {
        b = &*std::prev(next);
        lo = std::max(lo, b->start);
        hi = std::min(hi, b->start + b->size);
    } else {
        if (next != r.blocks.begin()) lo = std::max(lo, std::prev(next)->start + std::prev(next)->size);
        if (next != r.blocks.end()) hi = std::min(hi, next->start);
    }
    route = Route<Fn>{lo, static_cast<uint32_t>(hi - lo), 0, plain, nullptr};
    if (b) {
        route.bias = static_cast<uint32_t>(0u - static_cast<uint32_t>(b->start)); // wraps, as the sum does
        route.model = b->model;
        if (b->ops && b->ops->*fn) route.fn = b->ops->*fn;
    }
    return route;
}

template <typename R>
inline R& route_entry(R* routes, uintptr_t addr) {
    return *reinterpret_cast<R*>(reinterpret_cast<uintptr_t>(routes) + (addr & kRouteIndexMask));
}

template <typename R>
inline bool route_holds(const R& route, uintptr_t addr) {
    return addr - route.start < route.size;
}

inline uint32_t read_via(const Route<ReadFn>& route, const volatile uint32_t* reg) {
    auto addr = reinterpret_cast<uintptr_t>(reg);
    return route.fn(route.model, static_cast<uint32_t>(addr) + route.bias, const_cast<volatile uint32_t*>(reg));
}

inline void write_via(const Route<WriteFn>& route, volatile uint32_t* reg, uint32_t value) {
    auto addr = reinterpret_cast<uintptr_t>(reg);
    route.fn(route.model, static_cast<uint32_t>(addr) + route.bias, value, reg);
}

// A cache miss, out of line like the slow clock step.
__attribute__((noinline)) uint32_t read_after_miss(const volatile uint32_t* reg) {
    auto addr = reinterpret_cast<uintptr_t>(reg);
    return read_via(route_fill(route_entry(g_read_routes, addr), addr, &SimRegOps::read, plain_read), reg);
}

__attribute__((noinline)) void write_after_miss(volatile uint32_t* reg, uint32_t value) {
    auto addr = reinterpret_cast<uintptr_t>(reg);
    write_via(route_fill(route_entry(g_write_routes, addr), addr, &SimRegOps::write, plain_write), reg, value);
}

inline uint32_t routed_read(const volatile uint32_t* reg) {
    const auto& route = route_entry(g_read_routes, reinterpret_cast<uintptr_t>(reg));
    if (!route_holds(route, reinterpret_cast<uintptr_t>(reg))) [[unlikely]]
        return read_after_miss(reg);
    return read_via(route, reg);
}

inline void routed_write(volatile uint32_t* reg, uint32_t value) {
    const auto& route = route_entry(g_write_routes, reinterpret_cast<uintptr_t>(reg));
    if (!route_holds(route, reinterpret_cast<uintptr_t>(reg))) [[unlikely]]
        return write_after_miss(reg, value);
    write_via(route, reg, value);
}

// An access whose time makes something fall due, out of line so the common
// access needs no stack frame.
__attribute__((noinline)) uint32_t read_after_due(const volatile uint32_t* reg) {
    sim_cpu_spend_ns_slow(g_access_cost_ns);
    return routed_read(reg);
}

__attribute__((noinline)) void write_after_due(volatile uint32_t* reg, uint32_t value) {
    sim_cpu_spend_ns_slow(g_access_cost_ns);
    routed_write(reg, value);
}

} // namespace

extern "C" {
constinit BrambleRegReadRoute bramble_reg_read_routes[kBrambleRegRouteEntries]{};
constinit BrambleRegWriteRoute bramble_reg_write_routes[kBrambleRegRouteEntries]{};
// Virtual time one register access costs.
constinit uint64_t bramble_reg_access_cost_ns = 25;
}

void sim_regs_attach(void* block, size_t size, const SimRegOps* ops, void* model) {
    auto addr = reinterpret_cast<uintptr_t>(block);
    Registry& r = registry();
    sim_regs_detach(block);
    auto next = first_after(r.blocks, addr);
    bool overlaps = (next != r.blocks.end() && next->start < addr + size);
    if (next != r.blocks.begin()) {
        auto prev = std::prev(next);
        overlaps = overlaps || (prev->start + prev->size > addr);
    }
    if (overlaps) {
        std::fprintf(stderr, "sim: register block at %p overlaps another block\n", block);
        std::abort();
    }
    r.blocks.insert(next, Block{addr, size, ops, model});
    forget_routes();
}

void sim_regs_detach(void* block) {
    auto addr = reinterpret_cast<uintptr_t>(block);
    Registry& r = registry();
    auto it = first_after(r.blocks, addr);
    if (it != r.blocks.begin() && std::prev(it)->start == addr) r.blocks.erase(std::prev(it));
    forget_routes();
}

void sim_regs_set_access_cost_ns(uint64_t ns) { g_access_cost_ns = ns; }

namespace {
SimBusMemoryFn g_bus_memory = nullptr;
}

void sim_regs_set_bus_memory(SimBusMemoryFn fn) { g_bus_memory = fn; }

uintptr_t sim_regs_bus_memory(uint32_t address) { return g_bus_memory ? g_bus_memory(address) : 0; }

// The access is charged first: events and interrupts that fall due before
// it run (and may attach or detach blocks) before its route is looked up.
extern "C" uint32_t bramble_reg_read(const volatile uint32_t* reg) {
    uint64_t end = g_sim_clock.now_ns + g_access_cost_ns;
    if (end >= g_sim_clock.quiet_until_ns) [[unlikely]]
        return read_after_due(reg);
    g_sim_clock.now_ns = end;
    return routed_read(reg);
}

extern "C" void bramble_reg_write(volatile uint32_t* reg, uint32_t value) {
    uint64_t end = g_sim_clock.now_ns + g_access_cost_ns;
    if (end >= g_sim_clock.quiet_until_ns) [[unlikely]]
        return write_after_due(reg, value);
    g_sim_clock.now_ns = end;
    routed_write(reg, value);
}
