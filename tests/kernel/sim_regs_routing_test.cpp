// Register routing: every access reaches the model of the block holding the
// word, with the word's offset in that block, and words outside every block
// are plain storage. Blocks here are small and packed, so several share a
// 32-byte line, one crosses lines and one spans many; a block 16 KiB past
// a plain word shares its cache entry. Each case is checked with the routes
// cold and warm, and again after the registry changes, through the full
// access and through the register proxy's inline one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "opal_hal/regs/reg_sim.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"

namespace {

// Word layout, from a 32-byte boundary: A (3 words), a gap (2), B (5, over
// the first line's end), C (6), a gap (8), D (64 words, many lines).
struct alignas(32) Space {
    volatile uint32_t w[88];
};
Space g_space;
// A plain word at the start, a block 16 KiB further on.
alignas(32) volatile uint32_t g_far[4096 + 4];

struct Model {
    uint32_t tag;
    std::vector<std::string>* writes;
};

std::vector<std::string> g_writes;
Model g_a{0xA, &g_writes}, g_b{0xB, &g_writes}, g_c{0xC, &g_writes}, g_d{0xD, &g_writes}, g_f{0xF, &g_writes};
Model g_a2{0xE, &g_writes};

uint32_t model_read(void* m, uint32_t offset, volatile uint32_t*) { return static_cast<Model*>(m)->tag << 16 | offset; }

void model_write(void* m, uint32_t offset, uint32_t value, volatile uint32_t*) {
    auto* model = static_cast<Model*>(m);
    model->writes->push_back(std::to_string(model->tag) + "@" + std::to_string(offset) + "=" + std::to_string(value));
}

const SimRegOps kOps{model_read, model_write};
const SimRegOps kReadOnlyModel{model_read, nullptr}; // writes land in the backing word

volatile uint32_t* word(int i) { return &g_space.w[i]; }

struct Case {
    int word;        // index in g_space
    uint32_t tag;    // the model that must see it, 0 for plain storage
    uint32_t offset; // the byte offset that model must see
};

// With A, B, C, D attached as in the layout.
const Case kCases[] = {
    {0, 0xA, 0},
    {2, 0xA, 8}, // A, first and last word
    {3, 0, 0},
    {4, 0, 0}, // the gap between A and B, in A's line
    {5, 0xB, 0},
    {7, 0xB, 8}, // B in the first line
    {8, 0xB, 12},
    {9, 0xB, 16}, // B in the second line
    {10, 0xC, 0},
    {15, 0xC, 20}, // C right after B, sharing B's second line
    {16, 0, 0},
    {23, 0, 0}, // the gap, a whole line
    {24, 0xD, 0},
    {60, 0xD, 144},
    {87, 0xD, 252},
};

void attach_all() {
    sim_regs_attach((void*)word(0), 12, &kOps, &g_a);
    sim_regs_attach((void*)word(5), 20, &kOps, &g_b);
    sim_regs_attach((void*)word(10), 24, &kOps, &g_c);
    sim_regs_attach((void*)word(24), 256, &kOps, &g_d);
    sim_regs_attach((void*)&g_far[4096], 16, &kOps, &g_f);
}

void detach_all() {
    for (int i : {0, 5, 10, 24}) sim_regs_detach((void*)word(i));
    sim_regs_detach((void*)&g_far[4096]);
}

// The two ways in: the full access and the proxy's inline one.
struct Access {
    const char* name;
    uint32_t (*read)(const volatile uint32_t*);
    void (*write)(volatile uint32_t*, uint32_t);
};
const Access kFull{"full", bramble_reg_read, bramble_reg_write};
const Access kInline{"inline", bramble_reg_read_inline, bramble_reg_write_inline};

void expect_routes(const char* when, const Access& access = kFull) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(when) + ", " + access.name + ", word " + std::to_string(c.word));
        g_writes.clear();
        *word(c.word) = 0x1234;
        const uint64_t before = sim_clock_now_ns();
        uint32_t got = access.read(word(c.word));
        access.write(word(c.word), 77);
        EXPECT_EQ(sim_clock_now_ns() - before, 2 * 25u); // each access costs its time, whichever way
        if (c.tag == 0) {
            EXPECT_EQ(got, 0x1234u);
            EXPECT_EQ(*word(c.word), 77u);
            EXPECT_TRUE(g_writes.empty());
        } else {
            EXPECT_EQ(got, c.tag << 16 | c.offset);
            ASSERT_EQ(g_writes.size(), 1u);
            EXPECT_EQ(g_writes[0], std::to_string(c.tag) + "@" + std::to_string(c.offset) + "=77");
        }
    }
}

} // namespace

