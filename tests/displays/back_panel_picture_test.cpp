// Back panel: frames packed by the service and written by the SSD1320 driver
// are decoded by the panel model; its RAM, settings and picture are compared
// with values computed here from the input pixels.

#include "applications/services/back_display/back_display_convert.h"
#include "lib/drivers/ssd1320/ssd1320.h"
#include "sim/models/back_panel/back_panel_model.h"
#include "sim/models/back_panel/panel_png.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "tests/test_out.h"

namespace {

// Bus binding that hands every transfer to the model and keeps a trace of the
// pin and timing calls.
struct PanelBus {
    sim::BackPanelModel panel;
    bool dc_data = true;
    // Set by the fourth bus call and cleared by the sixth; the send call in between expects it to
    // be true, so a driver transfer outside that pair fails the running test.
    bool held = false;
    std::vector<std::string> trace;
    // One entry per send call, command and data transfers alike. It grows until a test clears it,
    // so clear it just before the step whose transfers are to be counted.
    std::vector<size_t> transfer_sizes;
};

// Entries are matched to the members of Ssd1320BusOps by position, so their order must follow the
// struct. The lambdas capture nothing, as plain function pointers require, and reach their state
// through the context pointer given to ssd1320_bind. The wait entry only records its length, so
// the tests do not really sleep.
const Ssd1320BusOps kPanelBusOps = {
    [](void* c) { static_cast<PanelBus*>(c)->trace.push_back("pins"); },
    [](void* c, bool data) { static_cast<PanelBus*>(c)->dc_data = data; },
    [](void* c, bool on) { static_cast<PanelBus*>(c)->trace.push_back(on ? "vcc on" : "vcc off"); },
    [](void* c) { static_cast<PanelBus*>(c)->held = true; },
    [](void* c, const uint8_t* bytes, size_t n) {
        auto* bus = static_cast<PanelBus*>(c);
        EXPECT_TRUE(bus->held) << "transfer without the bus";
        bus->transfer_sizes.push_back(n);
        // Only a command transfer of exactly one byte is traced as a display switch. In a longer
        // transfer the same value may be a parameter, for example a contrast of 0xAF after 0x81.
        if (n == 1 && !bus->dc_data && (bytes[0] == 0xAF || bytes[0] == 0xAE))
            bus->trace.push_back(bytes[0] == 0xAF ? "display on" : "display off");
        sim::back_panel_receive(bus->panel, bus->dc_data, bytes, n);
    },
    [](void* c) { static_cast<PanelBus*>(c)->held = false; },
    [](void* c, uint32_t ms) { static_cast<PanelBus*>(c)->trace.push_back("wait " + std::to_string(ms)); },
};

class BackPanel : public ::testing::Test {
protected:
    void SetUp() override {
        sim::back_panel_reset(bus.panel);
        // The driver calls take no context, so the binding must be in place before the first of
        // them.
        ssd1320_bind(&kPanelBusOps, &bus);
    }
    // The bus is a member of the fixture and dies with it; unbinding keeps the driver from holding
    // a pointer to a destroyed object when the next test starts.
    void TearDown() override { ssd1320_bind(nullptr, nullptr); }
    PanelBus bus;
};

// A frame in which every pixel differs from its neighbours in both nibbles.
std::vector<uint8_t> pattern_frame() {
    std::vector<uint8_t> l8(kBackDisplayL8Bytes);
    // A step to the right adds 37 (0x25), a step down adds 160 * 37 + 11, which is 0x2B modulo
    // 256, so both nibbles change either way. Without the row term a step down would add 0x20 and
    // leave the low nibble the same.
    for (size_t i = 0; i < l8.size(); i++) l8[i] = static_cast<uint8_t>((i * 37 + (i / 160) * 11) & 0xFF);
    return l8;
}

// Two neighbouring pixels share a byte: the left one's high nibble moves to the low half, the
// right one's stays in the high half. For 0x1F and 0x2E that is 0x1 and 0x2, packed as 0x21.
TEST(BackDisplayPacking, LeftPixelGoesToTheLowNibble) {
    struct Case {
        uint8_t left, right, packed;
    };
    const Case cases[] = {
        {0x00, 0xFF, 0xF0},
        {0xFF, 0x00, 0x0F},
        {0x1F, 0x2E, 0x21}, // low bits are dropped, not rounded
        {0x80, 0x80, 0x88},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> l8(kBackDisplayL8Bytes);
        for (size_t i = 0; i < l8.size(); i += 2) {
            l8[i] = c.left;
            l8[i + 1] = c.right;
        }
        std::vector<uint8_t> l4(kBackDisplayPackedBytes);
        buffer_l8_to_l4(l8.data(), l4.data());
        for (uint8_t b : l4) ASSERT_EQ(b, c.packed) << int(c.left) << "," << int(c.right);
    }
}

TEST(BackDisplayContrast, FollowsBrightnessAndLightLevel) {
    struct Case {
        uint8_t brightness, contrast;
    };
    // Brightness 0 still gives contrast 1, and 150 is held at the value for 100. The points
    // between fit 1 + brightness * 117 / 100 rounded down: 50 gives 1 + 58 = 59.
    for (const Case& c : {Case{0, 1}, Case{50, 59}, Case{100, 118}, Case{150, 118}, Case{1, 2}}) {
        EXPECT_EQ(back_display_brightness_to_contrast(c.brightness), c.contrast) << int(c.brightness);
    }
    const uint8_t by_level[] = {7, 9, 12, 16, 21, 29, 38, 51, 67, 89, 118};
    for (uint8_t level = 0; level <= 10; level++)
        EXPECT_EQ(back_display_sensor_level_to_contrast(level), by_level[level]) << int(level);
    // Levels past the last table entry, 10, must give that entry's contrast.
    EXPECT_EQ(back_display_sensor_level_to_contrast(200), 118);
}

TEST(BackDisplayContrast, StoredBrightnessMustBePercentOrAutomatic) {
    struct Case {
        int value;
        bool valid;
    };
    // -1, 256 and 511 would become 255, 0 and 255 if cut to eight bits, all of them valid
    // settings, so the check has to see the full int. 101 and 254 are the nearest wrong values
    // inside the gap between percent and automatic.
    for (const Case& c : {Case{0, true}, Case{100, true}, Case{255, true}, Case{-1, false}, Case{101, false},
             Case{254, false}, Case{256, false}, Case{511, false}}) {
        EXPECT_EQ(back_display_brightness_is_valid(c.value), c.valid) << c.value;
    }
}

TEST_F(BackPanel, InitialisationLeavesAClearedPanelOnWithTheTableSettings) {
    bus.panel.ram.fill(0x5A); // the controller's memory is undefined at power-on
    ssd1320_init();
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(bus.panel.faults.empty()) << bus.panel.faults.front();
    EXPECT_TRUE(bus.panel.display_on);
    EXPECT_EQ(bus.panel.contrast, 0x27);
    const std::array<uint8_t, 15> grey = {
        0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F};
    EXPECT_EQ(bus.panel.grey_table, grey);
    EXPECT_EQ(bus.panel.memory_mode, 0);
    for (int row = 0; row < sim::kBackPanelHeight; row++)
        for (int col = 0; col < sim::kBackPanelRamColumns; col++)
            ASSERT_EQ(bus.panel.ram[row * sim::kBackPanelRamColumns + col], 0) << row << "," << col;
    // The supply comes on only after the memory is cleared, the picture after
    // the supply has settled.
    const std::vector<std::string> order = {
        "pins", "wait 1", "display off", "vcc on", "wait 5", "display on", "wait 10"};
    // The whole trace is compared, so an extra wait, a missing pin call or a second display switch
    // fails the test just as a wrong order does.
    EXPECT_EQ(bus.trace, order);
    // A command counts once however many parameters it has: 18 from the table, 2 for the column
    // and row window, 1 for display on.
    EXPECT_EQ(bus.panel.commands, 21u); // the table's 18, the clear's window, display on
}

TEST_F(BackPanel, FrameArrivesNibbleForNibble) {
    ssd1320_init();
    const std::vector<uint8_t> l8 = pattern_frame();
    std::vector<uint8_t> l4(kBackDisplayPackedBytes);
    buffer_l8_to_l4(l8.data(), l4.data());
    // Drops the transfers of the initialisation, so that the sizes checked next belong to the one
    // draw.
    bus.transfer_sizes.clear();
    ssd1320_draw(l4.data());
    // One command transfer holds both window commands, three bytes each, then the frame follows in
    // a single data transfer of 160 * 80 / 2 bytes.
    EXPECT_EQ(bus.transfer_sizes, (std::vector<size_t>{6, 6400}));
    const std::vector<uint8_t> seen = sim::back_panel_nibbles(bus.panel);
    for (size_t i = 0; i < l8.size(); i++) ASSERT_EQ(seen[i], l8[i] >> 4) << "pixel " << i;
    EXPECT_TRUE(bus.panel.faults.empty());

    // What a person sees: the grey table level of each nibble at the contrast.
    ssd1320_set_contrast(118);
    const std::vector<uint8_t> picture = sim::back_panel_picture(bus.panel);
    // Indexed by nibble: the controller's table has 15 entries, so nibble n takes entry n - 1 and
    // nibble 0 is black without one. Nibble 1 is black too, as the first entry is 0.
    const uint8_t grey[16] = {
        0, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F};
    for (size_t i = 0; i < l8.size(); i++)
        ASSERT_EQ(picture[i], grey[l8[i] >> 4] * 255 / 63 * 118 / 255) << "pixel " << i;
    // Sleep alone must turn the picture black; no blank frame is drawn first.
    ssd1320_sleep_mode(true);
    for (uint8_t p : sim::back_panel_picture(bus.panel)) ASSERT_EQ(p, 0);
}

// A table entry is a parameter count, the command and its parameters; 0xFE starts a delay entry
// followed by its milliseconds, and 0xFF ends the table. Entries ahead of a faulty one have
// already gone out, which is why a table without an end marker still counts one command.
TEST_F(BackPanel, InitialisationTableFaultsAreFoundBeforeTheyAreSent) {
    struct Case {
        std::vector<uint8_t> table;
        Ssd1320TableStatus status;
        size_t commands_sent;
        const char* why;
    };
    const Case cases[] = {
        {{0x00, 0xAF, 0xFF}, Ssd1320TableOk, 1, "one command"},
        {{0xFE, 0x07, 0x00, 0xAE, 0xFF}, Ssd1320TableOk, 1, "a delay then a command"},
        {{0x00, 0xAF}, Ssd1320TableNoEnd, 1, "no end marker"},
        {{0x01, 0x81}, Ssd1320TableNoEnd, 0, "entry cut off by the end"},
        {{0xFE}, Ssd1320TableNoEnd, 0, "delay without its length"},
        {{0x00, 0xAF, 0x10, 0x81, 0xFF}, Ssd1320TableBadLength, 1, "length 16"},
    };
    for (const Case& c : cases) {
        // All cases share the fixture's bus, so the command count and the trace must start afresh
        // for each.
        sim::back_panel_reset(bus.panel);
        bus.trace.clear();
        EXPECT_EQ(ssd1320_send_init_table(c.table.data(), c.table.size()), c.status) << c.why;
        EXPECT_EQ(bus.panel.commands, c.commands_sent) << c.why;
        // The delay entry without its length also starts with this marker, so the status is needed
        // to pick out the complete table.
        if (c.table[0] == kSsd1320TableDelay && c.status == Ssd1320TableOk) {
            EXPECT_EQ(bus.trace, (std::vector<std::string>{"wait 7", "display off"}));
        }
    }
}

TEST(BackPanelModel, ReportsWhatTheControllerWouldNotAccept) {
    struct Case {
        // Each transfer is the data/command level, true for data, and the bytes sent at that
        // level.
        std::vector<std::pair<bool, std::vector<uint8_t>>> transfers;
        const char* fault;
    };
    const Case cases[] = {
        {{{false, {0x42}}}, "unknown command"},
        {{{true, {0x11}}}, "display data before an address window"},
        {{{false, {0x21, 0x00, 0x50}}}, "column window outside the RAM"},
        {{{false, {0x81}}, {true, {0x11}}}, "display data while a command waits"},
        {{{false, {0x20, 0x01}}}, "memory mode other than horizontal"},
    };
    for (const Case& c : cases) {
        // A new model for each case keeps the first fault in the list the one this case caused.
        sim::BackPanelModel m;
        sim::back_panel_reset(m);
        for (const auto& [data, bytes] : c.transfers) sim::back_panel_receive(m, data, bytes.data(), bytes.size());
        // Has to stop the test here, since the next check calls front() whether or not a fault was
        // reported.
        ASSERT_FALSE(m.faults.empty()) << c.fault;
        EXPECT_NE(m.faults.front().find(c.fault), std::string::npos) << m.faults.front();
    }
}

TEST(BackPanelModel, CommandParametersMayFollowInLaterTransfers) {
    sim::BackPanelModel m;
    sim::back_panel_reset(m);
    // The second transfer both completes the contrast command, with 0x40, and starts a new one,
    // 0xAF.
    const uint8_t a[] = {0x81}, b[] = {0x40, 0xAF};
    sim::back_panel_receive(m, false, a, 1);
    sim::back_panel_receive(m, false, b, 2);
    EXPECT_EQ(m.contrast, 0x40);
    EXPECT_TRUE(m.display_on);
    EXPECT_TRUE(m.faults.empty());
}

TEST(BackPanelModel, FrameSignalRisesAtTheConfiguredRate) {
    sim::BackPanelModel m;
    sim::back_panel_reset(m);
    EXPECT_EQ(sim::back_panel_fr_edges_until(m, 0, 1000000), 59u); // 60 Hz: edge 60 falls at 1000020 us
    sim::back_panel_set_fr_period_us(m, 10000);
    struct Case {
        uint64_t from, to, edges;
    };
    // An edge at the start of the span is left out and one at its end is counted: 10000 to 20000
    // holds only the edge at 20000. Spans laid end to end therefore count an edge on their border
    // once.
    for (const Case& c :
        {Case{0, 9999, 0}, Case{0, 10000, 1}, Case{10000, 20000, 1}, Case{9999, 30001, 3}, Case{5000, 5000, 0}}) {
        EXPECT_EQ(sim::back_panel_fr_edges_until(m, c.from, c.to), c.edges) << c.from << ".." << c.to;
    }
}

TEST(PanelPng, WrittenPictureReadsBackWithTheSamePixels) {
    const std::string dir = bramble_test_out().string();
    std::system(("mkdir -p '" + dir + "'").c_str());
    std::vector<uint8_t> grey(160 * 80);
    for (size_t i = 0; i < grey.size(); i++) grey[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> big = sim::panel_png_scale(grey, 160, 80, 1, 4);
    const std::string path = dir + "/back_panel_png_roundtrip.png";
    std::string error;
    ASSERT_TRUE(sim::panel_png_write(path, 640, 320, 1, big, &error)) << error;
    int w = 0, h = 0, ch = 0;
    std::vector<uint8_t> back;
    ASSERT_TRUE(sim::panel_png_read(path, &w, &h, &ch, &back));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 320);
    EXPECT_EQ(ch, 1);
    // Scaling by 4 repeats each source pixel as a 4 by 4 block, so dividing both coordinates by 4
    // finds the pixel it came from.
    for (int y = 0; y < 320; y++)
        for (int x = 0; x < 640; x++) ASSERT_EQ(back[y * 640 + x], grey[(y / 4) * 160 + x / 4]) << x << "," << y;
    EXPECT_FALSE(sim::panel_png_write(dir + "/no/such/dir/x.png", 640, 320, 1, big, &error));
    // The buffer holds 640 * 320 bytes where a 10 by 10 grey picture needs 100.
    EXPECT_FALSE(sim::panel_png_write(path, 10, 10, 1, big, &error)) << "size mismatch";
}

} // namespace

