// Panel pictures as PNG files, written by our own encoder: every file must
// decode to the same pixels with libpng and pass pngcheck, and the raw zlib
// stream must inflate with zlib to the PNG scanlines. The enlarged pictures
// are compared with the plain definition of their pixels.

#include "sim/models/back_panel/panel_deflate.h"
#include "sim/models/back_panel/panel_png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "tests/test_out.h"

namespace {

// A folder of the running test's own: the tests write pictures of the same
// names and may run at once.
std::string out_dir() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir =
        bramble_test_out() / "panel_png_encode" / (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::create_directories(dir);
    return dir.string();
}

bool have_pngcheck() { return std::system("command -v pngcheck > /dev/null 2>&1") == 0; }

// Same bytes on every run (xorshift).
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t s = seed;
    for (uint8_t& b : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<uint8_t>(s >> 11);
    }
    return v;
}

// A panel-like frame: black with strokes in a few colours, a bar and a
// stretch of mid grey that runs across row ends.
std::vector<uint8_t> panel_like(int width, int height, int channels) {
    static const uint8_t kColours[][3] = {{255, 255, 255}, {22, 163, 74}, {200, 40, 40}, {128, 128, 128}};
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * channels, 0);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const bool stroke = (x / 2 + y) % 7 == 0 && x % 9 != 0 && y < height * 2 / 3;
            const bool bar = y >= height - 3 && x < width * 3 / 5;
            if (!stroke && !bar) continue;
            const uint8_t* c = kColours[bar ? 1 : (x / 11) % 4];
            uint8_t* p = px.data() + (static_cast<size_t>(y) * width + x) * channels;
            for (int i = 0; i < channels; i++) p[i] = channels == 1 ? c[0] : c[i];
        }
    }
    return px;
}

// Rows of each cell mirrored around the cell's middle, as a round dot's.
std::vector<uint8_t> mirrored_cells(int width, int height, int channels, int cell_height) {
    const size_t row = static_cast<size_t>(width) * channels;
    std::vector<uint8_t> px = noise(row * height, 99);
    for (int y = 0; y < height; y++) {
        const int cy = y % cell_height;
        const int partner = y - cy + (cell_height - 1 - cy);
        if (partner < y) std::copy_n(px.begin() + partner * row, row, px.begin() + y * row);
    }
    return px;
}

struct Picture {
    const char* name;
    int width, height, channels;
    std::vector<uint8_t> pixels;
    sim::PanelPngCells cells;
};

std::vector<Picture> pictures() {
    std::vector<Picture> p;
    p.push_back({"all_black_grey", 160, 80, 1, std::vector<uint8_t>(160 * 80, 0), {}});
    p.push_back({"all_white_rgb", 72, 16, 3, std::vector<uint8_t>(72 * 16 * 3, 255), {}});
    p.push_back({"one_pixel_grey", 1, 1, 1, {200}, {}});
    p.push_back({"one_pixel_rgb", 1, 1, 3, {1, 2, 250}, {4, 4}});
    p.push_back({"one_column_grey", 1, 9, 1, {0, 0, 0, 7, 7, 7, 7, 0, 255}, {1, 3}});
    p.push_back({"two_pixel_rows", 2, 5, 1, std::vector<uint8_t>(10, 9), {2, 2}});
    p.push_back({"odd_width_rgb", 7, 5, 3, noise(7 * 5 * 3, 1), {}});
    p.push_back({"odd_width_grey", 13, 3, 1, noise(13 * 3, 2), {}});
    // Literals dominate, half of them with the longer codes (144..255).
    p.push_back({"many_colours", 160, 80, 3, noise(160 * 80 * 3, 3), {}});
    // Far more output than one block of a typical encoder holds.
    p.push_back({"large_noise", 1024, 512, 3, noise(1024 * 512 * 3, 4), {}});
    p.push_back({"panel_grey", 160, 80, 1, panel_like(160, 80, 1), {}});
    p.push_back({"panel_rgb", 72, 16, 3, panel_like(72, 16, 3), {}});
    p.push_back({"enlarged_grey", 640, 320, 1, sim::panel_png_scale(panel_like(160, 80, 1), 160, 80, 1, 4), {4, 4}});
    p.push_back({"led_dots", 864, 192, 3, sim::panel_png_led_dots(panel_like(72, 16, 3), 72, 16, 12), {12, 12}});
    // Cells that do not fit the picture only cost size.
    p.push_back({"wrong_cells", 50, 40, 3, panel_like(50, 40, 3), {7, 3}});
    p.push_back({"cells_larger_than_picture", 5, 5, 1, noise(25, 5), {100, 100}});
    p.push_back(
        {"led_dots_wrong_cells", 864, 192, 3, sim::panel_png_led_dots(panel_like(72, 16, 3), 72, 16, 12), {5, 11}});
    // Mirrored rows further back than deflate's 32 KB window must not be
    // referred to (rows of 6001 bytes, cells 20 rows high).
    p.push_back({"mirror_beyond_window", 2000, 40, 3, mirrored_cells(2000, 40, 3, 20), {1, 20}});
    // Rows longer than the window: no row above to copy from.
    p.push_back({"rows_longer_than_window", 40000, 3, 1, std::vector<uint8_t>(120000, 17), {1, 3}});
    return p;
}

