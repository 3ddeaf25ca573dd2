// I2C1 transactions on the bus model: chunking at 255 bytes with reload,
// register access against a small memory device, the missing acknowledge of
// an absent address, and the bus lock between threads.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "lib/opal/core/thread.h"
#include "opal_hal/opal_hal_i2c_config.h"
#include "sim/models/buses/sim_i2c.h"
#include "tests/buses/bus_fixture.h"

namespace {

// A device with 8-bit register addresses and 512 bytes of storage that
// advances its pointer with every byte (as EEPROMs and the charger do): the
// first byte written after a start sets the pointer.
struct MemoryDevice {
    // A one-byte register number reaches only cells 0 to 255; the upper half is reached by the
    // pointer advancing.
    std::array<uint8_t, 512> cells{};
    // Grows without being wrapped; the modulo is applied at each access, so cell 511 is followed
    // by cell 0.
    uint32_t pointer = 0;
    // True from a write start until its first byte, which is then taken as the register number and
    // not stored.
    bool addressed = false;
    uint32_t starts = 0;

    // A read start leaves the pointer alone. That is what makes a register read work: the write of
    // 0x10 sets the pointer, and the read start that follows continues from there.
    static bool start(void* c, bool read) {
        auto* d = static_cast<MemoryDevice*>(c);
        d->starts++;
        d->addressed = !read;
        return true;
    }
    static bool write(void* c, uint8_t byte) {
        auto* d = static_cast<MemoryDevice*>(c);
        if (d->addressed) {
            d->pointer = byte;
            d->addressed = false;
        } else {
            d->cells[d->pointer++ % d->cells.size()] = byte;
        }
        return true;
    }
    static uint8_t read(void* c) {
        auto* d = static_cast<MemoryDevice*>(c);
        return d->cells[d->pointer++ % d->cells.size()];
    }
};
// The simulator calls these with the context pointer given at registration, which is why they are
// static and cast it back.
constexpr SimI2cDeviceOps kMemoryOps = {MemoryDevice::start, MemoryDevice::write, MemoryDevice::read, nullptr};

constexpr uint8_t kMemoryAddress7 = 0x6B; // the charger's address, 0xD6 pre-shifted
constexpr uint8_t kMemoryAddress = kMemoryAddress7 << 1;

// Lives outside the virtual device, so the tests can fill it before a run and inspect it
// afterwards.
MemoryDevice g_memory;

void attach_memory() {
    // Assigned in place, so the address handed to the simulator stays valid while cells, pointer
    // and start count go back to zero for the next test.
    g_memory = MemoryDevice{};
    sim_i2c_add_device(kMemoryAddress7, &kMemoryOps, &g_memory);
}

// Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, 256 consecutive bytes all differ, so a lost
// or shifted byte shows up; the sequence then repeats.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 3);
    return v;
}

// nbytes lists the expected length of each chunk in order; the lengths add up to size.
struct ChunkCase {
    const char* name;
    size_t size;
    std::vector<uint32_t> nbytes;
};

class I2cChunking : public testing::TestWithParam<ChunkCase> {};

