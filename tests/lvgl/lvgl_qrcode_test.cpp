// QR codes drawn by the library, read back by an independent decoder
// (zbarimg from Debian's zbar-tools) from the rendered frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/lvgl/support/lvgl_test_frame.h"
#include "tests/test_out.h"

using namespace lvgl_test;

namespace {

// Runs a shell command and returns its standard output. The exit status is dropped and a failed
// start gives an empty string, so callers can judge only by the text.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The name also goes into the PNG file name and the shell command, so keep it to plain letters and
// digits.
struct QrCase {
    const char* name;
    std::string text;
};

void PrintTo(const QrCase& c, std::ostream* os) { *os << c.name; }

class QrCodes : public ::testing::TestWithParam<QrCase> {
protected:
    Library lib;
    TestDisplay display{200, 200, LV_COLOR_FORMAT_L8};
};

// Appends whole copies until there are at least n bytes, then cuts to exactly n: the 27 byte
// phrase is added four times, giving 108, and cut to 100. An empty s would loop forever.
std::string repeat(const std::string& s, size_t n) {
    std::string r;
    while (r.size() < n) r += s;
    return r.substr(0, n);
}

// The last length, 213, is the counterpart of the 214 bytes that the limit test expects to be
// refused.
const QrCase kCases[] = {
    {"OneLetterInVersion1", "A"},
    {"LinkInVersion3", "https://bramble.invalid/update?id=42"},
    {"HundredBytesInVersion6", repeat("Bramble display 0123456789 ", 100)},
    {"LongestFitInVersion10", repeat("The quick brown fox jumps over the lazy dog. ", 213)},
};

TEST_P(QrCodes, DecodeToTheirText) {
    // The shell prints a path only when the program is found, so empty output skips the test
    // instead of failing it.
    if (run("command -v zbarimg").empty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    lv_obj_t* scr = display.screen();
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, LV_PART_MAIN); // the quiet zone
    lv_obj_set_style_bg_color(scr, lv_color_white(), LV_PART_MAIN);
    lv_obj_t* qr = lv_qrcode_create(scr);
    // A version 10 code has 17 + 4 x 10 = 57 modules a side, and 57 x 3 = 171.
    lv_qrcode_set_size(qr, 171); // 3 pixels a module up to version 10
    lv_obj_center(qr);
    const std::string& text = GetParam().text;
    ASSERT_EQ(lv_qrcode_update(qr, text.data(), uint32_t(text.size())), LV_RESULT_OK);
    Frame f = display.render();
    std::string dir = bramble_test_out().string();
    std::string png = dir + "/lvgl/qrcode_" + GetParam().name + ".png";
    std::filesystem::create_directories(dir + "/lvgl");
    ASSERT_TRUE(write_png(f, png));
    // With --raw the output has no symbology prefix. Trailing line ends are stripped before
    // comparing, so a case text must not end in one.
    std::string decoded = run("zbarimg --raw -q '" + png + "'");
    while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
    EXPECT_EQ(decoded, text) << png;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QrCodes, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

TEST(QrCodeLimits, RefusesWhatDoesNotFitAndLeavesTheSquareLight) {
    Library lib;
    TestDisplay display{40, 40, LV_COLOR_FORMAT_L8};
    lv_obj_t* qr = lv_qrcode_create(display.screen());
    lv_qrcode_set_size(qr, 40);
    // Lower-case letters are outside the QR alphanumeric set, so each costs a full byte.
    std::string too_long(214, 'x');
    EXPECT_EQ(lv_qrcode_update(qr, too_long.data(), uint32_t(too_long.size())), LV_RESULT_INVALID);
    // 21 modules do not fit 20 pixels.
    lv_qrcode_set_size(qr, 20);
    EXPECT_EQ(lv_qrcode_update(qr, "A", 1), LV_RESULT_INVALID);
    Frame f = display.render();
    // Covers just the reduced 20 x 20 square at the screen origin; one dark module left by a
    // refused update would fail here.
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 20; x++) ASSERT_EQ(f.pixel(x, y), 0xFFFFFFu);
}

} // namespace
