// Uploads a 1 MB random image to the SiWx917 model at the updater's three
// attempt rates and reports, per rate: the virtual time of the Kermit upload
// (Send-Init to the acknowledged Break), the payload/wire ratio (image bytes
// over bytes sent to the chip during the upload), the effective payload rate
// against the line's raw byte rate (the port's own rate, which its divider
// rounds: 935,672 baud for 921,600), and the host time the run took. The
// payload can use at most the payload/wire ratio of the line.
#include <chrono>
#include <cstdio>
#include <vector>

#include "sim/models/siwx917/siwx917_link_host.h"
#include "tests/kermit/kermit_test_support.h"

int main() {
    const std::vector<uint8_t> image = kermit_test_random_image(1 << 20, 917);
    printf("%-8s %8s %12s %14s %12s %14s %10s\n", "baud", "port", "upload [s]", "payload/wire", "payload B/s",
        "of line rate", "host [ms]");
    int failures = 0;
    for (uint8_t throttle = 0; throttle < 3; throttle++) {
        Siwx917BootloaderHost chip;
        Siwx917Link link(chip);
        const auto host_start = std::chrono::steady_clock::now();
        const bool ok = link.run_attempt(image, false, throttle, 15);
        const double host_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - host_start).count();
        const Siwx917AttemptStats& s = link.stats();
        const double upload_s = (s.upload_end_us - s.upload_start_us) / 1e6;
        const double ratio = static_cast<double>(image.size()) / s.upload_wire_bytes;
        const uint32_t baud = sl_updater_baudrate[throttle].baudrate;
        const double payload_rate = image.size() / upload_s;
        const bool stored = chip.stored_image('4', '1') && *chip.stored_image('4', '1') == image;
        const uint32_t port_baud = link.port_baud();
        printf("%-8u %8u %12.3f %14.4f %12.0f %13.1f%% %10.1f%s\n", baud, port_baud, upload_s, ratio, payload_rate,
            100.0 * payload_rate / (port_baud / 10.0), host_ms, ok && stored ? "" : "  FAILED");
        failures += !(ok && stored);
    }
    return failures == 0 ? 0 : 1;
}
