// Serial control: the log on USART6 byte for byte, lending ports one user at
// a time, and the log moving off its port while a user holds it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "opal_hal/opal_hal_serial.h"
#include "opal_hal/opal_hal_serial_control.h"
#include "sim/models/buses/sim_buses.h"
#include "sim/models/buses/sim_usart.h"
#include "tests/buses/bus_fixture.h"

namespace {

// Runs the serial control on a virtual device and compares the bytes that left each port with the
// device's own log or with what a user sent. Most tests call start_logging first, then acquire,
// use and release ports, and drain a port's sent bytes with sim_usart_take_sent, so each take
// starts a new observation window. Delays before a take give queued bytes time to leave the port.
// The last test needs no device and checks the pseudo-terminal behind the log port directly.
constexpr uint32_t kLogBaud = 230400;
// 160 MHz / 230400 is 694.4, so the divider is 694 and the real rate lies slightly above the one
// asked for.
constexpr uint32_t kLogBaudInForce = 230547; // 160 MHz / 694

// A log line long enough to queue behind the FIFO, with bytes a terminal
// would treat specially.
void log_marker(const char* name) { OPAL_LOG_I("Test", "%s \t\x1b[1m|\xff|", name); }

// The control is initialised before it is given a logging port, and the tests build on this order.
void start_logging() {
    opal_hal_serial_control_init();
    opal_hal_serial_control_set_logging_config(OpalHalSerialIdUsart6, kLogBaud);
}

// What lies between the start of `from` and the end of `to`'s line.
std::string segment(const std::string& text, const std::string& from, const std::string& to) {
    // Starting at the marker's name leaves out the prefix of that first line, while the prefixes
    // of later lines stay in and are compared too.
    const size_t a = text.find(from);
    const size_t b = text.find(to);
    if (a == std::string::npos || b == std::string::npos) return "<missing>";
    const size_t end = text.find("\r\n", b);
    // The + 2 keeps the closing "\r\n" in the result, so line ends are compared as well.
    return text.substr(a, end + 2 - a);
}

TEST(SerialLog, GoesOutOnUsart6AtItsRateByteForByte) {
    std::string usart6;
    uint32_t baud = 0;
    const DeviceRun run = bus_run([&] {
        start_logging();
        log_marker("First");
        // 300 characters of 10 bits each take about 13 ms at this rate, so the log has to queue;
        // the 100 ms delay below lets it all go out.
        OPAL_LOG_I("Test", "%s", std::string(300, 'L').c_str());
        log_marker("Last");
        opal_delay_ms(100);
        usart6 = sim_usart_take_sent(SimUsart6);
        baud = sim_usart_baud(SimUsart6);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(baud, kLogBaudInForce);
    const std::string expected = segment(run.log, "First", "Last");
    // Without this check, two texts that both lack the markers would each give "<missing>" and
    // compare as equal.
    ASSERT_NE(expected, "<missing>") << run.log;
    EXPECT_EQ(segment(usart6, "First", "Last"), expected);
}

TEST(SerialLending, SecondAcquireGetsNothingUntilRelease) {
    OpalHalSerialHandle* first = nullptr;
    // A non-null start value, never dereferenced, so that the null expected below must come from
    // the second acquire.
    OpalHalSerialHandle* second = reinterpret_cast<OpalHalSerialHandle*>(1);
    OpalHalSerialHandle* after_release = nullptr;
    bool busy_while_lent = false, busy_after = true;
    const DeviceRun run = bus_run([&] {
        start_logging();
        first = opal_hal_serial_control_acquire(OpalHalSerialIdUsart2);
        second = opal_hal_serial_control_acquire(OpalHalSerialIdUsart2);
        busy_while_lent = opal_hal_serial_control_is_busy(OpalHalSerialIdUsart2);
        opal_hal_serial_control_release(first);
        busy_after = opal_hal_serial_control_is_busy(OpalHalSerialIdUsart2);
        after_release = opal_hal_serial_control_acquire(OpalHalSerialIdUsart2);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, OpalHalSerialIdUsart2);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(busy_while_lent);
    EXPECT_FALSE(busy_after);
    // The port has one handle that is lent again and again, so a pointer kept from an earlier loan
    // equals the new one.
    EXPECT_EQ(after_release, first);
}

TEST(SerialLending, LogKeepsFlowingWhileUsart2IsLentOut) {
    std::string usart6, usart2;
    const DeviceRun run = bus_run([&] {
        start_logging();
        OpalHalSerialHandle* port = opal_hal_serial_control_acquire(OpalHalSerialIdUsart2);
        // Acquiring hands over the port but the user still initialises it at a rate of its own
        // choice.
        opal_hal_serial_init(port, 115200);
        const std::string hello = "bootloader, hello";
        opal_hal_serial_tx(port, reinterpret_cast<const uint8_t*>(hello.data()), hello.size(), 100);
        log_marker("WhileLent");
        opal_delay_ms(20);
        opal_hal_serial_control_release(port);
        log_marker("AfterRelease");
        opal_delay_ms(20);
        usart6 = sim_usart_take_sent(SimUsart6);
        usart2 = sim_usart_take_sent(SimUsart2);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Exact equality also shows that no log byte strayed onto the lent port.
    EXPECT_EQ(usart2, "bootloader, hello");
    // The compared stretch spans the release, so bytes lost or added at the hand-back would show
    // up too.
    EXPECT_EQ(segment(usart6, "WhileLent", "AfterRelease"), segment(run.log, "WhileLent", "AfterRelease"));
}

TEST(SerialLending, AcquiringTheLogPortMovesTheLogOffAndReleaseBringsItBack) {
    std::string while_held, after;
    uint32_t baud_back = 0;
    OpalHalSerialHandle* held = nullptr;
    const DeviceRun run = bus_run([&] {
        start_logging();
        log_marker("Before");
        held = opal_hal_serial_control_acquire(OpalHalSerialIdUsart6);
        (void)sim_usart_take_sent(SimUsart6);
        // The user runs the port at its own rate.
        opal_hal_serial_init(held, 9600);
        // Logged while the user owns the port, so none of it may appear among the user's bytes.
        log_marker("WhileHeld");
        const std::string mine = "user bytes";
        opal_hal_serial_tx(held, reinterpret_cast<const uint8_t*>(mine.data()), mine.size(), 100);
        // Ten bytes at 9600 baud take about 10.4 ms, so 20 ms is enough for them to leave before
        // the take.
        opal_delay_ms(20);
        while_held = sim_usart_take_sent(SimUsart6);
        opal_hal_serial_control_release(held);
        log_marker("Back");
        opal_delay_ms(20);
        after = sim_usart_take_sent(SimUsart6);
        baud_back = sim_usart_baud(SimUsart6);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    ASSERT_NE(held, nullptr);
    // Whether the line logged meanwhile is dropped or sent later is not tested, just that it stays
    // out of this window.
    EXPECT_EQ(while_held, "user bytes");
    EXPECT_NE(after.find("Back"), std::string::npos) << after;
    // The user left the port at 9600, so release has to set the log's rate again as well as its
    // output.
    EXPECT_EQ(baud_back, kLogBaudInForce);
}

TEST(SerialLending, ReleasingAHandleThatIsNotLentOutStopsTheSystem) {
    const DeviceRun run = bus_run([] {
        start_logging();
        OpalHalSerialHandle* port = opal_hal_serial_control_acquire(OpalHalSerialIdUsart1);
        opal_hal_serial_control_release(port);
        // The first release ended the loan, so the same pointer is now a handle that is not lent
        // out.
        opal_hal_serial_control_release(port);
    });
    EXPECT_TRUE(run.crashed);
}

struct LoggingConfigCase {
    const char* name;
    OpalHalSerialId id;
    uint32_t baud;
};

class SerialLoggingConfig : public testing::TestWithParam<LoggingConfigCase> {};

TEST_P(SerialLoggingConfig, InvalidSettingStopsTheSystem) {
    // GetParam is a static member, which is why the lambda can call it without capturing anything.
    const DeviceRun run = bus_run([] {
        // Logging starts with a valid setting, so it is the change to the bad one that has to stop
        // the system.
        start_logging();
        opal_hal_serial_control_set_logging_config(GetParam().id, GetParam().baud);
    });
    EXPECT_TRUE(run.crashed);
}

// The high rate sits just past its limit: 4000001 is one above 4 M. The port number is valid in
// both rate cases, so the rate alone is at fault.
INSTANTIATE_TEST_SUITE_P(Cases, SerialLoggingConfig,
    testing::Values(LoggingConfigCase{"IdAboveSix", OpalHalSerialId(7), 115200},
        LoggingConfigCase{"RateBelow9600", OpalHalSerialIdUsart6, 4800},
        LoggingConfigCase{"RateAbove4M", OpalHalSerialIdUsart6, 4000001}),
    [](const testing::TestParamInfo<LoggingConfigCase>& info) { return std::string(info.param.name); });

TEST(SerialLoggingConfig, LoggingOffKeepsThePortQuiet) {
    std::string usart6 = "unset";
    const DeviceRun run = bus_run([&] {
        start_logging();
        // OpalHalSerialIdMax is accepted here and means no port at all, unlike the id 7 above,
        // which stops the system. The take that follows throws away what was sent before the
        // switch.
        opal_hal_serial_control_set_logging_config(OpalHalSerialIdMax, kLogBaud);
        (void)sim_usart_take_sent(SimUsart6);
        log_marker("Quiet");
        opal_delay_ms(10);
        usart6 = sim_usart_take_sent(SimUsart6);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(usart6, "");
}

} // namespace

namespace {

// The log port's output chosen by BRAMBLE_LOG_PORT: a file gets exactly the
// bytes USART6 sent.
TEST(SerialLogPortOutput, FileGetsEveryByteUsart6Sent) {
    const std::string path = hal_scratch_dir() + "/log-port.txt";
    // Set before the run, so that the variable is in place when the device starts.
    setenv("BRAMBLE_LOG_PORT", path.c_str(), 1);
    std::string usart6;
    const DeviceRun run = bus_run([&] {
        start_logging();
        log_marker("ToTheFile");
        opal_delay_ms(20);
        usart6 = sim_usart_take_sent(SimUsart6);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. Stream buffer
    // iterators skip no white space, so the file is read byte for byte.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Guards the comparison below, which two empty strings would pass.
    EXPECT_NE(usart6.find("ToTheFile"), std::string::npos);
    EXPECT_EQ(file, usart6);
}

// A plain reader of the pseudo-terminal (no terminal program setting it up)
// gets the bytes unchanged: carriage returns and escapes included.
TEST(SerialLogPortOutput, PseudoTerminalPassesTheBytesUnchanged) {
    std::string pty_path;
    const int fd = sim_buses_open_log_port("pty", &pty_path);
    ASSERT_GE(fd, 0);
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process, and
    // O_NONBLOCK keeps read from hanging when there is nothing to fetch.
    const int reader = open(pty_path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // A terminal in its default mode would turn the carriage return into a newline on input, so
    // the "\r\n" pairs reveal a port not set to raw.
    const std::string sent = "12 \x1b[0;32m[I][Test] \x1b[0mline\r\nnext\r\n";
    ASSERT_EQ(write(fd, sent.data(), sent.size()), ssize_t(sent.size()));
    std::string got;
    char buffer[256];
    // The terminal hands the bytes on from a kernel worker, which a loaded
    // machine may run late: wait for them, for seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{reader, POLLIN, 0};
        // A time-out or an interrupted wait is no failure; going round again rechecks the deadline
        // at least about every 100 ms.
        if (poll(&p, 1, 100) <= 0) continue;
        if (!(p.revents & POLLIN)) break; // the other side went away
        const ssize_t n = read(reader, buffer, sizeof(buffer));
        // A read may return just part of the text, so the pieces are collected until the full
        // length is there.
        if (n > 0) got.append(buffer, size_t(n));
    }
    close(reader);
    close(fd);
    EXPECT_EQ(got, sent);
}

} // namespace
