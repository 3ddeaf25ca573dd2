// The bramble-pack program: exit status, one-line errors naming the file,
// and a check that leaves the card as it was.
#include <gtest/gtest.h>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

// Gives one line of MD5 and relative path per file. The sort is needed because find returns files
// in no fixed order; with it, two listings are equal when the same files hold the same bytes.
// Empty folders and file times do not show up.
std::string tree_listing(const fs::path& root) {
    return tool_test_run("cd " + root.string() + " && find . -type f -exec md5sum {} + | sort").out;
}

// The cases run in order in one folder and are not independent: the check cases at the end read
// the package p that the one successful create case leaves there. Status 2 stands for bad
// arguments, unreadable input or a package create will not make, status 1 for a check that finds a
// problem.
TEST(PackCommand, ExitStatusAndErrorLines) {
    const fs::path dir = tool_test_dir("pack");
    tool_test_write(dir / "fw.bin", std::string(100, 'f'));
    tool_test_write(dir / "stage.bin", "stage");
    const std::string pack = tool_test_program("bramble-pack") + " ";
    const std::string fw = (dir / "fw.bin").string();
    const std::string target = std::to_string(BRAMBLE_HW_TARGET);
    // One above the target this build is for, so a check for it must fail whatever
    // BRAMBLE_HW_TARGET is.
    const std::string other_target = std::to_string(BRAMBLE_HW_TARGET + 1);
    struct Case {
        std::string args;
        int status;
        std::string first_line; // part of the first line of its output
    } cases[] = {
        {"", 2, "no command"},
        {"frobnicate", 2, "unknown command frobnicate"},
        {"create --out " + (dir / "p").string() + " --name x", 2, "needs --out, --target and --name"},
        {"create --out " + (dir / "p").string() + " --target 300 --name x", 2, "--target: not a hardware target"},
        {"create --out " + (dir / "p").string() + " --target 1 --name x --firmware " + fw, 2, "expected FILE@ADDRESS"},
        {"create --out " + (dir / "p").string() + " --target 1 --name x --stage " + (dir / "missing.bin").string(), 2,
            (dir / "missing.bin").string() + ": cannot read the file"},
        {"install --package " + (dir / "nopkg").string() + " --card " + (dir / "card").string(), 2,
            (dir / "nopkg/update.json").string() + ": no package manifest"},
        {"install --package x --card y --only firmware,flux", 2, "unknown component \"flux\""},
        {"check " + (dir / "nopkg").string(), 2, (dir / "nopkg").string() + ": no such package folder"},
        // A package this updater's device refuses is not made.
        {"create --out " + (dir / "p").string() + " --target 1 --name x --stage " + (dir / "stage.bin").string(), 2,
            "the device would refuse this package: [Updater] Target mismatch: manifest for '1', device is '" + target +
                "'"},
        {"create --out " + (dir / "p").string() + " --target " + target + " --name x --stage " +
                (dir / "stage.bin").string() + " --firmware " + fw + "@0x08000000",
            0, (dir / "p").string()},
        {"check " + (dir / "p").string(), 0, "the device accepts this package"},
        {"check --target " + target + " " + (dir / "p").string(), 0, "the device accepts this package"},
        // This updater runs only on devices of its own target.
        {"check --target " + other_target + " " + (dir / "p").string(), 1,
            "problem: [UpdExecWorker] Wrong hardware: the device is target " + other_target + ", this updater is for " +
                target},
    };
    for (const Case& c : cases) {
        // Errors may go to standard error, which popen does not capture, so both streams are
        // merged before the first line is examined.
        const ToolTestRun run = tool_test_run(pack + c.args + " 2>&1");
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.out;
        // Only the first line is searched, so a message that appears further down fails the case.
        // Output without a line break is searched whole, since find then returns npos.
        EXPECT_NE(run.out.substr(0, run.out.find('\n')).find(c.first_line), std::string::npos) << c.args << "\n"
                                                                                               << run.out;
    }
}

