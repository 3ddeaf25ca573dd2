// The demo run's outputs, byte for byte, on a bramble-sim with a fixed
// version record: the log (without the version block), result.json, the panel pictures, the flash, the
// card and the SiWx917's stored images are compared by their SHA-256 digests
// (coreutils' sha256sum) against demo_outputs.sha256 beside this file. Work
// on the virtual device's speed must leave every one of them as it was; a
// change of the firmware's behaviour shows here as the files it changed.
//
// When a change of behaviour is intended, the failure names the file with
// the new digests; copy it over demo_outputs.sha256 with the change.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

// The version block's lines, each a tab, a field name and a colon.
constexpr const char* kVersionLines = "/^\\t(Firmware version|Build date|Git Commit|Git Branch):/d";

// Every output of the run, the bramble-demo's own inputs and report left out.
constexpr const char* kOutputFiles =
    "find . -type f ! -path './inputs/*' ! -path './package/*' ! -name report.html ! -name log.txt -print0"
    " | LC_ALL=C sort -z | xargs -0 sha256sum";
constexpr const char* kOutputFolders =
    "find . -type d ! -path './inputs*' ! -path './package*' | LC_ALL=C sort | sha256sum | sed 's/ -$/ (the folders)/'";

TEST(DemoOutputs, AreTheSameBytesAsTheStoredDigestsSay) {
    // bramble-demo runs the bramble-sim beside it: here the one with the
    // fixed version record.
    const fs::path root = tool_test_dir("system");
    fs::create_directories(root / "bin");
    fs::copy_file(tool_test_program("bramble-demo"), root / "bin/bramble-demo");
    fs::copy_file(FIXED_VERSION_SIM, root / "bin/bramble-sim");
    const ToolTestRun demo =
        tool_test_run("'" + (root / "bin/bramble-demo").string() + "' --root '" + root.string() + "' 2>&1");
    ASSERT_EQ(demo.status, 0) << demo.out;
    const fs::path out = root / "out/demo";
    ASSERT_TRUE(fs::is_regular_file(out / "log.txt"));
    ASSERT_TRUE(fs::is_directory(out / "siwx917")) << "the SiWx917's images are part of the comparison";

    // The log as a stream of its own, so that its digest does not depend on
    // the build; the version block must be there to be left out.
    const ToolTestRun version = tool_test_run("grep -c -P '^\\tGit Commit:' '" + (out / "log.txt").string() + "'");
    ASSERT_EQ(version.out, "1\n") << "the log has no version block to leave out";
    const ToolTestRun log = tool_test_run("cd '" + out.string() + "' && sed -E '" + kVersionLines +
                                          "' log.txt | sha256sum | sed 's/ -$/ log.txt (without the version block)/'");
    ASSERT_EQ(log.status, 0) << log.out;
    const ToolTestRun files = tool_test_run("cd '" + out.string() + "' && " + kOutputFiles);
    ASSERT_EQ(files.status, 0) << files.out;
    // The folders too (an empty one is an output as well).
    const ToolTestRun folders = tool_test_run("cd '" + out.string() + "' && " + kOutputFolders);
    ASSERT_EQ(folders.status, 0) << folders.out;
    const std::string digests = log.out + folders.out + files.out;

    const fs::path stored = fs::path(DEMO_OUTPUTS_DIGESTS);
    const fs::path now = root / "demo_outputs.sha256";
    tool_test_write(now, digests);
    const ToolTestRun diff = tool_test_run("diff '" + stored.string() + "' '" + now.string() + "'");
    EXPECT_EQ(diff.status, 0) << "the demo's outputs changed (< stored, > this run):\n"
                              << diff.out << "If the change is intended: cp '" << now.string() << "' '"
                              << stored.string() << "'";
}

} // namespace
