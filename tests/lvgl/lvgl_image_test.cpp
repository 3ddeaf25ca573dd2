// Images: descriptors in the indexed, grey and colour formats, binary image
// files read through a file-system driver, and how they blend into frames.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/lvgl/support/lvgl_test_frame.h"
#include "tests/lvgl/support/lvgl_test_fs.h"
#include "tests/test_out.h"

using namespace lvgl_test;

namespace {

// The widgets' load-error picture: 9 x 9, 1-bit indexed, transparent and
// opaque magenta, a square frame with both diagonals.
// clang-format off
const uint8_t kLoadError[] = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, // palette: transparent, magenta
    0xFF, 0x80, 0x80, 0x80, 0xA2, 0x80, 0x94, 0x80, 0x88, 0x80,
    0x94, 0x80, 0xA2, 0x80, 0x80, 0x80, 0xFF, 0x80,
};
// clang-format on
const lv_image_dsc_t kLoadErrorDsc = {
    {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 9, 9, 2, 0}, sizeof(kLoadError), kLoadError, nullptr};

// Expected picture for the bytes above, with '#' for magenta. Nine columns take two bytes a row,
// highest bit first: the row 0xA2, 0x80 is 1010 0010 1 and reads "#.#...#.#".
const std::vector<std::string> kLoadErrorArt = {
    "#########",
    "#.......#",
    "#.#...#.#",
    "#..#.#..#",
    "#...#...#",
    "#..#.#..#",
    "#.#...#.#",
    "#.......#",
    "#########",
};

// Builds a file in memory: 12 header bytes, then the data. The 16-bit fields go low byte first, so
// a stride of 9 becomes 09 00, and the last two header bytes stay zero. Nothing checks the fields
// against the data, which lets the bad files below contradict their own header.
std::vector<uint8_t> image_file(uint8_t magic, uint8_t cf, uint16_t flags, uint16_t w, uint16_t h, uint16_t stride,
    const std::vector<uint8_t>& data) {
    const uint8_t header[12] = {magic, cf, uint8_t(flags), uint8_t(flags >> 8), uint8_t(w), uint8_t(w >> 8), uint8_t(h),
        uint8_t(h >> 8), uint8_t(stride), uint8_t(stride >> 8), 0, 0};
    std::vector<uint8_t> f(12 + data.size());
    std::copy(header, header + 12, f.begin());
    std::copy(data.begin(), data.end(), f.begin() + 12);
    return f;
}

// 3 x 2 RGB888 pixels, bytes blue, green, red: red, green, blue / white, grey, black.
const std::vector<uint8_t> kRgbPixels = {
    0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x77, 0x77, 0x77, 0x00, 0x00, 0x00};

class Images : public ::testing::Test {
protected:
    Library lib;
    // The running test's name gives it a directory of its own. For a parameterised test that name
    // ends in a slash and the case name, so the cases do not share files either.
    std::string root =
        bramble_test_out().string() + "/lvgl/fs/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    HostFs fs{'C', root};
};

TEST_F(Images, IndexedLoadErrorPictureShowsMagentaOverTheBackground) {
    TestDisplay front{16, 12, LV_COLOR_FORMAT_RGB888};
    lv_obj_t* img = lv_image_create(front.screen());
    lv_obj_set_pos(img, 3, 2);
    lv_image_set_src(img, &kLoadErrorDsc);
    Frame actual = front.render();
    Frame expected(16, 12, LV_COLOR_FORMAT_RGB888);
    expected.art(3, 2, kLoadErrorArt, 0xFF00FF);
    EXPECT_EQ(compare(actual, expected, "image_load_error_rgb"), "");
    lv_obj_update_layout(img);
    EXPECT_EQ(lv_obj_get_width(img), 9);
    EXPECT_EQ(lv_obj_get_height(img), 9);
}

