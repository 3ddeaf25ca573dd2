// The log port on a pseudo-terminal, as the README's recipe uses it: the
// virtual device waits before booting until a terminal program opens the
// pseudo-terminal, then the terminal gets every byte the port sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAnnounce = "bramble: log port (USART6, 230400 baud) on ";

// bramble-sim started with its standard error on a pipe the test reads.
struct Running {
    pid_t pid = -1;
    int err = -1;
};

Running start(const std::string& out_dir) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const std::string program = tool_test_program("bramble-sim");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        setenv("BRAMBLE_LOG_PORT", "pty", 1);
        setenv("BRAMBLE_LOG_PORT_WAIT", "60", 1);
        execl(program.c_str(), program.c_str(), "--quiet", "--time-limit", "30", "--out", out_dir.c_str(),
            static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

// Reads standard error up to the line that names the pseudo-terminal.
std::string pty_path_of(int err) {
    std::string text;
    char c = 0;
    while (read(err, &c, 1) == 1) {
        text += c;
        const size_t at = text.find(kAnnounce);
        if (c == '\n' && at != std::string::npos) {
            return text.substr(at + strlen(kAnnounce), text.size() - 1 - at - strlen(kAnnounce));
        }
    }
    return "";
}

// Opens the line as picocom does: no controlling terminal, non-blocking
// open, raw mode at the port's baud rate, pending bytes flushed, then
// blocking reads.
int open_like_picocom(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B230400);
    cfsetospeed(&t, B230400);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Everything the terminal receives until the program closes its side.
std::string read_until_hang_up(int fd) {
    std::string got;
    char buffer[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break; // EIO: the pseudo-terminal is gone
        got.append(buffer, size_t(n));
    }
    return got;
}

} // namespace

TEST(LogPort, APseudoTerminalWaitsForATerminalThatThenGetsTheWholeLog) {
    const fs::path dir = tool_test_dir("system");
    Running sim = start((dir / "out").string());
    ASSERT_GT(sim.pid, 0);
    const std::string path = pty_path_of(sim.err);
    ASSERT_FALSE(path.empty()) << "bramble-sim did not name its pseudo-terminal";
    // Nobody has opened it: the device must not have booted, let alone ended.
    usleep(1500 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(sim.pid, &status, WNOHANG), 0) << "the run went on without a terminal";
    EXPECT_FALSE(fs::exists(dir / "out/log.txt")) << "the run ended without a terminal";

    const int terminal = open_like_picocom(path);
    ASSERT_GE(terminal, 0) << path;
    const std::string seen = read_until_hang_up(terminal);
    close(terminal);
    ASSERT_EQ(waitpid(sim.pid, &status, 0), sim.pid);
    close(sim.err);
    tool_test_write(dir / "terminal.txt", seen); // beside log.txt, for a person to compare
    const std::string log = tool_test_read_text(dir / "out/log.txt");
    ASSERT_NE(log.find("Startup complete\r\n"), std::string::npos);
    EXPECT_TRUE(seen == log) << "the terminal got " << seen.size() << " bytes, the log has " << log.size()
                             << (log.starts_with(seen) ? ": its end is missing" : "")
                             << (log.ends_with(seen) ? ": its start is missing" : "");
}
