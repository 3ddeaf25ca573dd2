// Card content that used to crash the device on every boot: an installed
// resource manifest with a line of 400,000 characters, a spinner animation
// of the package with a 1000 x 700 frame, update scene pictures of
// 3000 x 1000 pixels. Each case boots bramble-sim twice on the same card and
// flash, as a device is booted again after its run: the first boot ends in a
// reset or a coded failure within a bounded virtual time, with the heap's
// lowest free figure above 1 MB; the second boot applies nothing again.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr long kHeapFloor = 1L << 20;
constexpr long kVirtualMsLimit = 60000; // a run without the SiWx917 takes about 1 s

constexpr auto pattern = tool_test_pattern;

// An ".anim" file with a valid header: `frames` frames of w x h x bpp bytes.
std::string anim_file(uint32_t bpp, uint32_t w, uint32_t h, uint32_t frames) {
    const uint32_t header[7] = {105, 0, 10, bpp, w, h, frames}; // little-endian, as the host
    std::string out(reinterpret_cast<const char*>(header), sizeof(header));
    out.append(size_t(bpp) * w * h * frames, '\x40');
    return out;
}

// A valid binary image file of grey levels (L8, one byte a pixel).
std::string l8_image(uint16_t w, uint16_t h) {
    const uint8_t header[12] = {
        0x19, 0x06, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), uint8_t(w), uint8_t(w >> 8), 0, 0};
    std::string out(reinterpret_cast<const char*>(header), sizeof(header));
    out.append(size_t(w) * h, '\x80');
    return out;
}

// Every file under a folder with its contents.
constexpr auto tree_of = tool_test_tree;

struct Result {
    std::string outcome;
    std::string status;
    long virtual_ms = -1;
    long min_free = -1;
    bool failure_screen = false;
    std::string log;
};

class CardContentRun : public testing::Test {
protected:
    fs::path dir = tool_test_dir("update");
    fs::path card = dir / "card";
    fs::path flash = dir / "flash.img";
    std::string firmware = pattern(20000, 1);

    void SetUp() override {
        tool_test_write(dir / "in/fw.bin", firmware);
        tool_test_write(dir / "in/stage.bin", pattern(1000, 4));
        tool_test_write(dir / "in/res/readme.txt", "resources\n");
    }

    void create_and_install() {
        const ToolTestRun c =
            tool_test_run(tool_test_program("bramble-pack") + " create --out " + (dir / "pkg").string() + " --target " +
                          std::to_string(BRAMBLE_HW_TARGET) + " --name test --timestamp 1 --firmware " +
                          (dir / "in/fw.bin").string() + "@0x08000000 --resources " + (dir / "in/res").string() +
                          " --stage " + (dir / "in/stage.bin").string() + " 2>&1");
        ASSERT_EQ(c.status, 0) << c.out;
        const ToolTestRun i = tool_test_run(tool_test_program("bramble-pack") + " install --package " +
                                            (dir / "pkg").string() + " --card " + card.string() + " 2>&1");
        ASSERT_EQ(i.status, 0) << i.out;
    }

    Result boot(const std::string& name) {
        const fs::path out = dir / name;
        const ToolTestRun r =
            tool_test_run(tool_test_program("bramble-sim") + " --quiet --time-limit 120 --card " + card.string() +
                          " --flash " + flash.string() + " --out " + out.string() + " 2>&1");
        Result result;
        result.log = tool_test_read_text(out / "log.txt");
        cJSON* json = cJSON_Parse(tool_test_read_text(out / "result.json").c_str());
        if (json == nullptr) {
            ADD_FAILURE() << "no result.json: " << r.out;
            return result;
        }
        auto text = [&](const char* key) {
            const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
            return std::string(cJSON_IsString(item) ? item->valuestring : "");
        };
        result.outcome = text("outcome");
        result.status = text("status");
        result.virtual_ms = long(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(json, "virtual_ms")));
        result.min_free = long(cJSON_GetNumberValue(
            cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "heap"), "min_free")));
        result.failure_screen = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json, "failure_screen"));
        cJSON_Delete(json);
        return result;
    }
};

