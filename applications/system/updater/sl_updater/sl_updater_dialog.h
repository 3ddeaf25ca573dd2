// The SiWx917 ROM bootloader dialog: walks the bootloader's text menu, raises
// the UART speed, selects image type and slot, uploads the image with the
// Kermit sender and waits for the install result.
//
// The dialog is a state machine driven by received text. It owns no port,
// timer or file: its owner (the updater's event loop) feeds it every received
// chunk, calls the watchdog when the idle timer expires and the install
// progress on its tick, and stops the attempt whenever a call returns false.
#pragma once

#include <cstddef>
#include <cstdint>

// Dialog states. ChangeBaudRateSuccess keeps its number but is never entered.
enum Si917BootloaderState : uint8_t {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4,
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
};

enum Si917BootloaderMode : uint8_t {
    Si917BootloaderModeDefault = 0, // install an image
    Si917BootloaderModeProbe = 1,
};

// One row of the baud-rate menu: the character to answer and its rate.
struct SlUpdaterBaudeRate {
    char choice;
    uint32_t baudrate;
};

// Indexed by the baud throttle: each further attempt uses the next row.
inline constexpr SlUpdaterBaudeRate sl_updater_baudrate[] = {
    {'4', 921600},
    {'3', 460800},
    {'2', 230400},
    {'5', 115200},
    {'1', 38400},
    {'0', 9600},
};
inline constexpr uint8_t sl_updater_baudrate_count = sizeof(sl_updater_baudrate) / sizeof(sl_updater_baudrate[0]);

enum SlUpdaterProgressPhase : uint8_t {
    SL_UPDATER_PROGRESS_PHASE_UPLOADING = 0,
    SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL = 1,
};

typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t percentage, void* context);

// What the dialog needs from its owner; all called from the owner's thread.
struct SlUpdaterDialogPort {
    // Transmits the bytes with no timeout.
    void (*send)(void* context, const uint8_t* data, size_t size);
    // Switches the port's baud rate; returns the rate the port now reports.
    uint32_t (*set_baud_rate)(void* context, uint32_t baud_rate);
    // Measures the rate of the next received 0x55 character and keeps it.
    // @retval true  detected; `baud_rate` holds the rate now in force
    // @retval false no detection within `timeout_ms`
    bool (*detect_baud_rate)(void* context, uint32_t timeout_ms, uint32_t* baud_rate);
    void (*delay_ms)(void* context, uint32_t ms);
    // Reads the image, as the Kermit sender's source (0 at end, negative on error).
    int32_t (*file_read)(void* context, uint8_t* buffer, size_t length);
    // Install progress; may be null.
    SlUpdaterProgressCallback progress;
};

struct SlUpdaterDialog;

// Longest received text kept while no prompt matches.
inline constexpr size_t sl_updater_dialog_text_capacity = 2048;
inline constexpr uint32_t sl_updater_dialog_idle_timeout_ms = 3000;

SlUpdaterDialog* sl_updater_dialog_alloc(const SlUpdaterDialogPort* port, void* context);
void sl_updater_dialog_free(SlUpdaterDialog* dialog);

// Begins an attempt: state Init, no text, Kermit sender reset. Throttles
// above the last row use the last row; above 6 is fatal.
void sl_updater_dialog_start(
    SlUpdaterDialog* dialog, bool is_stack_image, uint8_t baud_throttle, uint8_t install_timeout_seconds);

// Appends a received chunk and runs the dialog step. Null data or size 0 is
// fatal.
// @retval true  the attempt goes on
// @retval false stop: the install result arrived ("Install success" or
//               "Install failed"), the Kermit transfer failed ("Kermit error"),
//               the text outgrew its buffer ("Received text overflow"), or
//               the state is invalid
bool sl_updater_dialog_receive(SlUpdaterDialog* dialog, const uint8_t* data, size_t size);

// The idle timer expired after `*interval_ms`. Waiting for the install, the
// first expiry switches the interval to the install timeout.
// @retval true  keep running with the (possibly new) `*interval_ms`
// @retval false stop: "Watchdog expired"
bool sl_updater_dialog_watchdog_expired(SlUpdaterDialog* dialog, uint32_t* interval_ms);

// Reports the install progress from the idle timer's interval and the time
// left, once the timer runs with the install timeout; otherwise nothing.
void sl_updater_dialog_install_progress(SlUpdaterDialog* dialog, uint32_t interval_ms, uint32_t remaining_ms);

// The serial receive buffer overflowed: bytes were lost, so the attempt
// cannot go on. Always returns false (stop).
bool sl_updater_dialog_receive_overflowed(SlUpdaterDialog* dialog);

Si917BootloaderState sl_updater_dialog_get_state(const SlUpdaterDialog* dialog);
bool sl_updater_dialog_is_installed(const SlUpdaterDialog* dialog);
