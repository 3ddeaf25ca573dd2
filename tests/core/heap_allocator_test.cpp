// The firmware heap used directly from the test thread, before any
// scheduler: block arithmetic, first fit, merging, zero fill, realloc and
// the crash messages of misuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "lib/opal/core/memmgr.h"
#include "opal_hal/opal_hal_memory.h"
#include "sim/port/firmware_entry.h"
#include "lib/opal/core/thread.h"
#include "tests/core/crash_expect.h"
#include "tests/core/device_fixture.h"

namespace {

// Checks the heap mainly through two observations: the address an allocation returns and the
// change in free_now() around it. The Heap tests call the allocator directly and mostly give back
// what they take, so that a later figure can be compared with an earlier one. The random test runs
// a model beside the real heap, and the misuse cases crash in child processes. The thread trace
// tests at the end need real threads and therefore boot a device with run_firmware.
constexpr size_t kHeader = 8;

size_t free_now() { return xPortGetFreeHeapSize(); }

// Every test but the first-use one starts on a heap that is set up.
class Heap : public testing::Test {
protected:
    // One allocation and its release set the heap up, so a baseline from free_now() already
    // excludes the end marker.
    void SetUp() override { opal_heap_free(opal_heap_malloc(1)); }
};

uint8_t* alloc(size_t n) { return static_cast<uint8_t*>(opal_heap_malloc(n)); }

bool all_zero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

TEST(HeapFigures, FirstUseGivesTheWholeRegionLessTheEndMarker) {
    void* p = alloc(1);
    const OpalHalMemoryRegion* region = opal_hal_memory_get_region(OpalHalMemoryRegionIdHeap);
    EXPECT_EQ(xPortGetTotalHeapSize(), size_t(BRAMBLE_HEAP_SIZE));
    EXPECT_EQ(region->size_bytes, size_t(BRAMBLE_HEAP_SIZE));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region->start) % 8, 0u);
    // One 16-byte block is out; the end marker takes the last 8 bytes.
    EXPECT_EQ(free_now(), size_t(BRAMBLE_HEAP_SIZE) - kHeader - 16);
    // With the first block still out, the lowest free figure so far is the current one.
    EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), free_now());
    opal_heap_free(p);
    EXPECT_EQ(free_now(), size_t(BRAMBLE_HEAP_SIZE) - kHeader);
    // The minimum stays at its low point although the block has been returned.
    EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), size_t(BRAMBLE_HEAP_SIZE) - kHeader - 16);
}

