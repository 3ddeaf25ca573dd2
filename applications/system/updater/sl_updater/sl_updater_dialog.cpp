// SiWx917 ROM bootloader dialog. Runs in the update worker's thread only.
//
// Matching a prompt: the prompt is looked for anywhere in the text received
// so far; when found, all of that text is dropped (text after the prompt
// included) and the state's answer is sent. The bootloader prints each prompt
// only after the previous answer, so nothing it says later is lost.
#include "applications/system/updater/sl_updater/sl_updater_dialog.h"

#include <cstdlib>
#include <cstring>

#include "applications/system/updater/helpers/kermit.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"

// --- constants ---------------------------------------------------------------

namespace {

// Walks the bootloader's menus as a state machine over received text. Each chunk is appended to a
// fixed buffer and triggers one step, in which a matching prompt sends the state's answer and
// selects the next state. After the upload prompt the same buffer feeds the Kermit sender, and
// once that is done the text is searched for the install result. A return of false ends the loop
// on success as well as on failure, so the outcome must be read from the state. Each attempt has
// to begin with the start function, which clears the text and the sender.
constexpr const char* kTag = "SlUpdater";

// In ASCII this is 0x55, the byte the line's rate detection measures.
constexpr uint8_t kLeader = 'U';
constexpr uint8_t kKermitTimeoutSeconds = 2;
// Bounds a blocking wait inside the receive path; the event loop handles nothing else until the
// detection returns.
constexpr uint32_t kAutoBaudTimeoutMs = 13000;
constexpr uint32_t kImageTypeDelayMs = 10;

// The prompt each state waits for, for the radio stack and the application
// image; null where the state does not wait for a prompt.
struct Prompt {
    const char* stack;
    const char* application;
};
// Indexed directly by the dialog state, so the rows must keep the order of the state enum. A state
// with null prompts has to be handled in dialog_step before the prompt search.
constexpr Prompt kPrompts[] = {
    /* Init */ {"Enter 'U'", "Enter 'U'"},
    /* Boot */ {"Change UART Baud Rate\r\n", "Change UART Baud Rate\r\n"},
    /* ChangeBaudRate */ {"5 115200\r\n", "5 115200\r\n"},
    /* ChangeBaudRateNewLeader */ {"Baud Rate was updated successfully!", "Baud Rate was updated successfully!"},
    /* ChangeBaudRateSuccess */ {nullptr, nullptr},
    /* SetImageType */ {"Enter Next Command", "Enter Next Command"},
    /* SetImageSlot */ {"Enter Wireless Image No(0-f)", "Enter M4 Image No(1-f)"},
    /* KermitInit */ {"Send NWP firmware(*.rps) ", "Send MCU firmware(*.rps)"},
    /* KermitSend */ {nullptr, nullptr},
    /* WaitInstall */ {nullptr, nullptr},
    /* InstallSuccess */ {nullptr, nullptr},
    /* InstallFail */ {nullptr, nullptr},
};
// Used to reject a state outside the table before it becomes an index.
constexpr size_t kStateCount = sizeof(kPrompts) / sizeof(kPrompts[0]);

constexpr const char* kInstallSuccess = "Upgradation Successful";
constexpr const char* kInstallFailed = "Upgradation Failed";

// Answers of the image-type and slot menus.
constexpr uint8_t kImageTypeStack = 'B';
constexpr uint8_t kImageTypeApplication = '4';
constexpr uint8_t kSlotStack = '0';
constexpr uint8_t kSlotApplication = '1';

} // namespace

// --- types -------------------------------------------------------------------

// Invariant: rx_length <= sl_updater_dialog_text_capacity.
struct SlUpdaterDialog {
    const SlUpdaterDialogPort* port;
    void* port_context;
    kermit_io_t kermit_io; // the sender's callbacks, routed to the port
    kermit_t* kermit;      // owned
    Si917BootloaderState state;
    Si917BootloaderMode mode;
    bool is_stack_image;
    uint8_t baud_throttle; // row of sl_updater_baudrate in use
    uint8_t install_timeout_seconds;
    size_t rx_length; // bytes of received text kept
    uint8_t rx_text[sl_updater_dialog_text_capacity];
};

// --- internal helpers --------------------------------------------------------

