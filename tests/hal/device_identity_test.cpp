// Device identity from the OTP blocks and the unique id, read from test
// identity files through the identity model.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "opal_hal/opal_hal_version.h"
#include "tests/hal/hal_fixture.h"

namespace {

// Writes small identity files, boots the simulated device on them and compares what the version
// module reports with the expected validity, model, target, MAC and unique id. The parameterised
// test runs one file per case: the text goes to a scratch file, its path goes into SimMcuConfig,
// and opal_hal_version_init must run before the getters are asked. Two further tests cover the
// byte order of the unique id and a target chosen in the configuration. The last one feeds broken
// files to the identity parser, which ends the process instead of returning.
constexpr const char* kUid = "00112233445566778899aabb";

// Repeats the given text, so count is a number of bytes only when the text has two digits. hex(22,
// "00") after the four bytes 13370201 fills 26 bytes; hex(26, "ff") followed by "00" puts the only
// written byte at offset 26.
std::string hex(size_t count, const char* byte) {
    std::string text;
    for (size_t i = 0; i < count; i++) text += byte;
    return text;
}

struct IdentityCase {
    const char* name;
    std::string file; // empty: the default identity
    // Index 0 is OTP1 and index 3 is OTP4.
    bool valid[4];
    const char* model;
    int target; // -1: the build's target
    // Without a valid first block the target falls back to the build's own, so these cases expect
    // a match; a target read from the block matches only when it equals the build's.
    bool target_match;
    // For kUid the first id word is 0x33221100 and the second 0x77665544, read with the low byte
    // first. Bits 23..16 and 7..0 of the first give 22 and 00, bits 23..16 of the second give 66,
    // so the fallback is 02:42:52:22:00:66. It applies only when block one is invalid: a valid
    // block without a MAC yields six bytes of 0xff.
    uint8_t mac[6];
};

class DeviceIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(DeviceIdentity, ReadsValidityModelMacAndTarget) {
    const IdentityCase c = GetParam();
    SimMcuConfig config;
    // With an empty text the path stays unset, which selects the model's default identity.
    if (!c.file.empty()) config.identity_path = hal_scratch_file("identity.txt", c.file);
    OpalHalVersionState state{};
    uint8_t target = 0;
    bool match = false;
    const DeviceRun run = hal_run(config, [&] {
        opal_hal_version_init();
        // The whole state is copied while the device is running, so the checks after the run work
        // on a host copy.
        state = *opal_hal_version_get_state();
        target = opal_hal_version_get_hw_target();
        match = opal_hal_version_check_target_match();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(state.otp1_valid, c.valid[0]);
    EXPECT_EQ(state.otp2_valid, c.valid[1]);
    EXPECT_EQ(state.otp3_valid, c.valid[2]);
    EXPECT_EQ(state.otp4_valid, c.valid[3]);
    EXPECT_STREQ(state.model_code, c.model);
    EXPECT_EQ(target, c.target < 0 ? sim_mcu_build_hw_target() : c.target);
    EXPECT_EQ(match, c.target_match);
    EXPECT_EQ(std::memcmp(state.usb_mac, c.mac, 6), 0);
    auto word = [](bool v) { return v ? "valid" : "empty"; };
    // The log line is built from the expected flags, not from the state, so the printed summary is
    // checked independently of the structure.
    const std::string line = std::string("OTP1: ") + word(c.valid[0]) + ", OTP2: " + word(c.valid[1]) +
                             ", OTP3: " + word(c.valid[2]) + ", OTP4: " + word(c.valid[3]);
    EXPECT_NE(run.log.find(line), std::string::npos) << run.log;
}

// Fallback MAC from the unique id 00 11 22 33 44 55 ...: the fixed
// identifier 02:42:52, then bits 23..16 and 7..0 of the first id word and
// bits 23..16 of the second.
INSTANTIATE_TEST_SUITE_P(Files, DeviceIdentity,
    testing::Values(IdentityCase{"DefaultIdentity", "", {true, true, false, false}, "BRAMBLE1", -1, true,
                        {0x02, 0x42, 0x52, 0x00, 0x00, 0x01}},
        IdentityCase{"ErasedBlockOneFallsBack", std::string("uid = ") + kUid + "\n", {false, false, false, false},
            "Unknown", -1, true, {0x02, 0x42, 0x52, 0x22, 0x00, 0x66}},
        IdentityCase{"FullBlockOne",
            std::string("uid = ") + kUid +
                "\notp1.model = BRMBX042\notp1.mac = 0a:0b:0c:0d:0e:0f\n"
                "otp1.target = 7\notp2.color = 1\n",
            {true, true, false, false}, "BRMBX042", 7, sim_mcu_build_hw_target() == 7,
            {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
        IdentityCase{"OtherTargetDoesNotMatch",
            std::string("uid = ") + kUid + "\notp1.model = BRMBX042\notp1.target = 99\n", {true, false, false, false},
            "BRMBX042", 99, false, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        IdentityCase{"MagicWithTheWrongIndexIsInvalid",
            std::string("uid = ") + kUid + "\notp1.raw = 13370201" + hex(22, "00") + "\n", {false, false, false, false},
            "Unknown", -1, true, {0x02, 0x42, 0x52, 0x22, 0x00, 0x66}},
        IdentityCase{"OnlyByteBeyondTheRecordCountsAsEmpty",
            std::string("uid = ") + kUid + "\notp1.raw = " + hex(26, "ff") + "00\n", {false, false, false, false},
            "Unknown", -1, true, {0x02, 0x42, 0x52, 0x22, 0x00, 0x66}},
        IdentityCase{"KeyAndSignatureBlocks",
            std::string("uid = ") + kUid + "\notp3.raw = 13370301" + "01\notp4.raw = 13370401\n",
            {false, false, true, true}, "Unknown", -1, true, {0x02, 0x42, 0x52, 0x22, 0x00, 0x66}}),
    [](const testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

TEST(DeviceIdentity, UniqueIdIsStoredLastByteFirst) {
    SimMcuConfig config;
    config.identity_path = hal_scratch_file("identity.txt", std::string("uid = ") + kUid + "\n");
    uint8_t uid[12] = {};
    const DeviceRun run = hal_run(config, [&] {
        opal_hal_version_init();
        std::memcpy(uid, opal_hal_version_get_state()->hw_uid, 12);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // The exact reverse of kUid: its last byte, bb, comes first and its leading 00 comes last.
    const uint8_t expected[12] = {0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    EXPECT_EQ(std::memcmp(uid, expected, 12), 0);
}

TEST(DeviceIdentity, DefaultIdentityTakesTheChosenTarget) {
    SimMcuConfig config;
    // No identity file is given, so this value becomes the target in the default identity's first
    // block.
    config.hw_target = 42;
    uint8_t target = 0;
    bool match = true;
    const DeviceRun run = hal_run(config, [&] {
        opal_hal_version_init();
        target = opal_hal_version_get_hw_target();
        match = opal_hal_version_check_target_match();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(target, 42);
    // Written as a comparison because the test may be built for target 42 itself, and then a match
    // is right.
    EXPECT_EQ(match, sim_mcu_build_hw_target() == 42);
}

} // namespace

namespace {

// A file the virtual device cannot read stops it before it starts, naming the line.
TEST(IdentityFile, MalformedLineStopsTheVirtualDevice) {
    struct Case {
        const char* text;
        const char* line;
    };
    // In order: an id of two bytes instead of twelve, a model name of eleven characters, a size
    // that does not fit 16 bits, an unknown key, and a fifth OTP block where there are four.
    for (const Case c : {Case{"uid = 0011\n", "uid = 0011"}, Case{"otp1.model = TOOLONGNAME\n", "otp1.model"},
             Case{"flash_size_kb = 70000\n", "flash_size_kb"}, Case{"colour = white\n", "colour"},
             Case{"otp5.raw = 00\n", "otp5.raw"}}) {
        SimMcuConfig config;
        // The comment and the blank line are accepted but still counted, so the bad line is number
        // 3, as the expected message says.
        config.identity_path = hal_scratch_file("identity.txt", std::string("# ok\n\n") + c.text);
        // The call runs in a child process, since it exits with status 2; the message is matched
        // as a pattern against that child's error output.
        EXPECT_EXIT(
            sim_mcu_init(config), testing::ExitedWithCode(2), std::string(":3: malformed identity line: ") + c.line)
            << c.text;
    }
}

} // namespace
