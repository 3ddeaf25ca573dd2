// Register block registry: routes the firmware's register proxy accesses to
// the attached models.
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

// Sorted by start address, never overlapping. Every register access looks
// its block up here: the block hit last is tried first (a busy-wait reads
// one register again and again), then a binary search.
struct Registry {
    std::vector<Block> blocks;
    const Block* last = nullptr;
};

// Models attach from static initialisers (see sim_static.h).
constinit SimStatic<Registry> g_registry;

inline Registry& registry() { return g_registry.value; }

uint64_t g_access_cost_ns = 25;

bool holds(const Block& b, uintptr_t addr) { return addr - b.start < b.size; }

std::vector<Block>::iterator first_after(std::vector<Block>& blocks, uintptr_t addr) {
    return std::upper_bound(blocks.begin(), blocks.end(), addr, [](uintptr_t a, const Block& blk) { return a < blk.start; });
}

// Finds the block holding `reg` and the register's offset in it.
inline const Block* find(const volatile uint32_t* reg, uint32_t* offset) {
    auto addr = reinterpret_cast<uintptr_t>(reg);
    Registry& r = registry();
    const Block* b = r.last;
    if (b == nullptr || !holds(*b, addr)) {
        auto it = first_after(r.blocks, addr);
        if (it == r.blocks.begin()) return nullptr;
        --it;
        if (!holds(*it, addr)) return nullptr;
        b = &*it;
        r.last = b;
    }
    *offset = static_cast<uint32_t>(addr - b->start);
    return b;
}

}  // namespace

void sim_regs_attach(void* block, size_t size, const SimRegOps* ops, void* model) {
    auto addr = reinterpret_cast<uintptr_t>(block);
    Registry& r = registry();
    r.last = nullptr;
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
}

void sim_regs_detach(void* block) {
    auto addr = reinterpret_cast<uintptr_t>(block);
    Registry& r = registry();
    r.last = nullptr;
    auto it = first_after(r.blocks, addr);
    if (it != r.blocks.begin() && std::prev(it)->start == addr) r.blocks.erase(std::prev(it));
}

void sim_regs_set_access_cost_ns(uint64_t ns) { g_access_cost_ns = ns; }

extern "C" uint32_t bramble_reg_read(const volatile uint32_t* reg) {
    sim_cpu_spend_ns(g_access_cost_ns);
    uint32_t offset = 0;
    const Block* b = find(reg, &offset);
    auto* backing = const_cast<volatile uint32_t*>(reg);
    if (b && b->ops && b->ops->read) return b->ops->read(b->model, offset, backing);
    return *reg;
}

extern "C" void bramble_reg_write(volatile uint32_t* reg, uint32_t value) {
    sim_cpu_spend_ns(g_access_cost_ns);
    uint32_t offset = 0;
    const Block* b = find(reg, &offset);
    if (b && b->ops && b->ops->write) {
        b->ops->write(b->model, offset, value, reg);
    } else {
        *reg = value;
    }
}
