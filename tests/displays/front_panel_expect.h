// What the front panel should show for a frame, computed independently of
// the firmware's encoder: gamma 0.35 and the brightness scale in double
// precision (the encoder uses single precision, so a word may differ by one).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/models/front_panel/front_panel_model.h"

namespace display_test {

// Grey word of channel value v at brightness b (percent).
inline int expected_grey(int v, int brightness) {
    const double scale = std::min(brightness, 100) * 65535 / 100;
    return static_cast<int>(scale * std::pow(v / 255.0, 1 / 0.35));
}

// Every pixel gets its own blue, green and red value (frame order B G R).
inline std::vector<uint8_t> distinct_frame() {
    std::vector<uint8_t> frame(72 * 16 * 3);
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 72; x++) {
            uint8_t* px = &frame[3 * (x + 72 * y)];
            px[0] = static_cast<uint8_t>(x * 3 + y);            // blue
            px[1] = static_cast<uint8_t>(255 - x * 2 - y * 5);  // green
            px[2] = static_cast<uint8_t>((x * 7 + y * 13) | 1); // red
        }
    }
    for (int i = 0; i < 6; i++) frame[3 * (5 + 72 * 3) + i % 3] = 0; // one black pixel
    return frame;
}

// Whether every shown grey word of `panel` matches the RGB888 frame (bytes
// B G R, 72 x 16) at `brightness` within one.
inline ::testing::AssertionResult front_shows(
    const sim::FrontPanelModel& panel, const std::vector<uint8_t>& frame, int brightness) {
    for (size_t p = 0; p < panel.shown.size(); p++) {
        for (int c = 0; c < 3; c++) {
            const int want = expected_grey(frame[3 * p + c], brightness);
            const int got = panel.shown[p][c];
            if (std::abs(want - got) > 1)
                return ::testing::AssertionFailure() << "pixel (" << p % 72 << ", " << p / 72 << ") channel " << c
                                                     << ": " << got << " shown, " << want << " expected";
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace display_test