TEST(PanelPngWrite, PicturesDecodeToTheirPixelsWithLibpngAndPassPngcheck) {
    const std::string dir = out_dir();
    const bool pngcheck = have_pngcheck();
    if (!pngcheck) std::printf("pngcheck not installed: files are checked with libpng only\n");
    for (const Picture& p : pictures()) {
        SCOPED_TRACE(p.name);
        const std::string path = dir + "/" + p.name + ".png";
        std::string error;
        ASSERT_TRUE(sim::panel_png_write(path, p.width, p.height, p.channels, p.pixels, &error, p.cells)) << error;
        int w = 0, h = 0, ch = 0;
        std::vector<uint8_t> back;
        ASSERT_TRUE(sim::panel_png_read(path, &w, &h, &ch, &back));
        EXPECT_EQ(w, p.width);
        EXPECT_EQ(h, p.height);
        EXPECT_EQ(ch, p.channels);
        EXPECT_TRUE(back == p.pixels) << "decoded pixels differ";
        if (pngcheck) {
            EXPECT_EQ(std::system(("pngcheck -q '" + path + "'").c_str()), 0) << path;
        }
    }
}

// Filter byte 0, then the row, for every row.
std::vector<uint8_t> scanlines(const Picture& p) {
    const size_t row = static_cast<size_t>(p.width) * p.channels;
    std::vector<uint8_t> s;
    for (int y = 0; y < p.height; y++) {
        s.push_back(0);
        s.insert(s.end(), p.pixels.begin() + y * row, p.pixels.begin() + (y + 1) * row);
    }
    return s;
}

std::vector<uint8_t> inflated(const uint8_t* stream, size_t size, size_t expected, int* result) {
    std::vector<uint8_t> out(expected + 16);
    uLongf got = out.size();
    *result = uncompress(out.data(), &got, stream, size);
    out.resize(got);
    return out;
}

std::vector<const uint8_t*> row_pointers(const Picture& p) {
    std::vector<const uint8_t*> rows;
    for (int y = 0; y < p.height; y++) rows.push_back(p.pixels.data() + static_cast<size_t>(y) * p.width * p.channels);
    return rows;
}

// One buffer for every picture, the stream behind a prefix that must stay:
// as the writer keeps it from one picture to the next.
TEST(PanelDeflate, StreamInflatesWithZlibToTheScanlines) {
    std::vector<uint8_t> buffer;
    const std::vector<uint8_t> prefix = {'k', 'e', 'e', 'p'};
    for (const Picture& p : pictures()) {
        SCOPED_TRACE(p.name);
        const std::vector<const uint8_t*> rows = row_pointers(p);
        const sim::PanelDeflatePicture picture{
            rows.data(), p.width, p.height, p.channels, p.cells.width, p.cells.height};
        if (buffer.size() < prefix.size()) buffer.resize(prefix.size());
        std::copy(prefix.begin(), prefix.end(), buffer.begin());
        const size_t end = sim::panel_deflate_scanlines(picture, &buffer, prefix.size());
        ASSERT_LE(end, buffer.size());
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), buffer.begin()));
        const std::vector<uint8_t> want = scanlines(p);
        int result = 0;
        const std::vector<uint8_t> got =
            inflated(buffer.data() + prefix.size(), end - prefix.size(), want.size(), &result);
        ASSERT_EQ(result, Z_OK);
        EXPECT_TRUE(got == want) << "inflated " << got.size() << " bytes, want " << want.size();
    }
}