struct ContentCase {
    const char* name;
    // Puts the content in place: into the package's inputs before it is
    // made, or onto the card after it is installed.
    std::function<void(const fs::path& inputs)> before_pack;
    std::function<void(const fs::path& ext)> after_install;
    const char* log_line; // the device saying what it refused
    const char* status;   // "Restarting..." for a reset, else the failure screen's text
    const char* removed;  // a file of the old tree that the first boot must remove, or null
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

const std::string kImages = "apps_assets/updater/images/";
const std::string kAnimations = "apps_assets/updater/animations/";

void nothing(const fs::path&) {}

const ContentCase kCases[] = {
    // The cleanup walks the old manifest three times; the long line is
    // skipped each time and the entries after it are still removed.
    {"InstalledManifestWithAFileLineOf400000Characters", nothing,
        [](const fs::path& ext) {
            tool_test_write(ext / "old.txt", "old\n");
            tool_test_write(ext / "Manifest", "V:1\nF:00112233445566778899aabbccddeeff:1:" + std::string(400000, 'x') +
                                                  "\nF:00112233445566778899aabbccddeeff:4:old.txt\n");
        },
        // "F:", 32 hex digits, ":1:", 400000 characters.
        "Skipping a line of 400037 bytes: longer than 306", "Restarting...", "ext/old.txt"},
    // Installed by the package's own archive; shown at "Restarting...".
    {"PackageSpinnerWithA1000x700x3Frame",
        [](const fs::path& in) {
            tool_test_write(in / "res" / kAnimations / "spinner_back_16x16.anim", anim_file(3, 1000, 700, 1));
        },
        [](const fs::path&) {}, "Frame 1000x700 is larger than the 160x80 panel", "Restarting...", nullptr},
    // On the card from an earlier update; shown as the device starts.
    {"InstalledInstallPictureOf3000x1000", nothing,
        [](const fs::path& ext) { tool_test_write(ext / kImages / "install_back_12x12.bin", l8_image(3000, 1000)); },
        "3000x1000 (stride 3000) is larger than the 160x80 panel", "Restarting...", nullptr},
    // Shown when the update fails: here the DFU file is missing.
    {"InstalledFailurePictureOf3000x1000", nothing,
        [](const fs::path& ext) {
            tool_test_write(ext / kImages / "fail_back_12x12.bin", l8_image(3000, 1000));
            fs::remove(ext / "pkg/firmware.dfu");
        },
        "3000x1000 (stride 3000) is larger than the 160x80 panel", "No DFU file\n#[1-60]", nullptr},
};

class CardContentRuns : public CardContentRun, public testing::WithParamInterface<ContentCase> {};

TEST_P(CardContentRuns, EndInAResetOrACodedFailureAndTheNextBootAppliesNothingAgain) {
    const ContentCase& c = GetParam();
    c.before_pack(dir / "in");
    create_and_install();
    c.after_install(card / "ext");
    const bool fails = std::string(c.status) != "Restarting...";
    const std::map<std::string, std::string> card_before = tree_of(card);

    const Result first = boot("boot1");
    EXPECT_EQ(first.outcome, fails ? "failed" : "reset") << first.log;
    EXPECT_EQ(first.status, c.status);
    EXPECT_LT(first.virtual_ms, kVirtualMsLimit);
    EXPECT_GT(first.min_free, kHeapFloor);
    EXPECT_NE(first.log.find(c.log_line), std::string::npos) << first.log;
    const std::string flash_after_first = tool_test_read_text(flash);
    if (fails) {
        // The failure came before anything was changed: card and package
        // are as they were (the display services' settings files, made at
        // their first start, are not the update's).
        EXPECT_TRUE(first.failure_screen);
        auto after = tree_of(card);
        std::erase_if(after,
            [&](const auto& e) { return e.first.starts_with("ext/apps_data/") && !card_before.contains(e.first); });
        EXPECT_TRUE(after == card_before) << "the card changed";
        EXPECT_EQ(flash_after_first, std::string(4u << 20, '\xff'));
    } else {
        EXPECT_FALSE(fs::exists(card / "ext/.update_session.json"));
        EXPECT_EQ(flash_after_first.substr(0, firmware.size()), firmware);
        EXPECT_EQ(tool_test_read_text(card / "ext/readme.txt"), "resources\n");
        if (c.removed) {
            EXPECT_FALSE(fs::exists(card / c.removed)) << c.removed;
        }
    }

    // The same card and flash again.
    const std::map<std::string, std::string> card_between = tree_of(card);
    const Result second = boot("boot2");
    EXPECT_LT(second.virtual_ms, kVirtualMsLimit);
    EXPECT_GT(second.min_free, kHeapFloor);
    if (fails) {
        // The session stays for another attempt, which fails the same way
        // before touching anything.
        EXPECT_EQ(second.outcome, "failed") << second.log;
        EXPECT_EQ(second.status, c.status);
    } else {
        EXPECT_EQ(second.outcome, "reset") << second.log;
        EXPECT_NE(second.log.find("No update session: nothing to install"), std::string::npos) << second.log;
        EXPECT_EQ(second.log.find("Stage 2,"), std::string::npos) << "the firmware stage ran again";
        EXPECT_EQ(second.log.find("Stage 11,"), std::string::npos) << "the resources were extracted again";
    }
    EXPECT_TRUE(tool_test_read_text(flash) == flash_after_first) << "the second boot wrote the flash";
    auto after = tree_of(card);
    std::erase_if(
        after, [&](const auto& e) { return e.first.starts_with("ext/apps_data/") && !card_between.contains(e.first); });
    EXPECT_TRUE(after == card_between) << "the second boot changed the card";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardContentRuns, testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

} // namespace