// The register number travels in its own write, so the data transfer alone
// shows the chunking.
TEST_P(I2cChunking, WritesOneStartThenChunksOf255WithReloadAndTheRestWithAutomaticStop) {
    const ChunkCase c = GetParam();
    attach_memory();
    const std::vector<uint8_t> data = pattern(c.size);
    bool ok = false;
    std::vector<SimI2cChunk> chunks;
    const DeviceRun run = bus_run([&] {
        opal_hal_i2c_acquire(&opal_hal_i2c_handle_1);
        ok = opal_hal_i2c_tx(&opal_hal_i2c_handle_1, kMemoryAddress, data.data(), data.size(), 100);
        // Taken right after the transfer, so the list holds this write's chunks only.
        chunks = sim_i2c_take_chunks();
        opal_hal_i2c_release(&opal_hal_i2c_handle_1);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(ok);
    // Must stop the test on a mismatch, because the loop below indexes both lists together.
    ASSERT_EQ(chunks.size(), c.nbytes.size());
    for (size_t i = 0; i < chunks.size(); i++) {
        // A single chunk is first and last at once: it carries the start and the automatic stop,
        // and no reload.
        const bool last = i + 1 == chunks.size();
        EXPECT_EQ(chunks[i].nbytes, c.nbytes[i]) << "chunk " << i;
        EXPECT_EQ(chunks[i].start, i == 0) << "chunk " << i;
        EXPECT_EQ(chunks[i].reload, !last) << "chunk " << i;
        EXPECT_EQ(chunks[i].autoend, last) << "chunk " << i;
        EXPECT_EQ(chunks[i].address7, kMemoryAddress7);
    }
    // Reloaded chunks continue the same transfer, so even 600 bytes show the device one start.
    EXPECT_EQ(g_memory.starts, 1u);
    // The first byte is the register pointer; the rest landed from there.
    for (size_t i = 1; i < data.size(); i++) {
        // With 600 bytes the 599 stored ones wrap and overwrite the first 87 cells. The check
        // still holds because the pattern repeats every 256 bytes and the 512 cells are a multiple
        // of that: cell 3 gets byte 1 and later byte 513, both 10.
        ASSERT_EQ(g_memory.cells[(data[0] + i - 1) % g_memory.cells.size()], data[i]) << "byte " << i;
    }
}

// 255 and 256 sit on either side of the limit: the first fits in one chunk, the second needs
// another for a single byte.
INSTANTIATE_TEST_SUITE_P(Sizes, I2cChunking,
    testing::Values(ChunkCase{"One", 1, {1}}, ChunkCase{"Exactly255", 255, {255}},
        ChunkCase{"Exactly256", 256, {255, 1}}, ChunkCase{"ThreeHundred", 300, {255, 45}},
        ChunkCase{"SixHundred", 600, {255, 255, 90}}),
    [](const testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST(I2cTransaction, ReadsMoreThan255BytesBackInChunks) {
    attach_memory();
    const std::vector<uint8_t> stored = pattern(300);
    // Filled directly, without the bus, so the test depends on the read path alone. The range ends
    // at 0x10 + 300 = 316, below 512, so nothing wraps.
    std::copy(stored.begin(), stored.end(), g_memory.cells.begin() + 0x10);
    std::vector<uint8_t> got(300);
    bool ok = false;
    std::vector<SimI2cChunk> chunks;
    const DeviceRun run = bus_run([&] {
        opal_hal_i2c_acquire(&opal_hal_i2c_handle_1);
        ok = opal_hal_i2c_read_mem(&opal_hal_i2c_handle_1, kMemoryAddress, 0x10, got.data(), got.size(), 100);
        chunks = sim_i2c_take_chunks();
        opal_hal_i2c_release(&opal_hal_i2c_handle_1);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, stored);
    ASSERT_EQ(chunks.size(), 3u); // the register write, then 255 + 45 read
    EXPECT_FALSE(chunks[0].read);
    EXPECT_TRUE(chunks[1].read && chunks[1].start && chunks[1].reload && chunks[1].nbytes == 255);
    // The second read chunk has no start of its own: it continues the reloaded transfer with the
    // remaining 300 - 255 = 45 bytes and ends it.
    EXPECT_TRUE(chunks[2].read && !chunks[2].start && chunks[2].autoend && chunks[2].nbytes == 45);
}

TEST(I2cTransaction, RegisterHelpersWriteHighByteFirstAndReadBack) {
    attach_memory();
    uint8_t value = 0;
    bool ok = true;
    const DeviceRun run = bus_run([&] {
        opal_hal_i2c_acquire(&opal_hal_i2c_handle_1);
        // The device stores bytes in arrival order, so 0xBE lands in 0x20 and 0xEF in 0x21. &=
        // does not short-circuit, so the later calls run even if this one fails.
        ok &= opal_hal_i2c_write_reg_16(&opal_hal_i2c_handle_1, kMemoryAddress, 0x20, 0xBEEF, 10);
        ok &= opal_hal_i2c_write_reg_8(&opal_hal_i2c_handle_1, kMemoryAddress, 0x30, 0x5A, 10);
        ok &= opal_hal_i2c_read_reg_8(&opal_hal_i2c_handle_1, kMemoryAddress, 0x21, &value, 10);
        opal_hal_i2c_release(&opal_hal_i2c_handle_1);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(ok);
    EXPECT_EQ(g_memory.cells[0x20], 0xBE);
    EXPECT_EQ(g_memory.cells[0x21], 0xEF);
    EXPECT_EQ(g_memory.cells[0x30], 0x5A);
    EXPECT_EQ(value, 0xEF);
}

TEST(I2cTransaction, AbsentAddressIsNotAcknowledgedAndFailsBeforeTheTimeout) {
    // The memory device is there for the follow-up write; nothing is registered at 0x42.
    attach_memory();
    bool ok = true;
    bool next_ok = false;
    uint64_t spent_us = 0;
    const DeviceRun run = bus_run([&] {
        opal_hal_i2c_acquire(&opal_hal_i2c_handle_1);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        const uint64_t t0 = bus_now_us();
        ok = opal_hal_i2c_tx(&opal_hal_i2c_handle_1, 0x42 << 1, bytes, sizeof(bytes), 50);
        spent_us = bus_now_us() - t0;
        // The bus is usable again right after.
        next_ok = opal_hal_i2c_write_reg_8(&opal_hal_i2c_handle_1, kMemoryAddress, 0x01, 0x02, 50);
        opal_hal_i2c_release(&opal_hal_i2c_handle_1);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_FALSE(ok);
    // The limit passed was 50 ms, so less than 50000 us of virtual time means the missing
    // acknowledge ended the call, not the timeout.
    EXPECT_LT(spent_us, 50000u);
    EXPECT_TRUE(next_ok);
}

TEST(I2cTransaction, DeviceThatRefusesAByteEndsTheTransferEarly) {
    // Static because the device callback is a plain function pointer and cannot capture. The
    // separate assignment resets it when the test is repeated in one process.
    static uint32_t accepted = 0;
    accepted = 0;
    // Counts before comparing: bytes 1 and 2 are acknowledged, byte 3 is refused. The count
    // therefore includes the refused byte and ends at 3, and the other seven of the ten are not
    // delivered.
    static const SimI2cDeviceOps refusing = {nullptr, [](void*, uint8_t) { return ++accepted < 3; }, nullptr, nullptr};
    sim_i2c_add_device(0x10, &refusing, nullptr);
    bool ok = true;
    const DeviceRun run = bus_run([&] {
        opal_hal_i2c_acquire(&opal_hal_i2c_handle_1);
        const std::vector<uint8_t> data = pattern(10);
        ok = opal_hal_i2c_tx(&opal_hal_i2c_handle_1, 0x10 << 1, data.data(), data.size(), 50);
        opal_hal_i2c_release(&opal_hal_i2c_handle_1);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_FALSE(ok);
    EXPECT_EQ(accepted, 3u);
}

// A second thread acquires the same handle while the test thread holds it:
// it gets the bus only after the release.
TEST(I2cBusLock, SecondAcquireWaitsUntilRelease) {
    // Static so that the thread function, which takes no captures, can share them with the test
    // body.
    static uint64_t released_us = 0;
    static uint64_t acquired_us = 0;
    released_us = acquired_us = 0;
    const DeviceRun run = bus_run([] {
        opal_hal_i2c_acquire(&opal_hal_i2c_handle_1);
        OpalThread* other = opal_thread_alloc_ex(
            "I2cOther", 2048,
            [](void*) -> int32_t {
                opal_hal_i2c_acquire(&opal_hal_i2c_handle_1);
                acquired_us = bus_now_us();
                opal_hal_i2c_release(&opal_hal_i2c_handle_1);
                return 0;
            },
            nullptr);
        // The higher priority lets the second thread reach its acquire while this one sleeps with
        // the bus held.
        opal_thread_set_priority(other, OpalThreadPriorityHigh);
        opal_thread_start(other);
        opal_delay_ms(20);
        // Stamped before the release, since the waiting thread may run during it; a later stamp
        // could exceed acquired_us although the lock worked.
        released_us = bus_now_us();
        opal_hal_i2c_release(&opal_hal_i2c_handle_1);
        // The thread must have finished before it is freed, and its timestamp must be written
        // before the body ends.
        opal_thread_join(other);
        opal_thread_free(other);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Zero would mean the second thread did not get the bus at all.
    EXPECT_GT(acquired_us, 0u);
    EXPECT_GE(acquired_us, released_us);
}

TEST(I2cBusLock, ReleasingAHandleThatDoesNotHoldTheBusStopsTheSystem) {
    const DeviceRun run = bus_run([] { opal_hal_i2c_release(&opal_hal_i2c_handle_1); });
    EXPECT_TRUE(run.crashed);
}

// Here the handle is initialised but not acquired, and the transfer itself has to stop the system.
TEST(I2cBusLock, TransferWithoutAcquireStopsTheSystem) {
    const DeviceRun run = bus_run([] {
        uint8_t b = 0;
        (void)opal_hal_i2c_tx(&opal_hal_i2c_handle_1, kMemoryAddress, &b, 1, 10);
    });
    EXPECT_TRUE(run.crashed);
}

} // namespace