TEST_F(Heap, RequestSizesRoundUpWithTheHeader) {
    struct Case {
        size_t request;
        size_t block;
    };
    // A block is the request plus the 8-byte header, rounded up to a multiple of 8: 9 + 8 = 17
    // gives 24, and 100 + 8 = 108 gives 112.
    const Case cases[] = {{1, 16}, {7, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {100, 112}, {4096, 4104}};
    for (const Case& c : cases) {
        const size_t before = free_now();
        void* p = alloc(c.request);
        EXPECT_EQ(before - free_now(), c.block) << "request " << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << "request " << c.request;
        opal_heap_free(p);
        EXPECT_EQ(free_now(), before) << "request " << c.request;
    }
}

TEST_F(Heap, ABlockAtMostSixteenBytesTooLargeIsHandedOutWhole) {
    uint8_t* hole = alloc(40); // 48-byte block
    uint8_t* guard = alloc(8); // keeps the hole from merging with the rest
    opal_heap_free(hole);

    // Read after the hole was freed, so the differences below show how much of its 48 bytes each
    // allocation took.
    const size_t before = free_now();
    uint8_t* whole = alloc(24); // wants 32: 16 left over, not split
    EXPECT_EQ(whole, hole);
    EXPECT_EQ(before - free_now(), 48u);
    opal_heap_free(whole);

    uint8_t* split = alloc(16); // wants 24: 24 left over, split
    EXPECT_EQ(split, hole);
    EXPECT_EQ(before - free_now(), 24u);
    opal_heap_free(split);
    opal_heap_free(guard);
}

// Frees two neighbours in either order; the merged block then serves a
// request of their combined size less one header, at the first one's place.
TEST_F(Heap, AdjacentFreeBlocksMergeInEitherOrder) {
    for (bool first_then_second : {true, false}) {
        uint8_t* a = alloc(64);  // 72
        uint8_t* b = alloc(120); // 128
        // Keeps b from merging with the free space behind it, which would let the request below
        // fit even if a and b had stayed apart.
        uint8_t* guard = alloc(8);
        if (first_then_second) {
            opal_heap_free(a);
            opal_heap_free(b);
        } else {
            opal_heap_free(b);
            opal_heap_free(a);
        }
        // Asks for 192 bytes, a block of exactly 200. Neither 72 nor 128 is enough alone, so
        // landing at a proves the merge.
        uint8_t* merged = alloc(72 + 128 - kHeader);
        EXPECT_EQ(merged, a) << (first_then_second ? "a then b" : "b then a");
        opal_heap_free(merged);
        opal_heap_free(guard);
    }
}

TEST_F(Heap, ABlockBetweenTwoFreeNeighboursJoinsBoth) {
    const size_t start = free_now();
    uint8_t* a = alloc(24);
    uint8_t* b = alloc(24);
    uint8_t* c = alloc(24);
    uint8_t* guard = alloc(8);
    opal_heap_free(a);
    opal_heap_free(c);
    // b goes last, when both neighbours are already free, so this one call has to join on both
    // sides.
    opal_heap_free(b);
    // The three 32-byte blocks make 96, which the request of 88 plus its header fills exactly.
    EXPECT_EQ(alloc(3 * 32 - kHeader), a);
    // The merged block was returned at the address of a, so this frees all 96 bytes.
    opal_heap_free(a);
    opal_heap_free(guard);
    EXPECT_EQ(free_now(), start);
}

TEST_F(Heap, MallocCallocAndReallocHandOutZeros) {
    uint8_t* p = alloc(256);
    EXPECT_TRUE(all_zero(p, 256));
    // Dirties the block so that a reuse without clearing would be seen.
    memset(p, 0xA5, 256);
    opal_heap_free(p);
    uint8_t* again = alloc(256);
    // Must be the same block, or the zero check would prove nothing about reused memory.
    ASSERT_EQ(again, p);
    EXPECT_TRUE(all_zero(again, 256)) << "stale bytes from the freed block";
    memset(again, 0x5A, 256);
    opal_heap_free(again);

    auto* c = static_cast<uint8_t*>(opal_heap_calloc(16, 16));
    EXPECT_TRUE(all_zero(c, 256));
    memcpy(c, "keep", 4);
    auto* r = static_cast<uint8_t*>(opal_heap_realloc(c, 1000));
    EXPECT_NE(r, c) << "realloc always moves the data";
    EXPECT_EQ(memcmp(r, "keep", 4), 0);
    // Covers both the zeros copied from the old 256 bytes and the part beyond them, which has to
    // be cleared as new memory.
    EXPECT_TRUE(all_zero(r + 4, 1000 - 4));
    opal_heap_free(r);
}

TEST_F(Heap, ReallocShrinksFromNullAndFreesOnZero) {
    const size_t start = free_now();
    auto* p = static_cast<uint8_t*>(opal_heap_realloc(nullptr, 32));
    // A null pointer makes realloc act as malloc: 32 + 8 = 40.
    EXPECT_EQ(start - free_now(), 40u);
    memcpy(p, "0123456789abcdef0123456789abcdef", 32);
    auto* small = static_cast<uint8_t*>(opal_heap_realloc(p, 10));
    EXPECT_EQ(memcmp(small, "0123456789", 10), 0);
    // 10 + 8 = 18 rounds up to 24; if the old 40-byte block were still held, the difference would
    // be 64.
    EXPECT_EQ(start - free_now(), 24u) << "the old block was freed";
    // Size zero frees the block and returns null, which brings the free figure back to the start.
    EXPECT_EQ(opal_heap_realloc(small, 0), nullptr);
    EXPECT_EQ(free_now(), start);
}

TEST_F(Heap, StrdupCopiesIntoANewBlock) {
    const size_t start = free_now();
    char* copy = opal_heap_strdup("bramble");
    EXPECT_STREQ(copy, "bramble");
    // Seven characters and the terminator take 8 bytes, plus 8 for the header.
    EXPECT_EQ(start - free_now(), 16u);
    opal_heap_free(copy);
}

// An independent model of first fit over an address-ordered, merged free
// list: every allocation of a random sequence must land where the model
// says, and the free totals must agree.
TEST_F(Heap, ARandomSequenceMatchesAFirstFitModel) {
    uint8_t* probe = alloc(1);
    opal_heap_free(probe);
    // The first block's header marks offset 0 of the model, so model and heap can be compared
    // without knowing the real address.
    const uintptr_t base = reinterpret_cast<uintptr_t>(probe) - kHeader;
    // Starts as a single free block, which holds only while nothing else is allocated.
    std::map<uintptr_t, size_t> model_free = {{0, free_now()}}; // offset → size
    std::map<uint8_t*, size_t> live;                            // pointer → block size

    struct Placement {
        uintptr_t offset;
        size_t block; // the block handed out (whole when the rest is too small)
    };
    // The map is ordered by offset, so the first entry that is large enough is the first fit. A
    // rest of at most 16 bytes stays with the block: 48 free and 32 wanted hands out 48, while 24
    // wanted leaves 24 free at offset + 24.
    auto model_alloc = [&](size_t wanted) -> Placement {
        for (auto it = model_free.begin(); it != model_free.end(); ++it) {
            if (it->second < wanted) continue;
            const Placement placement = {it->first, it->second - wanted > 16 ? wanted : it->second};
            // Saved because the erase below invalidates the iterator.
            const size_t size = it->second;
            model_free.erase(it);
            if (placement.block != size) model_free[placement.offset + wanted] = size - wanted;
            return placement;
        }
        // An offset that no real block can have, so a model without room would fail the
        // comparison.
        return {UINTPTR_MAX, 0};
    };
    // Joins the following block first, then the previous one. With 0..32 and 64..96 free,
    // releasing 32 bytes at 32 first grows to 64 bytes and then extends the block at 0 to 96.
    auto model_release = [&](uintptr_t at, size_t size) {
        auto next = model_free.lower_bound(at);
        if (next != model_free.end() && at + size == next->first) {
            size += next->second;
            next = model_free.erase(next);
        }
        if (next != model_free.begin()) {
            auto previous = std::prev(next);
            if (previous->first + previous->second == at) {
                previous->second += size;
                return;
            }
        }
        model_free[at] = size;
    };

    // The fixed seed repeats the same sequence in each run, so a reported step can be reproduced.
    std::mt19937 random(1234);
    for (int step = 0; step < 3000; step++) {
        // About two steps in three allocate, and a step with nothing live has to.
        if (live.empty() || random() % 3 != 0) {
            const size_t n = 1 + random() % 700;
            // Same rounding as the heap: n = 9 gives 24. With n at least 1 the result is never
            // below 16.
            const size_t wanted = (n + kHeader + 7) & ~size_t(7);
            const Placement expected = model_alloc(wanted);
            uint8_t* p = alloc(n);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) - kHeader - base, expected.offset) << "step " << step;
            // Keeps the size handed out rather than the size wanted, because the release must
            // return a whole block that was not split.
            live[p] = expected.block;
        } else {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            // The model is updated while the iterator is still valid; the entry is erased last.
            model_release(reinterpret_cast<uintptr_t>(it->first) - kHeader - base, it->second);
            opal_heap_free(it->first);
            live.erase(it);
        }
        size_t model_total = 0;
        for (const auto& [at, size] : model_free) model_total += size;
        ASSERT_EQ(free_now(), model_total) << "step " << step;
    }
}

