// Register block registry: routes the firmware's register proxy accesses to
// the attached models.
#include "sim/core/sim_regs.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>

#include "sim/core/sim_cpu.h"

namespace {

struct Block {
    size_t size;
    const SimRegOps* ops;
    void* model;
};

// Keyed by block start address.
std::map<uintptr_t, Block>& blocks() {
    static std::map<uintptr_t, Block> map;
    return map;
}

uint64_t g_access_cost_ns = 25;

// Finds the block holding `reg` and the register's offset in it.
const Block* find(const volatile uint32_t* reg, uint32_t* offset) {
    auto addr = reinterpret_cast<uintptr_t>(reg);
    auto& map = blocks();
    auto it = map.upper_bound(addr);
    if (it == map.begin()) return nullptr;
    --it;
    if (addr >= it->first + it->second.size) return nullptr;
    *offset = static_cast<uint32_t>(addr - it->first);
    return &it->second;
}

}  // namespace

void sim_regs_attach(void* block, size_t size, const SimRegOps* ops, void* model) {
    auto addr = reinterpret_cast<uintptr_t>(block);
    auto& map = blocks();
    map.erase(addr);
    auto next = map.lower_bound(addr);
    bool overlaps = (next != map.end() && next->first < addr + size);
    if (next != map.begin()) {
        auto prev = std::prev(next);
        overlaps = overlaps || (prev->first + prev->second.size > addr);
    }
    if (overlaps) {
        std::fprintf(stderr, "sim: register block at %p overlaps another block\n", block);
        std::abort();
    }
    map[addr] = Block{size, ops, model};
}

void sim_regs_detach(void* block) { blocks().erase(reinterpret_cast<uintptr_t>(block)); }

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