namespace {

// The port's send reports no count, so the full length is returned and the Kermit sender takes the
// packet as sent.
int32_t kermit_comms_send(void* context, const uint8_t* buffer, size_t length) {
    auto* dialog = static_cast<SlUpdaterDialog*>(context);
    opal_log_print_format(OpalLogLevelTrace, kTag, "Sending %d bytes", static_cast<int>(length));
    dialog->port->send(dialog->port_context, buffer, length);
    return static_cast<int32_t>(length);
}

int32_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length) {
    auto* dialog = static_cast<SlUpdaterDialog*>(context);
    return dialog->port->file_read(dialog->port_context, buffer, length);
}

void send_byte(SlUpdaterDialog* dialog, uint8_t byte) { dialog->port->send(dialog->port_context, &byte, 1); }

void report(SlUpdaterDialog* dialog, SlUpdaterProgressPhase phase, uint8_t percentage) {
    if (dialog->port->progress) dialog->port->progress(phase, percentage, dialog->port_context);
}

bool text_contains(const SlUpdaterDialog* dialog, const char* needle) {
    const size_t n = strlen(needle);
    if (n > dialog->rx_length) return false;
    for (size_t at = 0; at + n <= dialog->rx_length; at++) {
        if (memcmp(dialog->rx_text + at, needle, n) == 0) return true;
    }
    return false;
}

// Looks for the state's prompt; a match drops all received text.
bool take_prompt(SlUpdaterDialog* dialog, const char* prompt) {
    if (!text_contains(dialog, prompt)) return false;
    dialog->rx_length = 0;
    return true;
}

// The state must already be known to lie within the table. The result is null for states that wait
// for no prompt.
const char* prompt_of(const SlUpdaterDialog* dialog) {
    const Prompt& p = kPrompts[dialog->state];
    return dialog->is_stack_image ? p.stack : p.application;
}

// Returns false so that callers can log and end the loop in one statement. It leaves the state
// alone, which is how success stays distinguishable from failure.
bool stop(SlUpdaterDialog* dialog) {
    opal_log_print_format(OpalLogLevelInfo, kTag, "Stopping event loop, state: %d", dialog->state);
    return false;
}

void change_baud_rate(SlUpdaterDialog* dialog) {
    const SlUpdaterBaudeRate& row = sl_updater_baudrate[dialog->baud_throttle];
    const char choice[2] = {row.choice, 0};
    send_byte(dialog, static_cast<uint8_t>(row.choice));
    opal_log_print_format(OpalLogLevelInfo, kTag, "UART Baud Rate speed request sent: %s", choice);
    const uint32_t reference = dialog->port->set_baud_rate(dialog->port_context, row.baudrate);
    opal_log_print_format(OpalLogLevelInfo, kTag, "Reference baud set %ld", static_cast<long>(reference));
    send_byte(dialog, kLeader);
    uint32_t detected = reference;
    if (dialog->port->detect_baud_rate(dialog->port_context, kAutoBaudTimeoutMs, &detected)) {
        opal_log_print_format(OpalLogLevelInfo, kTag, "Baud rate auto set %ld", static_cast<long>(detected));
    } else {
        // The dialog goes on at the reference rate.
        opal_log_print_format(OpalLogLevelError, kTag, "Baud rate auto set failed");
    }
    dialog->state = Si917BootloaderStateChangeBaudRateNewLeader;
}

bool wait_install_step(SlUpdaterDialog* dialog) {
    if (take_prompt(dialog, kInstallSuccess)) {
        opal_log_print_format(OpalLogLevelWarn, kTag, "Install success");
        dialog->state = Si917BootloaderStateInstallSuccess;
        return stop(dialog);
    }
    if (take_prompt(dialog, kInstallFailed)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Install failed");
        dialog->state = Si917BootloaderStateInstallFail;
        return stop(dialog);
    }
    return true;
}