TEST_F(Heap, MisuseCrashesWithItsMessage) {
    struct Case {
        const char* what;
        void (*act)();
        const char* message;
    };
    // Static, so the lambdas can use it without a capture and still convert to plain function
    // pointers.
    static uint8_t outside[64];
    // The calloc case multiplies to 0x100010000, which cut to 32 bits would be only 0x10000 and
    // would fit in the heap.
    const Case cases[] = {
        {"malloc(0)", [] { opal_heap_malloc(0); }, "malloc(0)"},
        {"more than the heap", [] { opal_heap_malloc(3000000); }, "out of memory"},
        {"size with bit 31", [] { opal_heap_malloc(0x80000000u); }, "out of memory"},
        {"calloc product beyond 32 bits", [] { opal_heap_calloc(0x10000, 0x10001); }, "out of memory"},
        {"double free",
            [] {
                void* p = opal_heap_malloc(10);
                opal_heap_free(p);
                opal_heap_free(p);
            },
            "FreeRTOS Assert"},
        {"pointer into the middle of a block",
            [] {
                auto* p = static_cast<uint8_t*>(opal_heap_malloc(64));
                // The 8 bytes before p + 16 are zeroed payload, not a block header.
                opal_heap_free(p + 16);
            },
            "FreeRTOS Assert"},
        {"pointer outside the heap",
            [] {
                opal_heap_malloc(1);
                // The offset leaves room inside the array for a header in front of the pointer.
                opal_heap_free(outside + 16);
            },
            "opal_assert failed"},
        {"strdup of null", [] { opal_heap_strdup(nullptr); }, "opal_check failed"},
    };
    for (const Case& c : cases) {
        // Each case crashes in its own child process, so the heap of this process stays usable for
        // the next one.
        EXPECT_CRASH(c.act(), c.message) << c.what;
    }
}

} // namespace

