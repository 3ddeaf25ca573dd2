// Pictures from the card that are larger than the panel they are drawn on:
// image files and animation frames are held whole in memory, so a header of
// a few bytes must not be able to ask for more than the panel can show. Each
// such file is refused like a damaged one (the load-error picture, a log
// line) and the heap's lowest free figure stays far above the device's
// other needs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "applications/services/gui/gui_i.h"
#include "applications/services/gui/modules/anim_image.h"
#include "applications/services/gui/modules/image.h"
#include "lib/opal/core/memmgr.h"
#include "tests/gui/gui_fixture.h"

namespace {

constexpr size_t kHeapFloor = 1u << 20; // what must stay free whatever the card holds

void write_card_file(const std::string& name, const std::string& bytes) {
    std::ofstream(gui_test::card_ext() / name, std::ios::binary | std::ios::trunc) << bytes;
}

// An ".anim" file whose size matches its header, frames of one grey level.
std::string anim_file(uint32_t bpp, uint32_t w, uint32_t h, uint32_t frames) {
    const uint32_t header[7] = {105, 0, 10, bpp, w, h, frames}; // the host is little-endian too
    std::string out(reinterpret_cast<const char*>(header), sizeof(header));
    out.append(size_t(bpp) * w * h * frames, '\x40');
    return out;
}

// A binary image file (12-byte header, then the rows) whose size matches.
std::string image_file(lv_color_format_t cf, uint16_t w, uint16_t h, uint16_t stride) {
    const uint8_t header[12] = {LV_IMAGE_HEADER_MAGIC, uint8_t(cf), 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h),
        uint8_t(h >> 8), uint8_t(stride), uint8_t(stride >> 8), 0, 0};
    std::string out(reinterpret_cast<const char*>(header), sizeof(header));
    out.append(size_t(stride) * h, '\x40');
    return out;
}

struct PictureCase {
    const char* name;
    GuiDisplayId panel;
    bool animation; // an ".anim" file, else a binary image file
    std::string bytes;
    bool shown;
    const char* message; // in the log when refused
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

const std::vector<PictureCase>& picture_cases() {
    static const std::vector<PictureCase> cases = {
        {"AnimationOfTheBackPanelsSize", GuiDisplayIdBack, true, anim_file(3, 160, 80, 1), true, nullptr},
        {"AnimationOneColumnWiderThanTheBackPanel", GuiDisplayIdBack, true, anim_file(1, 161, 80, 1), false,
            "Frame 161x80 is larger than the 160x80 panel"},
        {"AnimationOneRowTallerThanTheFrontPanel", GuiDisplayIdFront, true, anim_file(3, 72, 17, 1), false,
            "Frame 72x17 is larger than the 72x16 panel"},
        // A 2.1 MB frame: more than the whole heap.
        {"AnimationWithA1000x700Frame", GuiDisplayIdBack, true, anim_file(3, 1000, 700, 1), false,
            "Frame 1000x700 is larger than the 160x80 panel"},
        {"ImageOfTheFrontPanelsSize", GuiDisplayIdFront, false, image_file(LV_COLOR_FORMAT_RGB888, 72, 16, 216), true,
            nullptr},
        {"ImageOneColumnWiderThanTheFrontPanel", GuiDisplayIdFront, false,
            image_file(LV_COLOR_FORMAT_RGB888, 73, 16, 219), false,
            "73x16 (stride 219) is larger than the 72x16 panel"},
        // 3 MB of grey levels.
        {"ImageOf3000x1000", GuiDisplayIdBack, false, image_file(LV_COLOR_FORMAT_L8, 3000, 1000, 3000), false,
            "3000x1000 (stride 3000) is larger than the 160x80 panel"},
        // One pixel in rows of 64 KB: 80 rows would be 5 MB.
        {"ImageWithRowsWiderThanAnyPixelFormatNeeds", GuiDisplayIdBack, false,
            image_file(LV_COLOR_FORMAT_L8, 1, 80, 65535), false, "1x80 (stride 65535) is larger than the 160x80 panel"},
    };
    return cases;
}

class CardPictureBounds : public testing::TestWithParam<PictureCase> {};

TEST_P(CardPictureBounds, APictureLargerThanItsPanelShowsTheLoadErrorPicture) {
    const PictureCase& c = GetParam();
    const char* path = c.animation ? "/ext/picture.anim" : "/ext/picture.bin";
    write_card_file(c.animation ? "picture.anim" : "picture.bin", c.bytes);
    bool shown = !c.shown;
    lv_area_t area{};
    size_t min_free = 0;
    const DeviceRun run = gui_test::with_gui([&](Gui* gui) {
        gui_lock(gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), c.panel);
        Widget* widget = nullptr;
        if (c.animation) {
            AnimImage* anim = anim_image_alloc(root);
            shown = anim_image_set_source(anim, path);
            widget = anim_image_get_base(anim);
        } else {
            Image* image = image_alloc(root);
            shown = image_set_source(image, path);
            widget = image_get_base(image);
        }
        gui_unlock(gui);
        gui_test::let_gui_render();
        gui_lock(gui);
        area = gui_test::screen_area(widget_get_obj(widget));
        widget_free(widget);
        gui_unlock(gui);
        min_free = xPortGetMinimumEverFreeHeapSize();
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    EXPECT_EQ(shown, c.shown);
    if (c.message) {
        EXPECT_NE(run.log.find(c.message), std::string::npos) << run.log;
        EXPECT_EQ(lv_area_get_width(&area), 9) << "not the load-error picture";
        EXPECT_EQ(lv_area_get_height(&area), 9) << "not the load-error picture";
    } else {
        EXPECT_GT(lv_area_get_width(&area), 9);
    }
    EXPECT_GT(min_free, kHeapFloor);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardPictureBounds, testing::ValuesIn(picture_cases()), [](const auto& info) { return info.param.name; });

} // namespace
