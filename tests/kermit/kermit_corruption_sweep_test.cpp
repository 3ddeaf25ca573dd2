// Fault sweeps over a small upload: count the bytes of a clean run in one
// direction, then repeat the run flipping one bit of each of those bytes in
// turn. No corrupted run may deliver a wrong image or finish as if nothing
// happened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/models/siwx917/kermit_receiver_host.h"
#include "tests/kermit/kermit_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct SweepRun {
    bool sender_ok;
    bool sender_done;
    KermitReceiverHost receiver;
    size_t bytes_seen = 0; // in the swept direction
};

// Runs one upload; `corrupt_at` names the byte (counted in the swept
// direction) that is flipped with `mask`, or SIZE_MAX for a clean run.
void run_upload(SweepRun& run, const Bytes& image, bool sweep_replies, size_t corrupt_at, uint8_t mask) {
    KermitSenderHarness sender(image);
    auto corrupt = [&](Bytes bytes) {
        for (uint8_t& b : bytes) {
            if (run.bytes_seen++ == corrupt_at) b ^= mask;
        }
        return bytes;
    };
    sender.on_send = [&](const Bytes& bytes) { run.receiver.feed(sweep_replies ? bytes : corrupt(bytes)); };
    run.sender_ok = sender.run([&] {
        Bytes reply = run.receiver.take_output();
        return sweep_replies ? corrupt(reply) : reply;
    });
    run.sender_done = !kermit_is_active(sender.sender());
}

// Three data packets of prefixed and plain bytes, at a small maximum length.
const Bytes kImage = kermit_test_every_byte_image(300);
const KermitReceiverConfig kSmallPackets{.max_packet_length = 94, .max_ext_packet_length = 260};

TEST(KermitCorruptionSweep, EveryCorruptedByteIsCaughtOrHarmless) {
    struct Direction {
        const char* name;
        bool replies; // sweep the receiver's replies, else the sender's packets
    };
    const Direction directions[] = {{"packets to the receiver", false}, {"replies to the sender", true}};
    const uint8_t masks[] = {0x01, 0x20, 0x40, 0x80};
    for (const Direction& d : directions) {
        SweepRun clean{false, false, KermitReceiverHost(kSmallPackets)};
        run_upload(clean, kImage, d.replies, SIZE_MAX, 0);
        ASSERT_TRUE(clean.sender_ok && clean.sender_done && clean.receiver.is_done());
        ASSERT_GT(clean.bytes_seen, 50u);
        size_t caught = 0;
        for (uint8_t mask : masks) {
            for (size_t at = 0; at < clean.bytes_seen; at++) {
                SCOPED_TRACE(std::string(d.name) + ", byte " + std::to_string(at) + ", mask " + std::to_string(mask));
                SweepRun run{false, false, KermitReceiverHost(kSmallPackets)};
                run_upload(run, kImage, d.replies, at, mask);
                const bool delivered = run.receiver.has_file();
                if (delivered) {
                    EXPECT_TRUE(run.receiver.file_data() == kImage);
                }
                // The sender may only call the transfer done when the
                // receiver acknowledged every packet of the real image.
                if (run.sender_ok && run.sender_done) {
                    EXPECT_TRUE(run.receiver.is_done());
                    EXPECT_TRUE(run.receiver.file_data() == kImage);
                } else {
                    caught++;
                }
            }
        }
        // Both sides send nothing outside packets here, and a single flipped
        // bit always changes the type-1 check or the framing, so every
        // corruption must end the transfer.
        EXPECT_EQ(caught, clean.bytes_seen * 4) << d.name;
    }
}

} // namespace
