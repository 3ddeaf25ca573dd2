// The bootloader dialog on its own, fed text chunk by chunk through a
// recording port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/system/updater/sl_updater/sl_updater_dialog.h"
#include "tests/kermit/kermit_test_support.h"

namespace {

// Stands in for the serial port. The dialog gets these static functions together with a context
// pointer, and each one that keeps something casts that pointer back to the port. What was sent,
// the rates asked for and the total delay pile up until the test assigns a new port.
struct RecordingPort {
    std::string sent;
    std::vector<uint32_t> rates;
    uint32_t delayed_ms = 0;

    static void send(void* c, const uint8_t* data, size_t size) {
        static_cast<RecordingPort*>(c)->sent.append(reinterpret_cast<const char*>(data), size);
    }
    static uint32_t set_baud_rate(void* c, uint32_t baud) {
        static_cast<RecordingPort*>(c)->rates.push_back(baud);
        // Returning the requested rate unchanged acts as a port without divider rounding.
        return baud;
    }
    // Detection reports failure, so the tests see just the rates the dialog asks for by itself.
    static bool detect(void*, uint32_t, uint32_t*) { return false; }
    static void delay(void* c, uint32_t ms) { static_cast<RecordingPort*>(c)->delayed_ms += ms; }
    // No image bytes are ever supplied; the tests go no further than the first packet of the
    // upload.
    static int32_t read(void*, uint8_t*, size_t) { return 0; }
};

const SlUpdaterDialogPort kPort = {RecordingPort::send, RecordingPort::set_baud_rate, RecordingPort::detect,
    RecordingPort::delay, RecordingPort::read, nullptr};

class SlUpdaterDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The dialog keeps working on `port` through the context pointer, so the fixture owns both
        // and frees the dialog in TearDown, before the members are destroyed.
        dialog = sl_updater_dialog_alloc(&kPort, &port);
        sl_updater_dialog_start(dialog, true, 0, 30);
    }
    void TearDown() override { sl_updater_dialog_free(dialog); }
    // Passes one received chunk to the dialog. The result is true while the attempt may go on and
    // false once it has to stop, as in the overflow test.
    bool feed(const std::string& text) {
        return sl_updater_dialog_receive(dialog, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    RecordingPort port;
    SlUpdaterDialog* dialog = nullptr;
};

TEST_F(SlUpdaterDialogTest, PromptSplitOverChunksIsMatchedOnceComplete) {
    // None of these pieces completes "Enter 'U'"; the closing quote arrives with the fourth chunk,
    // and only then may the answer go out.
    for (const char* piece : {"\r\nEn", "ter '", "U"}) {
        EXPECT_TRUE(feed(piece));
        EXPECT_EQ(port.sent, "");
    }
    EXPECT_TRUE(feed("' to continue"));
    EXPECT_EQ(port.sent, "U");
    EXPECT_EQ(sl_updater_dialog_get_state(dialog), Si917BootloaderStateBoot);
}

TEST_F(SlUpdaterDialogTest, TextAfterAMatchedPromptIsDiscardedWithIt) {
    EXPECT_TRUE(feed("Enter 'U'\r\nb Change UART Baud Rate\r\n"));
    EXPECT_EQ(port.sent, "U");
    EXPECT_TRUE(feed("Enter Next Command\r\n"));
    EXPECT_EQ(port.sent, "U") << "the baud-rate line came with the first prompt and went with it";
    EXPECT_TRUE(feed("b Change UART Baud Rate\r\n"));
    EXPECT_EQ(port.sent, "Ub");
}

// Each state answers its own prompt only; the radio stack's and the
// application image's prompts differ from the image-type menu on.
TEST_F(SlUpdaterDialogTest, MenuAnswersFollowTheImageKind) {
    struct Case {
        bool stack;
        const char* slot_prompt;
        const char* send_prompt;
        const char* answers; // after "Ub4U" and the leaders
    };
    const Case cases[] = {
        {true, "Enter Wireless Image No(0-f)", "Send NWP firmware(*.rps) ", "B0"},
        {false, "Enter M4 Image No(1-f)", "Send MCU firmware(*.rps)", "41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stack ? "radio stack" : "application");
        // The same dialog is started again for the second case, after the first left it in the
        // upload state, so this also checks that a start resets it. The port is cleared to make
        // `sent` begin empty.
        port = {};
        sl_updater_dialog_start(dialog, c.stack, 0, 30);
        feed("Enter 'U'");
        feed("Change UART Baud Rate\r\n");
        feed("0 9600\r\n5 115200\r\n");
        // Throttle 0 asks for 921600, which is menu row 4, hence the "4" in the sent text.
        EXPECT_EQ(port.rates, std::vector<uint32_t>{921600});
        EXPECT_EQ(port.sent, "Ub4U");
        feed("U");
        feed("Baud Rate was updated successfully!\r\n");
        EXPECT_EQ(port.sent, "Ub4UUU");
        // The other kind's prompt is not an answer.
        feed(c.stack ? "Enter M4 Image No(1-f)" : "Enter Wireless Image No(0-f)");
        EXPECT_EQ(port.sent, "Ub4UUU");
        feed("Enter Next Command");
        // This is the total since the port was cleared, so it also shows that no earlier step
        // asked for a delay.
        EXPECT_EQ(port.delayed_ms, 10u);
        feed(c.slot_prompt);
        // Skips the six characters of "Ub4UUU", leaving the image type and the slot: "B0" or "41".
        EXPECT_EQ(port.sent.substr(6), c.answers);
        const size_t before = port.sent.size();
        feed(c.send_prompt);
        EXPECT_EQ(sl_updater_dialog_get_state(dialog), Si917BootloaderStateKermitSend);
        // 0x01 is the mark that opens a Kermit packet. `before` is the index of the first byte
        // sent after the prompt.
        EXPECT_EQ(port.sent[before], 0x01) << "the Send-Init packet follows the send prompt";
    }
}

TEST_F(SlUpdaterDialogTest, TextWithoutAnyPromptFailsOnceItOutgrowsTheBuffer) {
    // Four quarters fill the buffer exactly, 4 * 512 = 2048 bytes, and are still accepted; the
    // single "y" makes the 2049 named in the log.
    const std::string noise(sl_updater_dialog_text_capacity / 4, 'x');
    for (int i = 0; i < 4; i++) EXPECT_TRUE(feed(noise));
    EXPECT_FALSE(feed("y"));
    EXPECT_NE(kermit_test_log().find("[E][SlUpdater] Received text overflow: 2049 bytes without a prompt"),
        std::string::npos);
}

TEST_F(SlUpdaterDialogTest, WatchdogBeforeTheInstallStopsTheAttempt) {
    uint32_t interval = sl_updater_dialog_idle_timeout_ms;
    EXPECT_FALSE(sl_updater_dialog_watchdog_expired(dialog, &interval));
    EXPECT_NE(kermit_test_log().find("[W][SlUpdater] Watchdog expired"), std::string::npos);
    // No prompt was fed, so the dialog is still in its initial state.
    EXPECT_NE(kermit_test_log().find("Stopping event loop, state: 0"), std::string::npos);
}

} // namespace