namespace {

// Returns an empty string when the file cannot be opened, the same as for an empty file.
std::string file_bytes(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    return bytes;
}

// Written at once or on the background threads: the same files, names and
// failures (a background failure shows at the wait).
TEST(PanelPictureWriter, WritesEachChangedPictureOnceAtBothSizes) {
    const std::string root = bramble_test_out().string() + "/panel_picture_writer";
    std::vector<std::string> first_files;
    // The pass that writes at once comes first and supplies the reference bytes for the background
    // pass.
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "at once");
        const std::string dir = root + (background ? "/background" : "/at_once");
        // Files left by an earlier run are removed, so those read below come from this one.
        std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
        sim::PanelPictureWriter w;
        w.dir = dir;
        w.name = "front";
        w.width = 72;
        w.height = 16;
        w.channels = 3;
        w.background = background;
        std::vector<uint8_t> rgb(72 * 16 * 3, 0);
        ASSERT_TRUE(sim::panel_picture_offer(w, rgb, 1000));
        ASSERT_TRUE(sim::panel_picture_offer(w, rgb, 2000)); // unchanged: nothing written
        rgb[3 * (10 + 72 * 5)] = 200;                        // red LED at (10, 5)
        ASSERT_TRUE(sim::panel_picture_offer(w, rgb, 3000));
        // In background mode the files may be unfinished until this returns, so it must come
        // before any of them is read.
        ASSERT_TRUE(sim::panel_picture_wait(w));
        // The number counts pictures written, not offered: the unchanged one at 2000 us takes
        // none, so the one at 3000 us is 0002.
        const std::vector<std::string> want = {dir + "/front-0001-1000us.png", dir + "/front-0001-1000us-large.png",
            dir + "/front-0002-3000us.png", dir + "/front-0002-3000us-large.png"};
        EXPECT_EQ(w.written, want);
        int width = 0, height = 0, ch = 0;
        std::vector<uint8_t> px;
        ASSERT_TRUE(sim::panel_png_read(want[3], &width, &height, &ch, &px));
        ASSERT_EQ(width, 72 * 12);
        ASSERT_EQ(height, 16 * 12);
        ASSERT_EQ(ch, 3);
        // The dot's centre is lit (the one lit level stretched to full
        // brightness), the gap between dots is black.
        const auto at = [&](int x, int y) { return px[3 * (y * width + x)]; };
        EXPECT_EQ(at(10 * 12 + 6, 5 * 12 + 6), 255);
        EXPECT_EQ(at(10 * 12, 5 * 12), 0);
        EXPECT_EQ(at(11 * 12 + 6, 5 * 12 + 6), 0);
        std::vector<std::string> files;
        for (const std::string& path : want) files.push_back(file_bytes(path));
        if (first_files.empty()) {
            first_files = files;
        } else {
            EXPECT_TRUE(files == first_files) << "the two ways wrote different files";
        }

        sim::PanelPictureWriter bad;
        bad.dir = dir + "/missing";
        bad.name = "back";
        bad.width = 160;
        bad.height = 80;
        bad.background = background;
        std::string error;
        const bool offered = sim::panel_picture_offer(bad, std::vector<uint8_t>(160 * 80, 1), 0, &error);
        // Called even if the offer has already failed, because a background failure may first
        // appear here; the check below accepts a failure from either call.
        const bool waited = sim::panel_picture_wait(bad, &error);
        EXPECT_FALSE(offered && waited);
        EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
        // Once failed, later pictures are refused too.
        EXPECT_FALSE(sim::panel_picture_offer(bad, std::vector<uint8_t>(160 * 80, 2), 10, &error) &&
                     sim::panel_picture_wait(bad, &error));
    }
}

} // namespace