TEST(PanelDeflate, SharedRowsAndEmptyPicturesGiveValidStreams) {
    // Rows given by the same pointer, some of them far apart.
    const std::vector<uint8_t> a = noise(300, 7), b(300, 0);
    const std::vector<const uint8_t*> rows = {a.data(), a.data(), b.data(), a.data(), b.data(), b.data(), a.data()};
    Picture p{"shared", 100, 7, 3, {}, {1, 4}};
    for (const uint8_t* r : rows) p.pixels.insert(p.pixels.end(), r, r + 300);
    std::vector<uint8_t> buffer;
    const size_t end = sim::panel_deflate_scanlines({rows.data(), 100, 7, 3, 1, 4}, &buffer, 0);
    int result = 0;
    EXPECT_TRUE(inflated(buffer.data(), end, 7 * 301, &result) == scanlines(p));
    EXPECT_EQ(result, Z_OK);

    struct Empty {
        int width, height, channels;
    };
    for (const Empty& e : {Empty{0, 5, 1}, Empty{5, 0, 3}, Empty{-1, -1, 1}}) {
        SCOPED_TRACE(testing::Message() << e.width << "x" << e.height);
        const size_t n = sim::panel_deflate_scanlines({nullptr, e.width, e.height, e.channels, 0, -2}, &buffer, 0);
        EXPECT_TRUE(inflated(buffer.data(), n, 0, &result).empty());
        EXPECT_EQ(result, Z_OK);
    }
}

// Enlarged panel pictures repeat nearly everything; the encoder must find
// those repeats (a lost candidate shows as a file many times larger).
TEST(PanelPngWrite, EnlargedPanelPicturesStaySmall) {
    const std::string dir = out_dir();
    const std::vector<std::string> repeating = {"all_black_grey", "enlarged_grey", "led_dots"};
    for (const Picture& p : pictures()) {
        if (std::find(repeating.begin(), repeating.end(), p.name) == repeating.end()) continue;
        SCOPED_TRACE(p.name);
        const std::string path = dir + "/" + p.name + ".png";
        ASSERT_TRUE(sim::panel_png_write(path, p.width, p.height, p.channels, p.pixels, nullptr, p.cells));
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fclose(f);
        EXPECT_LT(static_cast<size_t>(size), p.pixels.size() / 25) << size << " bytes";
    }
}