TEST(PackCommand, CheckOfAnInstalledPackageLeavesTheCardUnchanged) {
    const fs::path dir = tool_test_dir("pack");
    tool_test_write(dir / "stage.bin", "stage");
    tool_test_write(dir / "res/a/b.txt", "b");
    const std::string pack = tool_test_program("bramble-pack") + " ";
    ASSERT_EQ(tool_test_run(pack + "create --out " + (dir / "pkg").string() + " --target " +
                            std::to_string(BRAMBLE_HW_TARGET) + " --name x --stage " + (dir / "stage.bin").string() +
                            " --resources " + (dir / "res").string())
                  .status,
        0);
    ASSERT_EQ(tool_test_run(pack + "install --package " + (dir / "pkg").string() + " --card " + (dir / "card").string())
                  .status,
        0);
    // Taken after install and before check, so the comparison at the end covers the pointer and
    // session files as well as the package copy.
    const std::string before = tree_listing(dir / "card");
    // The package is checked where it lies on the card, the place where a check that wrote its own
    // working files beside it would show.
    const ToolTestRun run = tool_test_run(pack + "check " + (dir / "card/ext/pkg").string());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(tree_listing(dir / "card"), before);
}

// install asks the device first: a package it refuses stays off the card
// unless --force is given.
TEST(PackCommand, InstallRefusesWhatTheDeviceRefusesUnlessForced) {
    const fs::path dir = tool_test_dir("pack");
    tool_test_write(dir / "stage.bin", "stage");
    tool_test_write(dir / "fw.bin", std::string(100, 'f'));
    const std::string pack = tool_test_program("bramble-pack") + " ";
    ASSERT_EQ(tool_test_run(pack + "create --out " + (dir / "pkg").string() + " --target " +
                            std::to_string(BRAMBLE_HW_TARGET) + " --name x --stage " + (dir / "stage.bin").string() +
                            " --firmware " + (dir / "fw.bin").string() + "@0x08000000")
                  .status,
        0);
    tool_test_write(dir / "stage.bin", "stage");
    // The manifest still carries the CRC of the old text "stage", so changing the file alone is
    // enough to make the device refuse it.
    tool_test_write(dir / "pkg/stage.bin", "a stage that does not match its CRC");
    const std::string install =
        pack + "install --package " + (dir / "pkg").string() + " --card " + (dir / "card").string();
    ToolTestRun run = tool_test_run(install + " 2>&1");
    // A refusal by the device gives status 1, as in the check command, not the 2 used for bad
    // arguments.
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("problem: [Updater] Stage /ext/pkg/stage.bin CRC mismatch"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("not installed (--force installs it)"), std::string::npos) << run.out;
    // Without this pointer file nothing on the card names the package's manifest.
    EXPECT_FALSE(fs::exists(dir / "card/ext/.sys_update.txt"));
    // A component switched off is not the device's concern.
    tool_test_write(dir / "pkg/stage.bin", "stage");
    // The stage is back to the bytes its CRC was taken over, so the broken DFU file is now the
    // only fault and decides the three runs that follow.
    tool_test_write(dir / "pkg/firmware.dfu", "not a DfuSe file");
    // The firmware is switched off here, so its broken file does not count and the install goes
    // through.
    run = tool_test_run(install + " --only resources 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    // The same package with its firmware switched on again is refused, which shows that the
    // success above came from --only.
    run = tool_test_run(install + " 2>&1");
    EXPECT_EQ(run.status, 1) << run.out;
    run = tool_test_run(install + " --force 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    // Under --force the device's complaint is still printed, but as a warning instead of a
    // problem, and the status is 0.
    EXPECT_NE(run.out.find("warning: [DfuFile] DFU file CRC mismatch"), std::string::npos) << run.out;
    // The forced install copies the damaged file byte for byte; it neither leaves it out nor mends
    // it.
    EXPECT_EQ(tool_test_read_text(dir / "card/ext/pkg/firmware.dfu"), "not a DfuSe file");
}

} // namespace