TEST_F(Images, RgbImageKeepsItsColoursAndGreyBecomesItsLevelInL8) {
    const lv_image_dsc_t dsc = {{LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_RGB888, 0, 3, 2, 9, 0},
        uint32_t(kRgbPixels.size()), kRgbPixels.data(), nullptr};
    TestDisplay front{8, 4, LV_COLOR_FORMAT_RGB888};
    lv_image_set_src(lv_image_create(front.screen()), &dsc);
    Frame expected(8, 4, LV_COLOR_FORMAT_RGB888);
    expected.set(0, 0, 0xFF0000);
    expected.set(1, 0, 0x00FF00);
    expected.set(2, 0, 0x0000FF);
    expected.set(0, 1, 0xFFFFFF);
    expected.set(1, 1, 0x777777);
    EXPECT_EQ(compare(front.render(), expected, "image_rgb888"), "");

    TestDisplay back{8, 4, LV_COLOR_FORMAT_L8};
    lv_image_set_src(lv_image_create(back.screen()), &dsc);
    Frame grey = back.render();
    EXPECT_EQ(grey.bytes[8 + 0], 0xFF);
    EXPECT_EQ(grey.bytes[8 + 1], 0x77);
    EXPECT_EQ(grey.bytes[2], 0x1C); // pure blue: 255 x 29 / 256
}