// Feeds the Kermit sender one byte at a time so that whatever follows the
// last acknowledgement (the install result may come in the same chunk) stays
// in the text for the next state.
bool kermit_send_step(SlUpdaterDialog* dialog) {
    size_t used = 0;
    while (used < dialog->rx_length && kermit_is_active(dialog->kermit)) {
        if (!kermit_feed_serial_data(dialog->kermit, dialog->rx_text + used, 1)) {
            opal_log_print_format(OpalLogLevelError, kTag, "Kermit error");
            return stop(dialog);
        }
        used++;
    }
    memmove(dialog->rx_text, dialog->rx_text + used, dialog->rx_length - used);
    dialog->rx_length -= used;
    if (kermit_is_active(dialog->kermit)) return true;
    opal_log_print_format(OpalLogLevelInfo, kTag, "Kermit upload complete");
    dialog->state = Si917BootloaderStateWaitInstall;
    report(dialog, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0);
    return wait_install_step(dialog);
}

bool dialog_step(SlUpdaterDialog* dialog) {
    if (dialog->state >= kStateCount) {
        opal_log_print_format(OpalLogLevelError, kTag, "Invalid state: %d", dialog->state);
        return stop(dialog);
    }
    if (dialog->state == Si917BootloaderStateChangeBaudRateNewLeader) {
        // Until the bootloader confirms, every chunk is answered with a leader.
        send_byte(dialog, kLeader);
        opal_log_print_format(OpalLogLevelInfo, kTag, "New Leader sent: %c", kLeader);
    }
    switch (dialog->state) {
    case Si917BootloaderStateKermitSend: return kermit_send_step(dialog);
    case Si917BootloaderStateWaitInstall: return wait_install_step(dialog);
    case Si917BootloaderStateInstallSuccess:
    case Si917BootloaderStateInstallFail:
    case Si917BootloaderStateChangeBaudRateSuccess: return stop(dialog);
    default: break;
    }
    if (!take_prompt(dialog, prompt_of(dialog))) return true;
    switch (dialog->state) {
    case Si917BootloaderStateInit:
        send_byte(dialog, kLeader);
        opal_log_print_format(OpalLogLevelInfo, kTag, "Leader sent: %c", kLeader);
        dialog->state = Si917BootloaderStateBoot;
        break;
    case Si917BootloaderStateBoot:
        send_byte(dialog, 'b');
        opal_log_print_format(OpalLogLevelInfo, kTag, "UART Baud Rate change request sent: %c", 'b');
        dialog->state = Si917BootloaderStateChangeBaudRate;
        break;
    case Si917BootloaderStateChangeBaudRate: change_baud_rate(dialog); break;
    case Si917BootloaderStateChangeBaudRateNewLeader:
        opal_log_print_format(OpalLogLevelInfo, kTag, "BL baud rate set to %ld",
            static_cast<long>(sl_updater_baudrate[dialog->baud_throttle].baudrate));
        dialog->state = Si917BootloaderStateSetImageType;
        break;
    case Si917BootloaderStateSetImageType: {
        const uint8_t type = dialog->is_stack_image ? kImageTypeStack : kImageTypeApplication;
        dialog->port->delay_ms(dialog->port_context, kImageTypeDelayMs);
        send_byte(dialog, type);
        opal_log_print_format(OpalLogLevelInfo, kTag, "Image type set to: %c", type);
        dialog->state = Si917BootloaderStateSetImageSlot;
        break;
    }
    case Si917BootloaderStateSetImageSlot: {
        const uint8_t slot = dialog->is_stack_image ? kSlotStack : kSlotApplication;
        send_byte(dialog, slot);
        opal_log_print_format(OpalLogLevelInfo, kTag, "Image slot set to: %c", slot);
        dialog->state = Si917BootloaderStateKermitInit;
        break;
    }
    case Si917BootloaderStateKermitInit:
        opal_log_print_format(OpalLogLevelWarn, kTag, "Kermit init");
        dialog->state = Si917BootloaderStateKermitSend;
        if (!kermit_start(dialog->kermit, kKermitTimeoutSeconds)) {
            opal_log_print_format(OpalLogLevelError, kTag, "Kermit error");
            return stop(dialog);
        }
        break;
    default: break;
    }
    return true;
}

} // namespace

// --- public functions --------------------------------------------------------

