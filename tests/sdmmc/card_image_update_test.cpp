// bramble-sim booted from a card disk image made with the Debian tools
// (sfdisk, mkfs.fat, mcopy): the update runs through the FAT back end, the
// SD/MMC driver and the card model, and the image afterwards is checked
// with fsck.fat and read back with mtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBkpStart = kToolTestBkpStart, kBkpSectors = kToolTestBkpSectors;
constexpr uint64_t kExtStart = kToolTestExtStart, kExtSectors = kToolTestExtSectors;

ToolTestRun sh(const std::string& command) { return tool_test_sbin_run(command); }

std::string ext_volume(const fs::path& image) { return tool_test_card_ext_volume(image); }

constexpr auto pattern = tool_test_pattern;

bool have_tools() { return tool_test_has_card_tools(); }

// A card as a person makes one: an MBR with both partitions, each a FAT16
// volume.
void make_card(const fs::path& image) {
    const ToolTestRun r = tool_test_make_card_image(image);
    ASSERT_EQ(r.status, 0) << r.out;
}

// fsck.fat's verdict on one partition, copied out of the image.
ToolTestRun check_partition(const fs::path& image, uint64_t start, uint64_t sectors, const fs::path& copy) {
    const ToolTestRun r =
        sh("dd if='" + image.string() + "' of='" + copy.string() + "' bs=512 skip=" + std::to_string(start) +
            " count=" + std::to_string(sectors) + " status=none");
    if (r.status != 0) return r;
    return sh("fsck.fat -n '" + copy.string() + "'");
}

// A set makes the checks independent of the order in which mdir walks the directories; blank lines
// are dropped.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.insert(line);
    }
    return lines;
}

TEST(CardImageUpdate, EndsInResetAndLeavesACleanVolumeWithTheNewResources) {
    if (!have_tools()) GTEST_SKIP();
    const fs::path dir = tool_test_dir("sdmmc");
    const fs::path image = dir / "card.img";
    make_card(image);
    if (HasFatalFailure()) return;

    tool_test_write(dir / "in/fw.bin", pattern(20000, 1));
    tool_test_write(dir / "in/radio.rps", pattern(3000, 2));
    tool_test_write(dir / "in/m4.rps", pattern(2000, 3));
    tool_test_write(dir / "in/stage.bin", pattern(1000, 4));
    tool_test_write(dir / "in/res/apps_assets/updater/images/install_back_12x12.bin", pattern(588, 5));
    tool_test_write(dir / "in/res/Long Folder Name/a file with a long name.txt", "long names survive\n");
    tool_test_write(dir / "in/res/readme.txt", "resources\n");
    const std::string pack = tool_test_program("bramble-pack");
    ToolTestRun r =
        sh(pack + " create --out '" + (dir / "pkg").string() + "' --target " + std::to_string(BRAMBLE_HW_TARGET) +
            " --name test --timestamp 1 --firmware '" + (dir / "in/fw.bin").string() + "@0x08000000' --radio '" +
            (dir / "in/radio.rps").string() + "' --m4 '" + (dir / "in/m4.rps").string() + "' --resources '" +
            (dir / "in/res").string() + "' --stage '" + (dir / "in/stage.bin").string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    // Installed into a folder first, then copied onto the image's "/ext".
    r = sh(pack + " install --package '" + (dir / "pkg").string() + "' --card '" + (dir / "folder").string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("cd '" + (dir / "folder/ext").string() + "' && mcopy -s " + ext_volume(image) + " .sys_update.txt " +
           ".update_session.json pkg ::");
    ASSERT_EQ(r.status, 0) << r.out;

    r = sh(tool_test_program("bramble-sim") + " --quiet --time-limit 120 --card '" + image.string() + "' --out '" +
           (dir / "out").string() + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string result = tool_test_read_text(dir / "out/result.json");
    EXPECT_NE(result.find("\"outcome\":\t\"reset\""), std::string::npos) << result;
    // The driver keeps the card within default speed: the card model has no
    // warning, neither in the results nor on standard error.
    EXPECT_NE(result.find("\"model_warnings\":\t[]"), std::string::npos) << result;
    EXPECT_EQ(r.out.find("card clock"), std::string::npos) << r.out;
    EXPECT_EQ(tool_test_read_text(dir / "out/log.txt").find("card clock"), std::string::npos);
    // The new firmware is in the flash.
    EXPECT_EQ(tool_test_read_text(dir / "out/flash.bin").substr(0, 20000), pattern(20000, 1));

    for (const auto& [name, start, sectors] :
        {std::tuple{"bkp", kBkpStart, kBkpSectors}, std::tuple{"ext", kExtStart, kExtSectors}}) {
        const ToolTestRun fsck = check_partition(image, start, sectors, dir / (std::string(name) + ".img"));
        EXPECT_EQ(fsck.status, 0) << name << ":\n" << fsck.out;
    }
    r = sh("mdir -/ -b " + ext_volume(image) + " ::");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::set<std::string> tree = lines_of(r.out);
    for (const char* path : {"::/Manifest", "::/readme.txt", "::/apps_assets/", "::/apps_assets/updater/images/",
             "::/apps_assets/updater/images/install_back_12x12.bin", "::/Long Folder Name/",
             "::/Long Folder Name/a file with a long name.txt", "::/pkg/update.json"}) {
        EXPECT_EQ(tree.count(path), 1u) << path << " in\n" << r.out;
    }
    // A successful run deletes the session file.
    EXPECT_EQ(tree.count("::/.update_session.json"), 0u) << r.out;
    r = sh("mtype " + ext_volume(image) + " '::/Long Folder Name/a file with a long name.txt'");
    EXPECT_EQ(r.out, "long names survive\n");
    r = sh("mtype " + ext_volume(image) + " ::/apps_assets/updater/images/install_back_12x12.bin");
    EXPECT_EQ(r.out, pattern(588, 5));
}

// 100 KiB is only 200 sectors of zeros. The image needs no partition or file system, so this test
// runs without the card tools.
TEST(CardImageUpdate, AnImageTooSmallForACardIsRefusedBeforeBoot) {
    const fs::path dir = tool_test_dir("sdmmc");
    tool_test_write(dir / "tiny.img", std::string(100 * 1024, '\0'));
    const ToolTestRun r = sh(tool_test_program("bramble-sim") + " --quiet --card '" + (dir / "tiny.img").string() +
                             "' --out '" + (dir / "out").string() + "'");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("tiny.img"), std::string::npos) << r.out;
    // The absent log backs up the exit status: the run was turned away before it produced one.
    EXPECT_FALSE(fs::exists(dir / "out/log.txt"));
}

} // namespace
