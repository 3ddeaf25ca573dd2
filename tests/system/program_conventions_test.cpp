// The host programs behave like the tools engineers use: -h and --help print
// the help on standard output and exit 0 (on every subcommand too), --version
// prints the version record the image logs, and bad usage exits 2 with a
// line on standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

// Standard output alone: a help sent to standard error would be missed.
ToolTestRun run_stdout(const std::string& command) { return tool_test_run(command + " 2>/dev/null"); }
// The order of the redirections matters: standard error is first pointed at the captured output,
// then standard output is dropped. The other way round both would end in /dev/null and nothing
// would be captured.
ToolTestRun run_stderr(const std::string& command) { return tool_test_run(command + " 2>&1 >/dev/null"); }

// BRAMBLE_SOURCE_DIR must be set: getenv gives null for an unset name, and a std::string cannot be
// made from null.
std::string bramble_script() { return std::string(getenv("BRAMBLE_SOURCE_DIR")) + "/bramble"; }

// The options a README table or usage block names for a program.
std::set<std::string> readme_options(const std::string& section_start, const std::string& section_end) {
    const std::string readme = tool_test_read_text(fs::path(getenv("BRAMBLE_SOURCE_DIR")) / "README.md");
    // A missing section_start makes substr throw, which fails the test instead of returning no
    // options. A missing section_end gives npos, so the section then runs to the end of the
    // README.
    const size_t from = readme.find(section_start);
    const size_t to = readme.find(section_end, from);
    const std::string section = readme.substr(from, to - from);
    std::set<std::string> options;
    // A name counts only right after a backtick, and the capture stops at the first character
    // outside the class: a code span holding "--card DIR" yields --card. The set folds options
    // named more than once.
    const std::regex option(R"(`(--[a-z0-9-]+))");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), option); it != std::sregex_iterator(); ++it) {
        options.insert((*it)[1].str());
    }
    return options;
}

} // namespace

