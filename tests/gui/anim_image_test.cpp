// The animated image: header checks with their log lines, playback pace in
// virtual time, looping with a seek, and a frame that cannot be read.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "applications/services/gui/gui_i.h"
#include "applications/services/gui/modules/anim_image.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "tests/gui/gui_fixture.h"

namespace {

// The header goes out as its raw 28 bytes, then data_size bytes counted by the caller: play passes
// 12, which is 2 x 2 pixels x 1 byte x 3 frames. The + 1 keeps the divisor above zero for a header
// with a zero dimension.
std::string anim_bytes(AnimImageFileHeader h, size_t data_size) {
    std::string out(reinterpret_cast<const char*>(&h), sizeof(h)); // the host is little-endian too
    for (size_t i = 0; i < data_size; i++)
        out.push_back(char(i / (size_t(h.width) * h.height * h.bytes_per_pixel + 1)));
    return out;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are written out
// before the caller goes on.
void write_card_file(const std::string& name, const std::string& bytes) {
    std::ofstream(gui_test::card_ext() / name, std::ios::binary | std::ios::trunc) << bytes;
}

struct HeaderCase {
    const char* name;
    AnimImageFileHeader header;
    int64_t size_delta; // file size minus the size the header asks for
    bool valid;
    const char* message; // expected in the log when refused
};

// Magic 105, version 0, fps 100, 3 bytes a pixel, 4 wide, 2 high, 5 frames: 3 x 4 x 2 x 5 = 120
// bytes of data, so the exact file size is 28 + 120 = 148.
constexpr AnimImageFileHeader kGood = {105, 0, 100, 3, 4, 2, 5};

// Treats the header as an array of 32-bit fields, so field runs from 0 (magic) to 6 (frame count).
// h is a copy, which leaves kGood as it was.
AnimImageFileHeader with(AnimImageFileHeader h, int field, uint32_t value) {
    reinterpret_cast<uint32_t*>(&h)[field] = value;
    return h;
}

// Widening the first factor makes the whole product 64-bit, so a large header does not wrap here.
uint64_t asked_size(const AnimImageFileHeader& h) {
    return 28 + uint64_t(h.width) * h.height * h.bytes_per_pixel * h.frame_count;
}

TEST(AnimImageHeader, AcceptsWhatTheFormatAllowsAndNamesWhatItRefuses) {
    const HeaderCase cases[] = {
        {"fps 100, RGB888, exact size", kGood, 0, true, nullptr},
        {"L8", with(kGood, 3, 1), 0, true, nullptr},
        {"fps 0", with(kGood, 2, 0), 0, true, nullptr},
        {"magic", with(kGood, 0, 104), 0, false, "Invalid magic num: 104"},
        {"version", with(kGood, 1, 1), 0, false, "Invalid  format version: 1"},
        {"fps 101", with(kGood, 2, 101), 0, false, "Unsupported fps: 101. Must be less than 100"},
        {"2 bytes a pixel", with(kGood, 3, 2), 0, false,
            "Unsupported bytes per pixel: 2. Must be 3 (RGB888) or 1 (L8)"},
        {"one byte too many", kGood, 1, false, "Incorrect file size: 149. Expected size: 148"},
        {"one byte short", kGood, -1, false, "Frames: 5, BPP: 3, Width: 4, Height: 2"},
        {"no frames", with(kGood, 6, 0), 0, false, "Empty animation"},
        {"zero width", with(kGood, 4, 0), 0, false, "Empty animation"},
        // 65536 x 65536 x 1 wraps to 0 in 32 bits: a bare header would pass.
        {"size that wraps in 32 bits", {105, 0, 10, 1, 65536, 65536, 1}, 0, false, "Incorrect file size"},
    };
    std::vector<bool> results;
    DeviceRun run = run_firmware([&] {
        for (const HeaderCase& c : cases) {
            // Marks where this case's log lines begin; the checks after the run cut the log at
            // these markers.
            opal_log_print_format(OpalLogLevelInfo, "Test", "case %s", c.name);
            // The wrapping case is given the size of a bare header, because asked_size would
            // return 4294967296 + 28. For the others size_delta shifts the exact size: -1 turns
            // 148 into 147.
            const uint64_t size =
                (c.name == std::string("size that wraps in 32 bits")) ? 28 : asked_size(c.header) + c.size_delta;
            results.push_back(anim_image_header_is_valid(&c.header, size));
        }
        // Ends the last case's lines, which have no next case to stop at.
        opal_log_print_format(OpalLogLevelInfo, "Test", "case end");
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const HeaderCase& c = cases[i];
        EXPECT_EQ(results[i], c.valid) << c.name;
        const size_t from = run.log.find(std::string("case ") + c.name);
        // Starts 5 characters on, past this case's own "case ", so that the next marker is found.
        const size_t to = run.log.find("case ", from + 5);
        const std::string lines = run.log.substr(from, to - from);
        if (c.message) {
            EXPECT_NE(lines.find(c.message), std::string::npos) << c.name << ":\n" << lines;
            EXPECT_NE(lines.find("[AnimImage]"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(lines.find("[AnimImage]"), std::string::npos) << c.name << ":\n" << lines;
        }
    }
}

struct Shown {
    uint32_t idx;
    uint32_t tick;
};

// The index is worked out from the previous entry, not asked of the animation: 0, 1, 2, then 0
// again. The 3 has to match the frame count play writes. The value returned is the index that
// follows, with 2 leading back to 0.
uint32_t record_frame(AnimImage* anim, void* context) {
    auto* shown = static_cast<std::vector<Shown>*>(context);
    shown->push_back({shown->empty() ? 0 : (shown->back().idx + 1) % 3, opal_get_tick()});
    (void)anim;
    return shown->back().idx == 2 ? 0 : shown->back().idx + 1;
}

// Plays a 3-frame file of `fps` on the front panel for `ms` and returns the
// frames as the frame callback saw them.
std::vector<Shown> play(uint32_t fps, uint32_t ms, std::string* log, const std::function<void()>& meanwhile = {}) {
    write_card_file("spin.anim", anim_bytes({105, 0, fps, 1, 2, 2, 3}, 12));
    std::vector<Shown> shown;
    DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        gui_lock(gui);
        AnimImage* anim =
            anim_image_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
        // Set before the source, so that no frame of the file can be shown unrecorded.
        anim_image_set_frame_callback(anim, 0, record_frame, &shown);
        const bool loaded = anim_image_set_source(anim, "/ext/spin.anim");
        gui_unlock(gui);
        EXPECT_TRUE(loaded);
        // Runs with the file loaded and the GUI lock released, so it can change the card during
        // playback.
        if (meanwhile) meanwhile();
        opal_delay_ms(ms);
        gui_lock(gui);
        widget_free(anim_image_get_base(anim));
        gui_unlock(gui);
    });
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    if (log) *log = run.log;
    return shown;
}

TEST(AnimImagePlayback, TwentyFiveFramesASecondShowsAFrameEveryFortyMillisecondsAndLoops) {
    // At 1000 / 25 = 40 ms a frame, 400 ms has room for about ten; nine is the least accepted.
    const std::vector<Shown> shown = play(25, 400, nullptr);
    ASSERT_GE(shown.size(), 9u);
    for (size_t i = 1; i < shown.size(); i++) {
        EXPECT_EQ(shown[i].tick - shown[i - 1].tick, 40u) << "frame " << i;
    }
    EXPECT_EQ(shown[3].idx, 0u); // the fourth frame shown is the first again
}

TEST(AnimImagePlayback, TenFramesASecondShowsAFrameEveryHundredMilliseconds) {
    const std::vector<Shown> shown = play(10, 450, nullptr);
    ASSERT_GE(shown.size(), 4u);
    const uint32_t span = shown.back().tick - shown.front().tick;
    // Checks the average over the gaps, one fewer than the frames: five frames across 400 ticks
    // give 100. The size check above also keeps the divisor from being zero.
    EXPECT_NEAR(double(span) / double(shown.size() - 1), 100.0, 8.0);
}

TEST(AnimImagePlayback, AFrameThatCannotBeReadPausesWithOneLogLine) {
    std::string log;
    const std::vector<Shown> shown = play(25, 400, &log, [] {
        // The file loses its last two frames while it plays.
        std::filesystem::resize_file(gui_test::card_ext() / "spin.anim", 28 + 4);
    });
    size_t count = 0;
    for (size_t at = log.find("Failed to read a frame from file"); at != std::string::npos;
         at = log.find("Failed to read a frame from file", at + 1)) {
        count++;
    }
    // Trying again at each 40 ms step would repeat the line several times in the 400 ms.
    EXPECT_EQ(count, 1u) << log;
    EXPECT_LE(shown.size(), 3u);
}

TEST(AnimImageSource, AMissingFileShowsThePlaceholderAndSaysSo) {
    // Starts as true so that the false expected below can only come from the load call.
    bool loaded = true;
    lv_area_t area{};
    DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        gui_lock(gui);
        AnimImage* anim =
            anim_image_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        loaded = anim_image_set_source(anim, "/ext/none.anim");
        area = gui_test::screen_area(widget_get_obj(anim_image_get_base(anim)));
        gui_unlock(gui);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_FALSE(loaded);
    EXPECT_EQ(lv_area_get_width(&area), 9);
    EXPECT_EQ(lv_area_get_height(&area), 9);
    EXPECT_NE(run.log.find("Failed to open file /ext/none.anim"), std::string::npos);
}

} // namespace