TEST_F(Images, AlphaRecolourAndOpacityBlend) {
    // One row holds three images side by side: a in column 0, b in columns 1 to 9, c from column
    // 12 on, so the checked bytes each belong to one image alone.
    TestDisplay back{20, 1, LV_COLOR_FORMAT_L8};
    const uint8_t argb[] = {0xFF, 0xFF, 0xFF, 0x80}; // white at half alpha
    const lv_image_dsc_t half = {{LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_ARGB8888, 0, 1, 1, 4, 0}, 4, argb, nullptr};
    lv_obj_t* a = lv_image_create(back.screen());
    lv_image_set_src(a, &half);
    lv_obj_t* b = lv_image_create(back.screen());
    lv_obj_set_x(b, 1);
    lv_image_set_src(b, &kLoadErrorDsc); // its top-left pixel is magenta
    lv_obj_set_style_image_recolor(b, lv_color_hex(0xAAAAAA), LV_PART_MAIN);
    lv_obj_set_style_image_recolor_opa(b, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_t* c = lv_image_create(back.screen());
    lv_obj_set_x(c, 12);
    lv_image_set_src(c, &kLoadErrorDsc);
    lv_obj_set_style_image_opa(c, LV_OPA_TRANSP, LV_PART_MAIN);
    Frame f = back.render();
    EXPECT_EQ(f.bytes[0], 0x80);
    EXPECT_EQ(f.bytes[1], 0xAA);
    // Column 12 is an opaque corner of the picture, so black here comes from the zero image
    // opacity and not from a transparent pixel.
    EXPECT_EQ(f.bytes[12], 0x00);
}

TEST_F(Images, AdditiveBlendingAddsAndSaturates) {
    TestDisplay back{4, 1, LV_COLOR_FORMAT_L8};
    lv_obj_set_style_bg_opa(back.screen(), LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(back.screen(), lv_color_hex(0x404040), LV_PART_MAIN);
    // Over the 0x40 background, 0x30 gives 0x70, while 0xF0 would give 0x130 and stops at 0xFF.
    // Column 2 lies beside the canvas and keeps 0x40.
    uint8_t px[2] = {0x30, 0xF0};
    lv_obj_t* canvas = lv_canvas_create(back.screen());
    lv_canvas_set_buffer(canvas, px, 2, 1, LV_COLOR_FORMAT_L8);
    lv_obj_set_style_blend_mode(canvas, LV_BLEND_MODE_ADDITIVE, LV_PART_MAIN);
    Frame f = back.render();
    EXPECT_EQ(f.bytes[0], 0x70);
    EXPECT_EQ(f.bytes[1], 0xFF);
    EXPECT_EQ(f.bytes[2], 0x40);
}

TEST_F(Images, ChildrenAreClippedToTheirParent) {
    TestDisplay front{16, 12, LV_COLOR_FORMAT_RGB888};
    lv_obj_t* parent = lv_obj_create(front.screen());
    lv_obj_set_pos(parent, 2, 2);
    lv_obj_set_size(parent, 4, 5);
    lv_image_set_src(lv_image_create(parent), &kLoadErrorDsc);
    Frame actual = front.render();
    Frame expected(16, 12, LV_COLOR_FORMAT_RGB888);
    // The first four columns of the first five rows of kLoadErrorArt: what a 4 x 5 parent leaves
    // of a 9 x 9 child at its top-left corner.
    expected.art(2, 2, {"####", "#...", "#.#.", "#..#", "#..."}, 0xFF00FF);
    EXPECT_EQ(compare(actual, expected, "image_clipped"), "");
}

TEST_F(Images, OverflowVisibleParentsLetChildrenDrawOutside) {
    TestDisplay front{16, 12, LV_COLOR_FORMAT_RGB888};
    lv_obj_t* parent = lv_obj_create(front.screen());
    lv_obj_set_pos(parent, 2, 2);
    lv_obj_set_size(parent, 4, 5);
    // The same tree as in the clipping test but for this flag, which lets the picture run past the
    // parent to column 10 and row 10. Both are inside the 16 x 12 frame, so the frame's edge cuts
    // nothing.
    lv_obj_add_flag(parent, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
    lv_image_set_src(lv_image_create(parent), &kLoadErrorDsc);
    Frame expected(16, 12, LV_COLOR_FORMAT_RGB888);
    expected.art(2, 2, kLoadErrorArt, 0xFF00FF);
    EXPECT_EQ(compare(front.render(), expected, "image_overflow_visible"), "");
}

TEST_F(Images, CanvasShowsItsBufferAndRedrawsWhenInvalidated) {
    TestDisplay back{4, 2, LV_COLOR_FORMAT_L8};
    uint8_t px[4] = {0x10, 0x20, 0x30, 0x40};
    lv_obj_t* canvas = lv_canvas_create(back.screen());
    lv_canvas_set_buffer(canvas, px, 2, 2, LV_COLOR_FORMAT_L8);
    Frame f = back.render();
    EXPECT_EQ(f.bytes[0], 0x10);
    EXPECT_EQ(f.bytes[4 + 1], 0x40);
    // The canvas reads px itself and not a copy, but a plain write does not tell the display to
    // draw again, hence the invalidation. lv_canvas_set_px() below needs no such call: it marks
    // the canvas itself.
    px[0] = 0x99;
    lv_obj_invalidate(canvas);
    EXPECT_EQ(back.render().bytes[0], 0x99);
    lv_canvas_set_px(canvas, 1, 0, lv_color_hex(0x555555), LV_OPA_COVER);
    EXPECT_EQ(back.render().bytes[1], 0x55);
}

TEST_F(Images, BinaryFileIsReadThroughTheDriver) {
    fs.write("/ext/img.bin", image_file(0x19, LV_COLOR_FORMAT_RGB888, 0, 3, 2, 9, kRgbPixels));
    TestDisplay front{8, 4, LV_COLOR_FORMAT_RGB888};
    lv_obj_t* img = lv_image_create(front.screen());
    lv_image_set_src(img, "/ext/img.bin");
    ASSERT_NE(lv_image_get_src(img), nullptr);
    EXPECT_STREQ(static_cast<const char*>(lv_image_get_src(img)), "/ext/img.bin");
    Frame f = front.render();
    EXPECT_EQ(f.pixel(0, 0), 0xFF0000u);
    EXPECT_EQ(f.pixel(1, 1), 0x777777u);
    // A drive prefix reaches the same driver with the rest of the path.
    lv_obj_t* again = lv_image_create(front.screen());
    lv_image_set_src(again, "C:/ext/img.bin");
    EXPECT_NE(lv_image_get_src(again), nullptr);
    // Both paths arrive without the drive letter. Two entries also mean that each
    // lv_image_set_src() opened the file once and that rendering the first image did not open it
    // again.
    EXPECT_EQ(fs.opened(), (std::vector<std::string>{"/ext/img.bin", "/ext/img.bin"}));
}

TEST_F(Images, MissingFileLeavesTheImageWithoutSource) {
    TestDisplay front{8, 4, LV_COLOR_FORMAT_RGB888};
    lv_obj_t* img = lv_image_create(front.screen());
    // A good source comes first, so that the null below shows the failed load dropping the old
    // picture and not just a widget that never had one.
    lv_image_set_src(img, &kLoadErrorDsc);
    lv_image_set_src(img, "/ext/apps_assets/updater/images/install_back_12x12.bin");
    EXPECT_EQ(lv_image_get_src(img), nullptr);
    // ASSERT, since back() on an empty log is undefined behaviour.
    ASSERT_FALSE(Library::log.empty());
    EXPECT_NE(Library::log.back().find("cannot open"), std::string::npos) << Library::log.back();
    // The widgets then show their load-error picture instead.
    lv_image_set_src(img, &kLoadErrorDsc);
    Frame expected(8, 4, LV_COLOR_FORMAT_RGB888);
    expected.art(0, 0, kLoadErrorArt, 0xFF00FF);
    EXPECT_EQ(compare(front.render(), expected, "image_missing_file"), "");
}

struct BadFile {
    const char* name;
    std::vector<uint8_t> bytes;
};

void PrintTo(const BadFile& b, std::ostream* os) { *os << b.name; }

class RefusedImageFiles : public Images, public ::testing::WithParamInterface<BadFile> {};

// Lengthens v by extra bytes of 0xAB or, for a negative value, cuts that many off its end; zero
// leaves it as it is. A cut must not exceed the size of v, as the unsigned subtraction would wrap.
std::vector<uint8_t> with(std::vector<uint8_t> v, int extra) {
    if (extra > 0)
        v.insert(v.end(), size_t(extra), 0xAB);
    else
        v.resize(v.size() - size_t(-extra));
    return v;
}

// Several rows bend one thing in a good file of 12 + 18 bytes. The palette case has the 9 x 2 = 18
// bytes of rows but not the 8 of palette. The narrow stride of 6 is below the 9 that three pixels
// need, yet 3 x 6 = 18 matches the data, so a size check alone would accept it. The huge image
// claims 0xFFFF x 0xFFFF = 4294836225 bytes. The table must follow kRgbPixels, which it copies
// from during start-up.
const BadFile kBadFiles[] = {
    {"Empty", {}},
    {"ShorterThanTheHeader", {0x19, 0x0F, 0, 0, 3}},
    {"OneByteLongerThanItsHeaderSays", with(image_file(0x19, 0x0F, 0, 3, 2, 9, kRgbPixels), 1)},
    {"OneByteShorterThanItsHeaderSays", with(image_file(0x19, 0x0F, 0, 3, 2, 9, kRgbPixels), -1)},
    {"IndexedWithoutItsPalette", image_file(0x19, LV_COLOR_FORMAT_I1, 0, 9, 9, 2, std::vector<uint8_t>(18, 0xFF))},
    {"WrongMagic", image_file(0x18, 0x0F, 0, 3, 2, 9, kRgbPixels)},
    {"UnknownColourFormat", image_file(0x19, 0x55, 0, 3, 2, 9, kRgbPixels)},
    {"StrideNarrowerThanTheWidth", image_file(0x19, 0x0F, 0, 3, 3, 6, kRgbPixels)},
    {"ZeroWidth", image_file(0x19, 0x0F, 0, 0, 2, 0, {})},
    {"HugeImageInASmallFile", image_file(0x19, 0x10, 0, 0xFFFF, 0xFFFF, 0xFFFF, kRgbPixels)},
    {"Compressed", image_file(0x19, 0x0F, LV_IMAGE_FLAGS_COMPRESSED, 3, 2, 9, kRgbPixels)},
};

TEST_P(RefusedImageFiles, AreNotShownAndNothingIsReadPastTheData) {
    fs.write("/bad.bin", GetParam().bytes);
    TestDisplay front{8, 4, LV_COLOR_FORMAT_RGB888};
    lv_obj_t* img = lv_image_create(front.screen());
    lv_image_set_src(img, "/bad.bin");
    EXPECT_EQ(lv_image_get_src(img), nullptr);
    EXPECT_EQ(lv_image_decoder_load_file("/bad.bin"), nullptr);
    EXPECT_EQ(ink_box(front.render(), 0).w, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedImageFiles, ::testing::ValuesIn(kBadFiles),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Images, DescriptorWhoseDataIsShorterThanItsHeaderIsNotDrawn) {
    // The header asks for 2 x 9 = 18 bytes and the descriptor admits to 9. The array really holds
    // 18, so ignoring the stated size would show as ink in the frame and not as a read out of
    // bounds. The one complete row is not drawn either.
    const lv_image_dsc_t lying = {
        {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_RGB888, 0, 3, 2, 9, 0}, 9, kRgbPixels.data(), nullptr};
    TestDisplay front{8, 4, LV_COLOR_FORMAT_RGB888};
    lv_image_set_src(lv_image_create(front.screen()), &lying);
    EXPECT_EQ(ink_box(front.render(), 0).w, 0);
}

} // namespace
