// --siwx917-port: the SiWx917's line to the outside. A small adapter answers
// the bootloader's prompts on the pseudo-terminal and hands the transfer to
// Debian's gkermit, an independent Kermit receiver: the image it receives is
// the package's radio stack, byte for byte, and the update completes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

// The pseudo-terminal's path follows this text directly and ends at a comma.
constexpr const char* kAnnounce = "bramble-sim: SiWx917 line (USART2) on ";

} // namespace

TEST(Siwx917Port, GkermitBehindTheBootloaderPromptsReceivesTheRadioStack) {
    // gkermit comes from the host system, so a machine without it skips the test instead of
    // failing it.
    if (!tool_test_has_program("gkermit")) GTEST_SKIP() << "gkermit is not installed (Debian package gkermit)";
    const fs::path dir = tool_test_dir("system");
    const std::string radio = tool_test_pattern(3000, 2);
    tool_test_write(dir / "in/radio.rps", radio);
    tool_test_write(dir / "in/stage.bin", "stage");
    const std::string pack = tool_test_program("bramble-pack");
    ASSERT_EQ(tool_test_run(pack + " create --out " + (dir / "pkg").string() + " --target " +
                            std::to_string(BRAMBLE_HW_TARGET) + " --name t --timestamp 1 --radio " +
                            (dir / "in/radio.rps").string() + " --stage " + (dir / "in/stage.bin").string() + " 2>&1")
                  .status,
        0);
    ASSERT_EQ(tool_test_run(pack + " install --only radio --package " + (dir / "pkg").string() + " --card " +
                            (dir / "card").string() + " 2>&1")
                  .status,
        0);
    fs::create_directories(dir / "received");

    // The path is known only once bramble-sim has started, so its standard error goes through a
    // pipe that the test reads while it runs.
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const std::string sim = tool_test_program("bramble-sim");
    const std::string card = (dir / "card").string(), out = (dir / "out").string();
    const pid_t sim_pid = fork();
    if (sim_pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        execl(sim.c_str(), sim.c_str(), "--quiet", "--no-report", "--time-limit", "120", "--siwx917-port", "pty",
            "--card", card.c_str(), "--out", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // While the parent held the write end open, read would never report the end and the draining
    // loop below would hang.
    close(err[1]);
    std::string text, line;
    char c = 0;
    // Reads until the announcement is complete with its newline, since stopping sooner could cut
    // the path short. If bramble-sim exits first, read returns 0 and the assertion below shows
    // what it printed.
    while (line.empty() && read(err[0], &c, 1) == 1) {
        text += c;
        const size_t at = text.find(kAnnounce);
        if (at != std::string::npos && c == '\n') {
            line = text.substr(at + strlen(kAnnounce));
            // Keeps what stands before the comma: "/dev/pts/5, ..." becomes "/dev/pts/5".
            line = line.substr(0, line.find(','));
        }
    }
    ASSERT_FALSE(line.empty()) << text;
    const std::string adapter = std::string(getenv("BRAMBLE_SOURCE_DIR")) + "/tests/system/siwx917_line_adapter.py";
    const ToolTestRun answered =
        tool_test_run("python3 " + adapter + " " + line + " " + (dir / "received").string() + " 2>&1");
    while (read(err[0], &c, 1) == 1) text += c;
    close(err[0]);
    int status = 0;
    // Reaped only after the pipe has ended, so text holds the whole of standard error for the
    // message below.
    ASSERT_EQ(waitpid(sim_pid, &status, 0), sim_pid);
    EXPECT_EQ(answered.status, 0) << answered.out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir / "received")) {
        files++;
        EXPECT_TRUE(tool_test_read_text(e.path()) == radio) << e.path() << " is not the radio stack";
    }
    // With no file received the loop above compares nothing, so the count is what catches a
    // transfer that never arrived.
    EXPECT_EQ(files, 1u);
}