TEST(PanelPngWrite, ReportsPicturesAndFilesItCannotWrite) {
    const std::string dir = out_dir();
    const std::vector<uint8_t> grey(160 * 80, 3);
    struct Case {
        std::string path;
        int width, height, channels;
        const char* reason;
    };
    const Case cases[] = {
        {dir + "/no/such/dir/x.png", 160, 80, 1, "cannot create file"},
        {"/dev/full", 160, 80, 1, "write failed"}, // the disk is full
        {dir + "/mismatch.png", 10, 10, 1, "picture size does not match"},
        {dir + "/two_channels.png", 80, 80, 2, "picture size does not match"},
        {dir + "/no_rows.png", 12800, 0, 1, "picture size does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(sim::panel_png_write(c.path, c.width, c.height, c.channels, grey, &error));
        EXPECT_EQ(error, c.path + ": " + c.reason);
    }
}

// The enlarged pictures against their definition, pixel by pixel: a block
// of the source pixel, or a round dot of 80 % of the pitch on black.
TEST(PanelPngEnlarge, BlocksAndDotsMatchTheirDefinition) {
    const std::vector<uint8_t> grey = panel_like(17, 6, 1);
    for (int factor : {1, 2, 4, 9}) {
        SCOPED_TRACE(testing::Message() << "scale " << factor);
        const std::vector<uint8_t> big = sim::panel_png_scale(grey, 17, 6, 1, factor);
        ASSERT_EQ(big.size(), grey.size() * factor * factor);
        for (int y = 0; y < 6 * factor; y++)
            for (int x = 0; x < 17 * factor; x++)
                ASSERT_EQ(big[y * 17 * factor + x], grey[(y / factor) * 17 + x / factor]) << x << "," << y;
    }
    std::vector<uint8_t> rgb = panel_like(11, 5, 3);
    std::fill_n(rgb.begin() + 2 * 11 * 3, 11 * 3, 0); // an all-black row
    rgb[3 * (4 * 11 + 10) + 2] = 1;                   // a barely lit pixel still gets its dot
    const std::vector<uint8_t> scaled_rgb = sim::panel_png_scale(rgb, 11, 5, 3, 3);
    for (int y = 0; y < 15; y++)
        for (int x = 0; x < 33; x++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(scaled_rgb[(y * 33 + x) * 3 + c], rgb[((y / 3) * 11 + x / 3) * 3 + c]) << x << "," << y;
    for (int pitch : {1, 2, 5, 12, 13}) {
        SCOPED_TRACE(testing::Message() << "dots " << pitch);
        const std::vector<uint8_t> dots = sim::panel_png_led_dots(rgb, 11, 5, pitch);
        ASSERT_EQ(dots.size(), rgb.size() * pitch * pitch);
        const double r = pitch * 0.4;
        for (int y = 0; y < 5 * pitch; y++) {
            for (int x = 0; x < 11 * pitch; x++) {
                const double dx = x % pitch + 0.5 - pitch / 2.0, dy = y % pitch + 0.5 - pitch / 2.0;
                const bool lit = dx * dx + dy * dy <= r * r;
                for (int c = 0; c < 3; c++) {
                    const uint8_t want = lit ? rgb[((y / pitch) * 11 + x / pitch) * 3 + c] : 0;
                    ASSERT_EQ(dots[(static_cast<size_t>(y) * 11 * pitch + x) * 3 + c], want) << x << "," << y;
                }
            }
        }
    }
}

// A panel's picture pair: the 1:1 picture is what a person sees at the
// panel's brightness, the enlarged one has its levels stretched so that the
// brightest used level is full brightness (a dim panel stays readable there).
TEST(PanelPictureWriter, EnlargedPictureStretchesTheLevelsThePlainOneKeeps) {
    struct Case {
        const char* name;
        int width, height, channels;
        uint8_t brightest; // the picture's levels run from 0 to this
    };
    const Case cases[] = {
        {"back_at_automatic_brightness", 160, 80, 1, 7}, // level 7 of 255: almost black
        {"back_at_full_brightness", 160, 80, 1, 255},
        {"back_all_black", 160, 80, 1, 0},
        {"front_dim", 72, 16, 3, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> picture = panel_like(c.width, c.height, c.channels);
        for (uint8_t& v : picture) v = c.brightest == 0 ? 0 : static_cast<uint8_t>(v % (c.brightest + 1));
        picture[0] = c.brightest; // the brightest level is used
        sim::PanelPictureWriter w = sim::panel_picture_writer(out_dir(), c.name, c.width, c.height, c.channels);
        std::string error;
        ASSERT_TRUE(sim::panel_picture_offer(w, picture, 1, &error)) << error;
        ASSERT_TRUE(sim::panel_picture_wait(w, &error)) << error;
        ASSERT_EQ(w.written.size(), 2u);
        int width = 0, height = 0, channels = 0;
        std::vector<uint8_t> plain, large;
        ASSERT_TRUE(sim::panel_png_read(w.written[0], &width, &height, &channels, &plain));
        EXPECT_TRUE(plain == picture) << "the 1:1 picture changed";
        ASSERT_TRUE(sim::panel_png_read(w.written[1], &width, &height, &channels, &large));
        const int cell = c.channels == 1 ? 4 : 12;
        uint8_t large_brightest = 0;
        for (int y = 0; y < c.height; y++) {
            for (int x = 0; x < c.width; x++) {
                // The cell's centre: inside the block, or the middle of the dot.
                const size_t at = (size_t(y * cell + cell / 2) * width + size_t(x * cell + cell / 2)) * c.channels;
                for (int ch = 0; ch < c.channels; ch++) {
                    const uint8_t v = picture[(size_t(y) * c.width + x) * c.channels + ch];
                    const uint8_t want = c.brightest == 0 ? 0 : static_cast<uint8_t>(v * 255 / c.brightest);
                    ASSERT_EQ(large[at + ch], want) << x << "," << y;
                    large_brightest = std::max(large_brightest, large[at + ch]);
                }
            }
        }
        EXPECT_EQ(large_brightest, c.brightest == 0 ? 0 : 255);
    }
}

} // namespace
