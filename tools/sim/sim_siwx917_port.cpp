// The SiWx917's line to the outside, paced in real time.
#include "sim_siwx917_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/core/sim_cpu.h"
#include "sim/device/sim_device.h"
#include "sim/models/buses/sim_usart.h"

namespace {

constexpr uint64_t kPollNs = 1000000; // what the outside sent is read every virtual millisecond
constexpr int kWriteGiveUpMs = 2000;  // a peer that takes nothing for this long loses the byte

// Shared by the file's callbacks and set by the first call of pace(), not by open(), so wall time
// spent before that first byte or poll is not counted.
std::chrono::steady_clock::time_point g_wall_start;
bool g_started = false;

// Virtual time may not run ahead of the wall clock: the outside lives in it.
void pace() {
    if (!g_started) {
        g_wall_start = std::chrono::steady_clock::now();
        g_started = true;
    }
    const auto virtual_elapsed = std::chrono::nanoseconds(sim_clock_now_ns());
    const auto wall_elapsed = std::chrono::steady_clock::now() - g_wall_start;
    // This only brakes: with virtual time at 5 ms and the wall at 3 ms it sleeps 2 ms, while a run
    // that lags behind goes on without waiting.
    if (virtual_elapsed > wall_elapsed) std::this_thread::sleep_for(virtual_elapsed - wall_elapsed);
}

speed_t speed_of(uint32_t baud) {
    switch (baud) {
    case 9600: return B9600;
    case 38400: return B38400;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    // 0 marks a rate without a constant here; follow_baud() then keeps the device's current rate.
    default: return 0;
    }
}

} // namespace

Siwx917Port::~Siwx917Port() {
    // Detach before closing, so that no byte from the firmware reaches on_byte() with a closed
    // descriptor.
    sim_usart_set_peer(SimUsart2, nullptr);
    if (fd_ >= 0) close(fd_);
}

bool Siwx917Port::open(const std::string& where, std::string* error) {
    if (where == "pty") {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
            *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
            return false;
        }
        path_ = ptsname(fd_);
    } else {
        fd_ = ::open(where.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            *error = where + ": " + strerror(errno);
            return false;
        }
        path_ = where;
        is_device_ = isatty(fd_) != 0;
    }
    termios t{};
    // Fails for a path that is no terminal, which is then used as it is. Raw mode stops echo and
    // newline translation, which would alter binary traffic.
    if (tcgetattr(fd_, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd_, TCSANOW, &t);
    }
    // The pseudo-terminal was opened blocking; without this, the read loop in poll() would stall
    // the run once the input is empty.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    const SimUsartPeer peer{on_byte, this};
    sim_usart_set_peer(SimUsart2, &peer);
    sim_device_add_boot_hook(boot, this);
    return true;
}

void Siwx917Port::boot(void* context) { sim_event_schedule_in(kPollNs, poll, context); }

void Siwx917Port::follow_baud(uint32_t baud) {
    // device_baud_ starts at 0, so the first byte at a known rate sets the device.
    if (!is_device_ || baud == device_baud_ || speed_of(baud) == 0) return;
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return;
    cfsetispeed(&t, speed_of(baud));
    cfsetospeed(&t, speed_of(baud));
    // TCSADRAIN lets bytes already written leave at the old rate before the new one applies.
    tcsetattr(fd_, TCSADRAIN, &t);
    device_baud_ = baud;
}

void Siwx917Port::on_byte(void* context, uint8_t byte, uint64_t, uint32_t baud) {
    auto* self = static_cast<Siwx917Port*>(context);
    pace();
    self->follow_baud(baud);
    for (int waited = 0; waited < kWriteGiveUpMs; waited++) {
        const ssize_t n = write(self->fd_, &byte, 1);
        if (n == 1) return;
        // A full buffer, an interrupted call or an absent peer (EIO) is retried every millisecond;
        // other errors drop the byte at once.
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Siwx917Port::poll(void* context) {
    auto* self = static_cast<Siwx917Port*>(context);
    pace();
    uint8_t buffer[256];
    const uint32_t baud = sim_usart_baud(SimUsart2);
    for (;;) {
        const ssize_t n = read(self->fd_, buffer, sizeof buffer);
        if (n <= 0) break; // nothing yet, or nobody on the other side (EIO)
        // Bytes queue on the line one after the other at the port's rate.
        for (ssize_t i = 0; i < n && baud != 0; i++) sim_usart_peer_send(SimUsart2, buffer[i], baud);
    }
    // Each poll schedules its successor, so the chain that boot() starts keeps going.
    sim_event_schedule_in(kPollNs, poll, context);
}
