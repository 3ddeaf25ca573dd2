// The committed font tables are what tools/fontgen/fontgen.py makes from
// Debian's misc-fixed fonts (xfonts-base): a changed generator or a hand
// edit shows up here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "tests/test_out.h"

namespace {

// Runs the font generator into an output folder of the test run, then compares byte for byte the
// files found there with the files of the same names in the source tree. It skips where the fonts
// or python3 are not installed, but fails where the source folder variable is not set.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(PixelFontGenerator, RegeneratesTheCommittedTables) {
    const char* misc = "/usr/share/fonts/X11/misc";
    if (!std::filesystem::exists(std::string(misc) + "/5x7.pcf.gz")) GTEST_SKIP() << "xfonts-base is not installed";
    if (std::system("python3 --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    const char* src = getenv("BRAMBLE_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::filesystem::path out = bramble_test_out() / "lvgl" / "fontgen";
    std::filesystem::create_directories(out);
    std::string cmd = std::string("python3 ") + src + "/tools/fontgen/fontgen.py --fonts " + misc + " --out " +
                      out.string() + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    int compared = 0;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
        std::filesystem::path committed = std::filesystem::path(src) / "lib/lvgl_addons/fonts" / e.path().filename();
        ASSERT_TRUE(std::filesystem::exists(committed)) << committed;
        EXPECT_EQ(slurp(e.path()), slurp(committed)) << e.path().filename() << " differs from the generator's output";
        compared++;
    }
    // The loop walks the generator's output, not the committed folder, so a generator that wrote
    // nothing would compare nothing and still pass without this count.
    EXPECT_EQ(compared, 5);
}

} // namespace