// Status and text are both needed: help printed after an error would still show the text, and a
// program that printed nothing could still exit 0.
TEST(ProgramConventions, HelpGoesToStandardOutputAndExitsZero) {
    const std::string sim = tool_test_program("bramble-sim");
    const std::string pack = tool_test_program("bramble-pack");
    const std::string demo = tool_test_program("bramble-demo");
    struct {
        std::string command;
        const char* shows; // a text of that help
    } const cases[] = {
        {sim + " -h", "--siwx917"},
        {sim + " --help", "--boot-mode"},
        {pack + " -h", "create"},
        {pack + " --help", "install"},
        {pack + " help", "check"},
        {pack + " create --help", "--firmware FILE@ADDR"},
        {pack + " create -h", "--timestamp"},
        {pack + " install --help", "--only LIST"},
        {pack + " check -h", "--target N"},
        {demo + " -h", "--root DIR"},
        {demo + " --help", "--version"},
        {bramble_script() + " help", "./bramble test"},
        {bramble_script() + " -h", "./bramble sim"},
        {bramble_script() + " --help", "./bramble format"},
        {bramble_script() + " format --help", "--check"},
        {bramble_script() + " test --help", "./bramble test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const ToolTestRun r = run_stdout(c.command);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
    }
}

// Every option the README's table names has its line in bramble-sim's help,
// every SiWx917 behaviour and both boot modes among them.
TEST(ProgramConventions, SimHelpNamesEveryOptionAndChoice) {
    const std::string help = run_stdout(tool_test_program("bramble-sim") + " --help").out;
    const std::set<std::string> options =
        readme_options("## bramble-sim: the virtual device as a program", "Results in `OUT`");
    // Guards the loop below, which would pass without checking anything if the section held no
    // options.
    EXPECT_GE(options.size(), 15u);
    for (const std::string& o : options) {
        // The two spaces before and the one after tie the match to a whole name at the start of a
        // help entry. With "--boot" as the option, "  --boot-mode" would not satisfy it.
        EXPECT_NE(help.find("  " + o + " "), std::string::npos) << o << " has no line in the help";
    }
    for (const char* choice :
        {"normal", "silent", "install-failure", "nak", "wrong-sequence", "short-send-init", "small-max-packet",
            "no-lock", "garbage", "slow-install", "split-prompts", "9v-pps", "charger-silent", "0 normal, 1 update"}) {
        EXPECT_NE(help.find(choice), std::string::npos) << choice;
    }
    // The README lists the options of the subcommands together, so their helps are joined and an
    // option passes when one of them has its line.
    const std::string pack_help = run_stdout(tool_test_program("bramble-pack") + " create --help").out +
                                  run_stdout(tool_test_program("bramble-pack") + " install --help").out +
                                  run_stdout(tool_test_program("bramble-pack") + " check --help").out;
    for (const std::string& o : readme_options("## bramble-pack: making and checking packages", "- `create`")) {
        EXPECT_NE(pack_help.find("  " + o + " "), std::string::npos) << o << " has no line in bramble-pack's help";
    }
}

// --version gives the same record the image logs in its version block.
TEST(ProgramConventions, VersionIsTheRecordTheImageLogs) {
    const fs::path dir = tool_test_dir("system");
    // The exit status is left unchecked because only the log's version block is needed, however
    // the run ends.
    tool_test_run(
        tool_test_program("bramble-sim") + " --quiet --time-limit 5 --out " + (dir / "out").string() + " 2>&1");
    const std::string log = tool_test_read_text(dir / "out/log.txt");
    std::smatch logged;
    // The log ends its lines with CR LF, so each group stops before the CR and holds the bare
    // value. This must be an ASSERT, as the loop below reads groups 1 to 3.
    ASSERT_TRUE(std::regex_search(log, logged,
        std::regex("\tFirmware version:\t([^\r]*)\r\n\tBuild date:\t\t([^\r]*)\r\n\tGit Commit:\t\t([^\r]*)\r\n")))
        << log.substr(0, 400);
    for (const char* program : {"bramble-sim", "bramble-pack", "bramble-demo"}) {
        SCOPED_TRACE(program);
        const ToolTestRun r = run_stdout(tool_test_program(program) + " --version");
        EXPECT_EQ(r.status, 0);
        // rfind with position 0 can match only at the very start, so this checks that the output
        // begins with the program's own name.
        EXPECT_EQ(r.out.rfind(std::string(program) + " ", 0), 0u) << r.out;
        // The program ends its lines with a bare newline, unlike the log. Including it in the
        // search makes the whole value match, not just a beginning of it.
        EXPECT_NE(r.out.find("\tFirmware version:\t" + logged[1].str() + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\tBuild date:\t\t" + logged[2].str() + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\tGit Commit:\t\t" + logged[3].str() + "\n"), std::string::npos) << r.out;
    }
}

TEST(ProgramConventions, BadUsageExitsTwoWithALineOnStandardError) {
    const std::string sim = tool_test_program("bramble-sim");
    const std::string pack = tool_test_program("bramble-pack");
    const std::string demo = tool_test_program("bramble-demo");
    const std::string script = bramble_script();
    const std::string cases[] = {
        sim + " --no-such-option",
        sim + " --siwx917 chatty",
        sim + " --time-limit",
        pack,
        pack + " unpack",
        pack + " create --bogus x",
        pack + " check",
        demo + " --bogus",
        script + " no-such-command",
        script + " format --bogus",
        script + " build extra",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        const ToolTestRun r = run_stderr(c);
        EXPECT_EQ(r.status, 2);
        // Only standard error was captured, so a message on standard output does not count.
        EXPECT_FALSE(r.out.empty()) << "nothing on standard error";
    }
}

// bramble-sim's progress bar on a terminal of a given width: every redraw
// fits one line, the figure never goes back, and a successful update ends
// at 100 %.
TEST(ProgramConventions, ProgressBarFitsTheTerminalNeverGoesBackAndEndsAtAHundred) {
    const fs::path dir = tool_test_dir("system");
    tool_test_write(dir / "in/fw.bin", std::string(20000, 'f'));
    tool_test_write(dir / "in/stage.bin", "stage");
    const std::string pack = tool_test_program("bramble-pack");
    ASSERT_EQ(
        tool_test_run(pack + " create --out " + (dir / "pkg").string() + " --target " +
                      std::to_string(BRAMBLE_HW_TARGET) + " --name t --timestamp 1 --firmware " +
                      (dir / "in/fw.bin").string() + "@0x08000000 --stage " + (dir / "in/stage.bin").string() + " 2>&1")
            .status,
        0);
    for (const int columns : {40, 132}) {
        SCOPED_TRACE(testing::Message() << columns << " columns");
        // A successful update removes the session file from the card, so the second width needs a
        // freshly installed one.
        fs::remove_all(dir / "card");
        ASSERT_EQ(tool_test_run(pack + " install --package " + (dir / "pkg").string() + " --card " +
                                (dir / "card").string() + " 2>&1")
                      .status,
            0);
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling terminal.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        // Both calls must come before the terminal side is opened.
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string side = ptsname(master);
        const int terminal = open(side.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
        // The width has to be in place before bramble-sim starts, so that it finds it from its
        // first redraw.
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 24;
        ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
        // Raw mode turns output processing off, so the bytes read from the master are the ones
        // bramble-sim wrote, with no CR added before a newline.
        termios t{};
        tcgetattr(terminal, &t);
        cfmakeraw(&t);
        tcsetattr(terminal, TCSANOW, &t);
        const std::string program = tool_test_program("bramble-sim");
        // These strings are built before the fork, leaving the child only dup2, close and execl to
        // call.
        const std::string card = (dir / "card").string(), out = (dir / "out").string();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(terminal, STDERR_FILENO);
            close(master);
            execl(program.c_str(), program.c_str(), "--card", card.c_str(), "--out", out.c_str(), "--no-report",
                static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the test program's own exit handlers in the
            // child, and 127 then fails the status check.
            _exit(127);
        }
        // The parent's copy must go, or the terminal side would stay open after bramble-sim exits
        // and the read loop would never end.
        close(terminal);
        std::string seen;
        char buffer[4096];
        for (;;) {
            // The output is drained before waitpid, because a full terminal buffer would block
            // bramble-sim and it would never exit.
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break; // EIO once bramble-sim has closed its side
            seen.append(buffer, size_t(n));
        }
        close(master);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
        // Each redraw starts with a carriage return; the bar's line ends with
        // the erase-to-end escape.
        std::vector<int> figures;
        size_t at = 0;
        while ((at = seen.find("\r[", at)) != std::string::npos) {
            const size_t end = seen.find("\x1b[K", at);
            ASSERT_NE(end, std::string::npos);
            // Drops the carriage return and the escape: with at = 10 and end = 50 the line is the
            // 39 bytes from 11 to 49.
            const std::string line = seen.substr(at + 1, end - at - 1);
            // Strictly less, so at 40 columns a line has at most 39 bytes and the last column
            // stays free.
            EXPECT_LT(int(line.size()), columns) << "\"" << line << "\" does not fit";
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\] +([0-9]+)%)"))) << line;
            figures.push_back(std::stoi(m[1].str()));
            at = end;
        }
        // Without a figure the comparison loop would check nothing and back() would have no
        // element to return.
        ASSERT_FALSE(figures.empty()) << seen;
        for (size_t i = 1; i < figures.size(); i++) {
            EXPECT_GE(figures[i], figures[i - 1]) << "the bar went back at redraw " << i;
        }
        EXPECT_EQ(figures.back(), 100);
    }
}