TEST(SimRegsRouting, EachWordReachesItsBlocksModelAtItsOffset) {
    sim_cpu_reset();
    for (const Access* access : {&kFull, &kInline}) {
        attach_all(); // every attach empties the caches
        expect_routes("cold", *access);
        expect_routes("warm", *access);
        detach_all();
    }
}

// An access whose time makes an event fall due runs the event first, and
// routes by what the event left: the inline access gives way to the full
// one, which charges the time before it looks the route up.
TEST(SimRegsRouting, AnEventThatFallsDueDuringTheAccessIsSeenByItInline) {
    sim_cpu_reset();
    attach_all();
    expect_routes("warm", kInline);
    sim_event_schedule_at(
        sim_clock_now_ns() + 25, [](void*) { sim_regs_attach((void*)word(0), 12, &kOps, &g_a2); }, nullptr);
    EXPECT_EQ(bramble_reg_read_inline(word(2)), 0xEu << 16 | 8);
    sim_event_schedule_at(
        sim_clock_now_ns() + 25, [](void*) { sim_regs_detach((void*)word(0)); }, nullptr);
    g_writes.clear();
    bramble_reg_write_inline(word(2), 9);
    EXPECT_TRUE(g_writes.empty());
    EXPECT_EQ(*word(2), 9u);
    // An event one nanosecond later than the access ends waits.
    sim_regs_attach((void*)word(0), 12, &kOps, &g_a);
    sim_event_schedule_at(
        sim_clock_now_ns() + 26, [](void*) { sim_regs_attach((void*)word(0), 12, &kOps, &g_a2); }, nullptr);
    EXPECT_EQ(bramble_reg_read_inline(word(2)), 0xAu << 16 | 8);
    EXPECT_EQ(bramble_reg_read_inline(word(2)), 0xEu << 16 | 8);
    detach_all();
}

TEST(SimRegsRouting, BlocksOnTheSameCacheEntryTakeTurnsWithoutMixingUp) {
    attach_all();
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(bramble_reg_read(word(1)), 0xAu << 16 | 4);
        EXPECT_EQ(bramble_reg_read(&g_far[4097]), 0xFu << 16 | 4);
        EXPECT_EQ(bramble_reg_read(&g_far[1]), 0u); // plain, 16 KiB before the far block
    }
    detach_all();
}

TEST(SimRegsRouting, ReplacedAndDetachedBlocksAreSeenAtOnce) {
    attach_all();
    expect_routes("before");
    // A second attach replaces the model; the routes already used follow.
    sim_regs_attach((void*)word(0), 12, &kOps, &g_a2);
    EXPECT_EQ(bramble_reg_read(word(2)), 0xEu << 16 | 8);
    // A model that leaves writes plain: the write is stored, the read is the model's.
    sim_regs_attach((void*)word(0), 12, &kReadOnlyModel, &g_a);
    g_writes.clear();
    bramble_reg_write(word(2), 5);
    EXPECT_TRUE(g_writes.empty());
    EXPECT_EQ(*word(2), 5u);
    EXPECT_EQ(bramble_reg_read(word(2)), 0xAu << 16 | 8);
    // Detached: B's words are plain storage, its neighbours unchanged.
    sim_regs_detach((void*)word(5));
    *word(8) = 42;
    EXPECT_EQ(bramble_reg_read(word(8)), 42u);
    EXPECT_EQ(bramble_reg_read(word(10)), 0xCu << 16 | 0);
    // Attached again: routed again.
    sim_regs_attach((void*)word(5), 20, &kOps, &g_b);
    sim_regs_attach((void*)word(0), 12, &kOps, &g_a);
    expect_routes("after");
    detach_all();
}
