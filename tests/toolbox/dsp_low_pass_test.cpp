// The one-pole low-pass filter.
#include <gtest/gtest.h>

#include "lib/toolbox/dsp.h"

namespace {

TEST(DspLowPass, WeighsPreviousOutputByAlpha) {
    // The battery filter: 0.9 x previous + 0.1 x raw.
    EXPECT_FLOAT_EQ(dsp_low_pass(4000.0f, 3000.0f, 0.9f), 3100.0f);
    EXPECT_FLOAT_EQ(dsp_low_pass(4000.0f, 3000.0f, 0.0f), 4000.0f);
    EXPECT_FLOAT_EQ(dsp_low_pass(4000.0f, 3000.0f, 1.0f), 3000.0f);
}

TEST(DspLowPass, ConvergesOnAConstantInput) {
    float y = 0.0f;
    for (int i = 0; i < 400; i++) y = dsp_low_pass(3700.0f, y, 0.9f);
    EXPECT_NEAR(y, 3700.0f, 0.01f);
}

} // namespace