SlUpdaterDialog* sl_updater_dialog_alloc(const SlUpdaterDialogPort* port, void* context) {
    opal_check(port);
    auto* dialog = static_cast<SlUpdaterDialog*>(malloc(sizeof(SlUpdaterDialog)));
    // Zeroing leaves the dialog in the state numbered 0 with no text, but an attempt still needs
    // sl_updater_dialog_start.
    memset(dialog, 0, sizeof(*dialog));
    dialog->port = port;
    dialog->port_context = context;
    dialog->kermit_io = {kermit_src_file_read, kermit_comms_send};
    // The dialog is the sender's context, so both callbacks can reach the port through it.
    dialog->kermit = kermit_alloc(&dialog->kermit_io, dialog);
    dialog->mode = Si917BootloaderModeDefault;
    return dialog;
}

void sl_updater_dialog_free(SlUpdaterDialog* dialog) {
    opal_check(dialog);
    // Goes first, because the sender refers to callbacks stored inside the dialog.
    kermit_free(dialog->kermit);
    free(dialog);
}

void sl_updater_dialog_start(
    SlUpdaterDialog* dialog, bool is_stack_image, uint8_t baud_throttle, uint8_t install_timeout_seconds) {
    opal_check(dialog);
    opal_check(baud_throttle <= 6);
    dialog->is_stack_image = is_stack_image;
    dialog->baud_throttle = baud_throttle < sl_updater_baudrate_count ? baud_throttle : sl_updater_baudrate_count - 1;
    dialog->install_timeout_seconds = install_timeout_seconds;
    dialog->state = Si917BootloaderStateInit;
    dialog->rx_length = 0;
    kermit_reset_state(dialog->kermit);
}

bool sl_updater_dialog_receive(SlUpdaterDialog* dialog, const uint8_t* data, size_t size) {
    opal_check(dialog);
    opal_check(data);
    opal_check(size > 0);
    if (size > sl_updater_dialog_text_capacity - dialog->rx_length) {
        // The bootloader talks in short prompts; this much unmatched text
        // means the dialog has lost its way.
        opal_log_print_format(OpalLogLevelError, kTag, "Received text overflow: %u bytes without a prompt",
            static_cast<unsigned>(dialog->rx_length + size));
        return stop(dialog);
    }
    memcpy(dialog->rx_text + dialog->rx_length, data, size);
    dialog->rx_length += size;
    return dialog_step(dialog);
}

bool sl_updater_dialog_watchdog_expired(SlUpdaterDialog* dialog, uint32_t* interval_ms) {
    opal_check(dialog);
    opal_check(interval_ms);
    const uint32_t install_ms = dialog->install_timeout_seconds * 1000u;
    if (dialog->state == Si917BootloaderStateWaitInstall && *interval_ms != install_ms) {
        *interval_ms = install_ms;
        opal_log_print_format(
            OpalLogLevelInfo, kTag, "Setting install timeout to %d seconds", dialog->install_timeout_seconds);
        return true;
    }
    opal_log_print_format(OpalLogLevelWarn, kTag, "Watchdog expired");
    return stop(dialog);
}

void sl_updater_dialog_install_progress(SlUpdaterDialog* dialog, uint32_t interval_ms, uint32_t remaining_ms) {
    opal_check(dialog);
    if (dialog->state != Si917BootloaderStateWaitInstall) return;
    if (interval_ms == 0 || interval_ms != dialog->install_timeout_seconds * 1000u) return;
    if (remaining_ms > interval_ms) remaining_ms = interval_ms;
    report(dialog, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL,
        static_cast<uint8_t>(static_cast<uint64_t>(interval_ms - remaining_ms) * 100 / interval_ms));
}

// Ends the attempt without changing the state, because a gap in the received bytes can hide a
// prompt or damage an acknowledgement.
bool sl_updater_dialog_receive_overflowed(SlUpdaterDialog* dialog) {
    opal_check(dialog);
    opal_log_print_format(OpalLogLevelError, kTag, "Serial receive buffer full");
    return stop(dialog);
}

Si917BootloaderState sl_updater_dialog_get_state(const SlUpdaterDialog* dialog) {
    opal_check(dialog);
    return dialog->state;
}

// Meaningful once the loop has stopped; before that, false can also mean that the install is still
// running.
bool sl_updater_dialog_is_installed(const SlUpdaterDialog* dialog) {
    opal_check(dialog);
    return dialog->state == Si917BootloaderStateInstallSuccess;
}