// ./bramble test goes on after a failed phase, skips what needs it with the
// reason, and ends with one line per phase and a failing status. The build
// folder is a file here, so every build fails at once.
TEST(ProgramConventions, TestRunReportsEveryPhaseAndFailsWhenOneFailed) {
    const fs::path dir = tool_test_dir("system");
    tool_test_write(dir / "not-a-folder", "");
    const ToolTestRun r =
        tool_test_run("BRAMBLE_BUILD_DIR=" + (dir / "not-a-folder").string() + " " + bramble_script() + " test 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    // Only the text from the summary heading on is searched, so a phase's lines earlier in the
    // output cannot stand in for its summary line. If the heading is missing, substr throws and
    // the test fails.
    const std::string summary = r.out.substr(r.out.find("bramble: summary of ./bramble test:"));
    // The FAILED build lines are matched without their line end, so more text may follow. The
    // device line only has to be there, with whatever result it had.
    for (const char* line : {"bramble:   packages    passed\n", "bramble:   host build  FAILED",
             "bramble:   host tests  SKIPPED: the host build failed\n", "bramble:   asan build  FAILED",
             "bramble:   asan tests  SKIPPED: the ASan+UBSan build failed\n", "bramble:   device      ",
             "bramble: ./bramble test FAILED\n"}) {
        EXPECT_NE(summary.find(line), std::string::npos) << line << " is not in\n" << summary;
    }
}
