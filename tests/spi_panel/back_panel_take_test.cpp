// The back panel model taking what crosses the bus in pieces: display data
// lands where the controller's horizontal addressing through the column and
// row window puts it, however the transfer is cut, and a piece ends at each
// moment the picture may change (a complete command, the picture area full).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "sim/models/back_panel/back_panel_model.h"

namespace {

using sim::BackPanelModel;
using sim::kBackPanelRamColumns;
using sim::kBackPanelRamRows;

void send_commands(BackPanelModel& m, std::vector<uint8_t> bytes) {
    sim::back_panel_receive(m, false, bytes.data(), bytes.size());
}

void open_window(BackPanelModel& m, uint8_t col_start, uint8_t col_end, uint8_t row_start, uint8_t row_end) {
    send_commands(m, {0x21, col_start, col_end, 0x22, row_start, row_end});
}

// Bytes in pieces of `piece` (0: all at once), each piece taken until done.
void send_data(BackPanelModel& m, const std::vector<uint8_t>& data, size_t piece) {
    const size_t step = piece == 0 ? data.size() : piece;
    for (size_t at = 0; at < data.size(); at += step) {
        const size_t n = std::min(step, data.size() - at);
        for (size_t taken = 0; taken < n;) {
            const size_t k = sim::back_panel_take(m, true, data.data() + at + taken, n - taken);
            ASSERT_GT(k, 0u);
            taken += k;
        }
    }
}

struct WindowCase {
    const char* name;
    uint8_t col_start, col_end, row_start, row_end;
    size_t bytes;
    size_t piece;
    uint32_t frames; // times the picture area (columns 0..79, rows 0..79) is filled
};

class BackPanelData : public ::testing::TestWithParam<WindowCase> {};

TEST_P(BackPanelData, LandsWhereHorizontalAddressingPutsIt) {
    const WindowCase c = GetParam();
    BackPanelModel m;
    sim::back_panel_reset(m);
    open_window(m, c.col_start, c.col_end, c.row_start, c.row_end);
    std::vector<uint8_t> data(c.bytes);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(1 + i * 7 % 251);
    send_data(m, data, c.piece);

    // Byte k goes to the k-th place of the window, row by row, starting over
    // when the window is full; places outside the RAM keep nothing.
    std::array<uint8_t, kBackPanelRamColumns * kBackPanelRamRows> expected{};
    const size_t width = size_t(c.col_end - c.col_start) + 1, height = size_t(c.row_end - c.row_start) + 1;
    for (size_t k = 0; k < data.size(); k++) {
        const size_t col = c.col_start + k % width, row = c.row_start + (k / width) % height;
        if (col < size_t(kBackPanelRamColumns) && row < size_t(kBackPanelRamRows)) {
            expected[row * kBackPanelRamColumns + col] = data[k];
        }
    }
    size_t wrong = 0;
    for (size_t i = 0; i < expected.size(); i++) wrong += m.ram[i] != expected[i];
    EXPECT_EQ(wrong, 0u) << "RAM bytes that differ";
    EXPECT_EQ(m.data_bytes, c.bytes);
    EXPECT_EQ(m.frame_writes, c.frames);
}

INSTANTIATE_TEST_SUITE_P(Windows, BackPanelData,
    ::testing::Values(WindowCase{"WholePanelAtOnce", 0, 79, 0, 159, 6400, 0, 1},
        WindowCase{"WholePanelByteByByte", 0, 79, 0, 159, 6400, 1, 1},
        WindowCase{"TwoFramesInOddPieces", 0, 79, 0, 79, 12800, 37, 2},
        // A small window: the bytes after it is full start over at its top.
        WindowCase{"SmallWindowWraps", 10, 19, 5, 7, 35, 0, 0},
        WindowCase{"SmallWindowInPieces", 10, 19, 5, 7, 35, 3, 0},
        WindowCase{"OneColumnDownTheRam", 5, 5, 0, 159, 200, 64, 0},
        // A window reaching past the RAM's last column (reported as a fault)
        // stores nothing past it, and nothing into the next row.
        WindowCase{"WindowPastTheLastColumn", 70, 90, 0, 1, 42, 0, 0},
        WindowCase{"WindowPastTheLastColumnInPieces", 70, 90, 0, 1, 42, 5, 0}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

TEST(BackPanelTake, EndsAfterEachCompleteCommand) {
    BackPanelModel m;
    sim::back_panel_reset(m);
    const std::vector<uint8_t> bytes = {0xAF, 0x81, 0x10, 0x21, 0x00, 0x4F, 0xA4};
    std::vector<size_t> pieces;
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = sim::back_panel_take(m, false, bytes.data() + at, bytes.size() - at);
        pieces.push_back(n);
        at += n;
    }
    EXPECT_EQ(pieces, (std::vector<size_t>{1, 2, 3, 1}));
    EXPECT_EQ(m.commands, 4u);
    EXPECT_TRUE(m.display_on);
    EXPECT_EQ(m.contrast, 0x10);
    // A command cut short waits for its parameters in the next transfer.
    const uint8_t grey_start[] = {0xBE, 1, 2};
    EXPECT_EQ(sim::back_panel_take(m, false, grey_start, sizeof grey_start), sizeof grey_start);
    EXPECT_EQ(m.commands, 4u);
}

TEST(BackPanelTake, EndsWhenThePictureAreaIsFull) {
    BackPanelModel m;
    sim::back_panel_reset(m);
    open_window(m, 0, 79, 0, 159);
    std::vector<uint8_t> data(6400 + 10, 0x5A);
    data[6400] = 0xC3;
    EXPECT_EQ(sim::back_panel_take(m, true, data.data(), data.size()), 6400u);
    EXPECT_EQ(m.frame_writes, 1u);
    EXPECT_EQ(sim::back_panel_take(m, true, data.data() + 6400, 10), 10u);
    EXPECT_EQ(m.frame_writes, 1u);
    // The window goes on below the picture area.
    EXPECT_EQ(m.ram[80 * kBackPanelRamColumns], 0xC3);
}

} // namespace
