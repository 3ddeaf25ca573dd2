// Boot-time set-up of the bus and serial models and the log port's output.

#include "sim/models/buses/sim_buses.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/models/buses/sim_dma_sai.h"
#include "sim/models/buses/sim_gpdma.h"
#include "sim/models/buses/sim_i2c.h"
#include "sim/models/buses/sim_octospi.h"
#include "sim/models/buses/sim_spi.h"
#include "sim/models/buses/sim_tim.h"
#include "sim/models/buses/sim_usart.h"

// The run API, when the program has one (a weak reference: programs that
// only use the models' registers do not link the virtual device).
__attribute__((weak)) void sim_device_add_boot_hook(void (*hook)(void* context), void* context);

namespace {

constexpr useconds_t kTerminalSettleUs = 1000000;

bool g_registered = false;
bool g_log_port_opened = false;
// The pseudo-terminal's other side, held once a terminal has opened it, to
// see what the terminal has not read yet.
int g_log_pty_side = -1;

// A terminal has opened the other side once the pseudo-terminal stops
// reporting a hang-up.
bool wait_for_terminal(int fd, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP)) {
            // Terminal programs set the line up and flush it right after
            // opening it: give them a moment before the first byte.
            usleep(kTerminalSettleUs);
            return true;
        }
        usleep(100000);
    }
    return false;
}

void open_log_port_once() {
    if (g_log_port_opened) return;
    g_log_port_opened = true;
    const char* setting = getenv("BRAMBLE_LOG_PORT");
    if (setting == nullptr || *setting == '\0') return;
    std::string pty_path;
    const int fd = sim_buses_open_log_port(setting, &pty_path);
    if (fd < 0) {
        fprintf(stderr, "bramble: cannot open the log port output \"%s\": %s\n", setting, strerror(errno));
        return;
    }
    if (!pty_path.empty()) {
        const char* wait = getenv("BRAMBLE_LOG_PORT_WAIT");
        const int seconds = wait != nullptr ? atoi(wait) : 30;
        fprintf(stderr, "bramble: log port (USART6, 230400 baud) on %s\n", pty_path.c_str());
        if (seconds > 0 && !wait_for_terminal(fd, seconds)) {
            fprintf(stderr, "bramble: no terminal opened %s; starting anyway\n", pty_path.c_str());
        } else if (seconds > 0) {
            g_log_pty_side = open(pty_path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    sim_usart_set_output_fd(SimUsart6, fd);
}

void buses_boot(void*) {
    open_log_port_once();
    sim_usart_attach();
    sim_i2c_attach();
    sim_spi_attach();
    sim_gpdma_attach();
    sim_sai_attach();
    sim_octospi_attach();
    sim_tim_attach();
}

} // namespace

void sim_buses_register_boot_hook() {
    if (g_registered || !sim_device_add_boot_hook) return;
    g_registered = true;
    sim_device_add_boot_hook(buses_boot, nullptr);
}

void sim_buses_drain_log_port(int max_ms) {
    if (g_log_pty_side < 0) return;
    for (int waited = 0; waited < max_ms; waited += 10) {
        int unread = 0;
        if (ioctl(g_log_pty_side, FIONREAD, &unread) != 0 || unread == 0) return;
        usleep(10000);
    }
}

int sim_buses_open_log_port(const std::string& setting, std::string* pty_path) {
    if (setting == "stdout") return dup(STDOUT_FILENO);
    if (setting == "pty") {
        const int fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd < 0) return -1;
        if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
            close(fd);
            return -1;
        }
        *pty_path = ptsname(fd);
        // Raw bytes: no newline translation or line editing on the terminal
        // side, so even a plain reader gets what the port sent.
        termios t{};
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Until its other side has been opened once, a pseudo-terminal shows
        // no hang-up, so nothing would tell that no terminal is there yet:
        // open and close it once, and the hang-up lasts until a terminal
        // program opens it.
        const int side = open(pty_path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (side >= 0) close(side);
        return fd;
    }
    return open(setting.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}
