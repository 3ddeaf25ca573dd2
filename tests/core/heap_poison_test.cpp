// The firmware heap under AddressSanitizer: only the bytes of live
// allocations may be touched. A byte past a block (in its slack or in the
// next block's header), a byte of a freed block and a byte of a block never
// handed out are each reported by the sanitizer, in a process of its own.
// Without the sanitizer (the host tree) there is nothing to see.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "lib/opal/core/memmgr.h"
#include "sim/port/firmware_entry.h"

#if defined(__SANITIZE_ADDRESS__)
#define HEAP_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_TEST_ASAN 1
#endif
#endif

namespace {

uint8_t* alloc(size_t n) { return static_cast<uint8_t*>(opal_heap_malloc(n)); }

void touch(uint8_t* p, bool write) {
    volatile uint8_t* v = p;
    if (write) {
        *v = 0x5A;
    } else {
        (void)*v;
    }
}

struct BadAccess {
    const char* name;
    size_t size;  // the block asked for
    ptrdiff_t at; // the byte touched, from the block's start
    bool free_first;
    bool write;
};

// Blocks of 24 bytes fill their 32-byte block exactly (8 of header), so the
// byte after them is the next block's header; a 9-byte block leaves 7 bytes
// of slack.
const BadAccess kBadAccesses[] = {
    {"write_after_exact_block", 24, 24, false, true},
    {"read_after_exact_block", 24, 24, false, false},
    {"write_into_slack", 9, 9, false, true},
    {"write_before_block", 16, -1, false, true},
    {"write_far_into_next_header", 24, 31, false, true},
    {"read_after_free", 40, 0, true, false},
    {"write_after_free", 40, 39, true, true},
};

class HeapPoison : public testing::TestWithParam<BadAccess> {};

TEST_P(HeapPoison, BadAccessIsReported) {
#if !defined(HEAP_TEST_ASAN)
    GTEST_SKIP() << "built without AddressSanitizer";
#else
    const BadAccess& c = GetParam();
    opal_heap_free(opal_heap_malloc(1)); // the heap is set up
    EXPECT_DEATH(
        {
            uint8_t* block = alloc(c.size);
            uint8_t* neighbour = alloc(c.size); // a live block right after it
            (void)neighbour;
            if (c.free_first) opal_heap_free(block);
            touch(block + c.at, c.write);
        },
        "AddressSanitizer: use-after-poison");
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeapPoison, testing::ValuesIn(kBadAccesses), [](const auto& info) { return std::string(info.param.name); });

TEST(HeapPoisonFigures, LiveBytesStayUsableAndFiguresAreUnchanged) {
    opal_heap_free(opal_heap_malloc(1));
    const size_t before = xPortGetFreeHeapSize();
    uint8_t* a = alloc(9);
    uint8_t* b = alloc(24);
    for (size_t i = 0; i < 9; i++) touch(a + i, true);
    for (size_t i = 0; i < 24; i++) touch(b + i, true);
    EXPECT_EQ(before - xPortGetFreeHeapSize(), 24u + 32u) << "block sizes as without the sanitizer";
    // realloc copies the old block (its slack included) without a report.
    a = static_cast<uint8_t*>(opal_heap_realloc(a, 100));
    for (size_t i = 0; i < 100; i++) touch(a + i, true);
    opal_heap_free(a);
    opal_heap_free(b);
    EXPECT_EQ(xPortGetFreeHeapSize(), before);
    // A block handed out again over freed bytes is usable whole.
    uint8_t* c = alloc(200);
    for (size_t i = 0; i < 200; i++) touch(c + i, true);
    opal_heap_free(c);
}

} // namespace
