// bramble-pack install onto a card image made with the Debian tools
// (sfdisk, mkfs.fat): the device's own FAT code writes the package, mtools
// and fsck.fat read the image back, and bramble-sim updates from it.
#include <gtest/gtest.h>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

// The runner redirects standard error into out, so the failure messages below can print what a
// tool complained about.
ToolTestRun sh(const std::string& command) { return tool_test_sbin_run(command); }

std::string ext_volume(const fs::path& image) { return tool_test_card_ext_volume(image); }

TEST(PackInstallImage, DeviceWritesThePackageOntoTheImageAndUpdatesFromIt) {
    if (!tool_test_has_card_tools()) GTEST_SKIP();
    const fs::path dir = tool_test_dir("pack");
    const fs::path image = dir / "card.img";
    const ToolTestRun made = tool_test_make_card_image(image);
    ASSERT_EQ(made.status, 0) << made.out;
    tool_test_write(dir / "in/fw.bin", std::string(20000, 'f'));
    tool_test_write(dir / "in/stage.bin", "stage");
    // Spaces and names past 8.3 force long-name directory entries on the FAT volume. The text is
    // read back after the update at the end.
    tool_test_write(dir / "in/res/Long Folder Name/a file with a long name.txt", "long names survive\n");
    tool_test_write(dir / "in/res/readme.txt", "resources\n");
    const std::string pack = tool_test_program("bramble-pack");
    ToolTestRun r =
        sh(pack + " create --out '" + (dir / "pkg").string() + "' --target " + std::to_string(BRAMBLE_HW_TARGET) +
            " --name test --timestamp 1 --firmware '" + (dir / "in/fw.bin").string() + "@0x08000000' --stage '" +
            (dir / "in/stage.bin").string() + "' --resources '" + (dir / "in/res").string() + "' --compress gzip");
    ASSERT_EQ(r.status, 0) << r.out;
    // Added after create, so the package's manifest does not name it. It gives the second install
    // an old file to remove.
    tool_test_write(dir / "pkg/stale.txt", "dropped from the package later");
    r = sh(pack + " install --package '" + (dir / "pkg").string() + "' --card '" + image.string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    // Installed again without one file: the old copy goes.
    fs::remove(dir / "pkg/stale.txt");
    // The 917 firmware is not among the components named here, so its flag in the session file
    // must read false below, while the one for resources reads true.
    r = sh(pack + " install --only firmware,resources --package '" + (dir / "pkg").string() + "' --card '" +
           image.string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;

    // What mtools reads back.
    r = sh("mtype " + ext_volume(image) + " ::/.sys_update.txt");
    // The pointer holds the path as the device sees it, with this partition under /ext; mtools
    // reaches the same file as ::/pkg/update.json.
    EXPECT_EQ(r.out, "/ext/pkg/update.json");
    r = sh("mtype " + ext_volume(image) + " ::/.update_session.json");
    EXPECT_NE(r.out.find("\"do_update_917_firmware\":\tfalse"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"do_update_resources\":\ttrue"), std::string::npos) << r.out;
    fs::create_directories(dir / "back");
    r = sh("mcopy -s " + ext_volume(image) + " ::/pkg '" + (dir / "back").string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    // diff -r also reports files present on one side only, so status 0 shows equal contents and
    // that stale.txt is gone from the card.
    r = sh("diff -r '" + (dir / "pkg").string() + "' '" + (dir / "back/pkg").string() + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    // dd cuts the ext partition out so that fsck.fat gets a volume starting at byte 0; skip and
    // count are sectors because bs is 512. With -n fsck.fat only reports and repairs nothing.
    r = sh("dd if='" + image.string() + "' of='" + (dir / "ext.img").string() +
           "' bs=512 skip=" + std::to_string(kToolTestExtStart) + " count=" + std::to_string(kToolTestExtSectors) +
           " status=none && fsck.fat -n '" + (dir / "ext.img").string() + "'");
    EXPECT_EQ(r.status, 0) << r.out;

    // The device updates from the image.
    r = sh(tool_test_program("bramble-sim") + " --quiet --time-limit 120 --card '" + image.string() + "' --out '" +
           (dir / "out").string() + "'");
    EXPECT_EQ(r.status, 0) << r.out << tool_test_read_text(dir / "out/log.txt");
    // Resources unpack at the root of the volume, not under pkg, so this reads a file the update
    // itself wrote.
    r = sh("mtype " + ext_volume(image) + " '::/Long Folder Name/a file with a long name.txt'");
    EXPECT_EQ(r.out, "long names survive\n");
}

} // namespace