namespace {

struct Handoff {
    void* block;
};

// Runs in the second thread, so the release comes from a thread other than the one that allocated
// the block.
int32_t free_handed_block(void* context) {
    opal_heap_free(static_cast<Handoff*>(context)->block);
    return 0;
}

// Accounting records the block sizes a traced thread takes, drops what it
// frees, and leaves out what another thread freed for it.
TEST(HeapThreadTrace, BalanceOfATracedThread) {
    std::vector<size_t> balance;
    DeviceRun run = run_firmware([&] {
        const OpalThreadId self = opal_thread_get_current_id();
        static Handoff handoff;
        // Created before tracing starts, so anything this allocates stays out of the balance.
        OpalThread* other = opal_thread_alloc_ex("Other", 2048, free_handed_block, &handoff);
        balance.push_back(memmgr_heap_get_thread_memory(self)); // not traced
        memmgr_heap_enable_thread_trace(self);
        void* a = opal_heap_malloc(100); // 112-byte block
        void* b = opal_heap_malloc(8);   // 16
        balance.push_back(memmgr_heap_get_thread_memory(self));
        opal_heap_free(b);
        balance.push_back(memmgr_heap_get_thread_memory(self));
        // Set before the thread starts, since the thread reads it at once.
        handoff.block = a;
        opal_thread_start(other);
        // The balance below is meaningful only after the other thread has freed the block.
        opal_thread_join(other);
        balance.push_back(memmgr_heap_get_thread_memory(self));
        memmgr_heap_disable_thread_trace(self);
        balance.push_back(memmgr_heap_get_thread_memory(self));
    });
    EXPECT_FALSE(run.crashed) << run.log;
    // SIZE_MAX stands for a thread that is not traced. In between, 112 + 16 = 128, then 112 once b
    // is freed, and 0 once the other thread has freed a.
    EXPECT_EQ(balance, (std::vector<size_t>{SIZE_MAX, 128, 112, 0, SIZE_MAX}));
}

// The parameter picks the misuse: true enables the trace twice, false disables one that was never
// enabled.
class HeapThreadTraceMisuse : public testing::TestWithParam<bool> {};

TEST_P(HeapThreadTraceMisuse, IsACheckFailure) {
    const bool enable_twice = GetParam();
    DeviceRun run = run_firmware([enable_twice] {
        const OpalThreadId self = opal_thread_get_current_id();
        if (enable_twice) {
            memmgr_heap_enable_thread_trace(self);
            memmgr_heap_enable_thread_trace(self);
        } else {
            memmgr_heap_disable_thread_trace(self);
        }
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

INSTANTIATE_TEST_SUITE_P(
    HeapThreadTrace, HeapThreadTraceMisuse, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
        return std::string(info.param ? "EnableTwice" : "DisableUntraced");
    });

} // namespace
