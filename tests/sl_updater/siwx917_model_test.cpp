// The SiWx917 model's own rules, seen from the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/models/siwx917/siwx917_bootloader_host.h"

namespace {

// Sends text at `baud`, one frame after another from `*t`.
void send(Siwx917BootloaderHost& chip, uint64_t* t, const std::string& text, uint32_t baud = 115200) {
    // `t` runs on across calls, so several sends lie on one timeline. At 115200 baud a frame of
    // ten bits advances it by 10,000,000 / 115200 = 86 whole microseconds.
    for (char c : text) {
        *t += 10'000'000ull / baud;
        // The time is advanced before the byte is handed over, so each byte carries the time at
        // which its frame ends.
        chip.receive({*t, static_cast<uint8_t>(c), baud});
    }
}

// Empties the chip's output queue whatever the bytes' times, so each call returns just what was
// queued since the last one.
std::string said(Siwx917BootloaderHost& chip) {
    std::string text;
    while (chip.has_output()) text += static_cast<char>(chip.pop_output().byte);
    return text;
}

TEST(Siwx917Model, StaysSilentWhenReleasedWithBootSelectHigh) {
    Siwx917BootloaderHost chip;
    chip.release_from_reset(0, false);
    uint64_t t = 100000;
    // The zero byte is built by count because a plain "\0" literal would convert to an empty
    // string.
    send(chip, &t, std::string(1, '\0') + "U b 4 U");
    EXPECT_FALSE(chip.has_output());
}

TEST(Siwx917Model, BootloaderAnswersTheMenuInOrder) {
    Siwx917BootloaderHost chip;
    chip.release_from_reset(0, true);
    uint64_t t = 100000;
    send(chip, &t, std::string(1, '\0'));
    EXPECT_NE(said(chip).find("Enter 'U'"), std::string::npos);
    send(chip, &t, "U");
    const std::string menu = said(chip);
    EXPECT_NE(menu.find("Change UART Baud Rate\r\n"), std::string::npos);
    send(chip, &t, "b");
    const std::string rates = said(chip);
    // The last row is compared from the end: eight characters of text and two of line ending make
    // ten.
    EXPECT_EQ(rates.substr(rates.size() - 10), "5 115200\r\n");
    send(chip, &t, "3");
    EXPECT_EQ(chip.baud_rate(), 467712u); // 460800 + 1.5 %
    // Bytes at the old rate are not taken for a leader.
    send(chip, &t, "U");
    EXPECT_FALSE(chip.has_output());
    // The nominal 460800 is 1.5 % off the chip's real 467712, which is near enough for the leader
    // to be taken. The chip echoes it, and a second leader brings the success message.
    send(chip, &t, "U", 460800);
    EXPECT_EQ(said(chip), "U");
    send(chip, &t, "U", 467712);
    EXPECT_NE(said(chip).find("Baud Rate was updated successfully!"), std::string::npos);
    send(chip, &t, "4", 467712);
    EXPECT_NE(said(chip).find("Enter M4 Image No(1-f)"), std::string::npos);
    // The prompt offers 1 to f, so 0 is refused and the refusal shows in `error()`.
    send(chip, &t, "0", 467712); // slot 0 holds no application image
    EXPECT_EQ(chip.error(), "invalid image slot character");
}

TEST(Siwx917Model, BehaviourNamesSelectTheBehaviours) {
    struct Case {
        const char* name;
        bool known;
        Siwx917Behaviour behaviour;
    };
    const Case cases[] = {
        {"normal", true, Siwx917Behaviour::Normal},
        {"silent", true, Siwx917Behaviour::Silent},
        {"install-failure", true, Siwx917Behaviour::InstallFailure},
        {"nak", true, Siwx917Behaviour::NakOnPacket},
        {"wrong-sequence", true, Siwx917Behaviour::WrongSequence},
        {"short-send-init", true, Siwx917Behaviour::ShortSendInit},
        {"small-max-packet", true, Siwx917Behaviour::SmallMaxPacketLength},
        {"no-lock", true, Siwx917Behaviour::NoLockAtNewRate},
        {"garbage", true, Siwx917Behaviour::GarbageBetweenPrompts},
        {"slow-install", true, Siwx917Behaviour::SlowInstall},
        {"split-prompts", true, Siwx917Behaviour::SplitPrompts},
        {"Normal", false, Siwx917Behaviour::Normal},
        {"", false, Siwx917Behaviour::Normal},
    };
    for (const Case& c : cases) {
        Siwx917Behaviour b = Siwx917Behaviour::Normal;
        EXPECT_EQ(siwx917_behaviour_from_name(c.name, &b), c.known) << c.name;
        // For an unknown name just the return value is checked, not what is left in `b`.
        if (c.known) {
            EXPECT_EQ(b, c.behaviour) << c.name;
        }
    }
}

} // namespace
