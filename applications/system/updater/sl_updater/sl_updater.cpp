// SlUpdater: the bootloader dialog wired to the event loop, the serial line,
// the reset lines and the image file.
#include "applications/system/updater/sl_updater/sl_updater.h"

#include <cstdlib>
#include <cstring>

#include "applications/services/storage/storage.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/event_loop.h"
#include "lib/opal/core/event_loop_timer.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/stream_buffer.h"

namespace {

// Runs one install attempt on a private event loop. Received bytes go from the interrupt into a
// stream buffer, whose loop callback hands them to the dialog; the dialog answers through port
// functions that forward to the serial line. When a dialog call returns false the loop stops, and
// the result is then read from the dialog's state. Received data restarts the idle timer, which
// ends a silent attempt, while the tick only reports install progress.
constexpr const char* kTag = "SlUpdater";
constexpr uint32_t kResetBaud = 115200;

// Shared by all updaters and looked up on each call. Change it only between runs, since open,
// reset and close of one run must reach the same line.
const SlUpdaterLine* g_line = &sl_updater_line_usart2;
void* g_line_context = nullptr;

} // namespace

struct SlUpdater {
    OpalEventLoop* event_loop;
    OpalStreamBuffer* rx_buffer;
    SlUpdaterDialog* dialog;     // keeps the received text not yet consumed
    bool line_open;              // the port is borrowed
    volatile bool rx_overflowed; // set from interrupt context
    OpalEventLoopTimer* idle_timer;
    Storage* storage;
    File* firmware_file;
    uint64_t firmware_size;
    // The dialog keeps the address of this member, so it must live as long as the dialog.
    SlUpdaterDialogPort port;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
};

namespace {

void updater_send(void*, const uint8_t* data, size_t size) { g_line->send(g_line_context, data, size); }

uint32_t updater_set_baud_rate(void*, uint32_t baud_rate) { return g_line->set_baud_rate(g_line_context, baud_rate); }

bool updater_detect_baud_rate(void*, uint32_t timeout_ms, uint32_t* baud_rate) {
    return g_line->detect_baud_rate(g_line_context, timeout_ms, baud_rate);
}

void updater_delay_ms(void*, uint32_t ms) { opal_delay_ms(ms); }

int32_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length) {
    auto* updater = static_cast<SlUpdater*>(context);
    const size_t n = storage_file_read(updater->firmware_file, buffer, length);
    // A read that fails is not the end of the image: sent as an end, the
    // chip would install the image cut short.
    const FS_Error error = storage_file_get_error(updater->firmware_file);
    if (error != FSE_OK || (n == 0 && storage_file_tell(updater->firmware_file) < updater->firmware_size)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Image read failed at %lu of %lu bytes: error %d",
            static_cast<unsigned long>(storage_file_tell(updater->firmware_file)),
            static_cast<unsigned long>(updater->firmware_size), static_cast<int>(error));
        return -1;
    }
    if (n > 0 && updater->progress_callback) {
        const uint64_t position = storage_file_tell(updater->firmware_file);
        updater->progress_callback(SL_UPDATER_PROGRESS_PHASE_UPLOADING,
            static_cast<uint8_t>(position * 100 / (updater->firmware_size + 1)), updater->progress_callback_context);
    }
    return static_cast<int32_t>(n);
}

void updater_progress(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
    auto* updater = static_cast<SlUpdater*>(context);
    if (updater->progress_callback) updater->progress_callback(phase, percentage, updater->progress_callback_context);
}

// Interrupt context: only the stream buffer is touched.
void sl_updater_serial_rx(const uint8_t* data, size_t size, void* context) {
    auto* updater = static_cast<SlUpdater*>(context);
    if (opal_stream_buffer_send(updater->rx_buffer, data, size, 0) != size) updater->rx_overflowed = true;
}

void sl_updater_rx_buffer_callback(OpalEventLoopObject*, void* context) {
    auto* updater = static_cast<SlUpdater*>(context);
    opal_event_loop_timer_restart(updater->idle_timer);
    uint8_t chunk[sl_updater_rx_buffer_size];
    const size_t n = opal_stream_buffer_receive(updater->rx_buffer, chunk, sizeof(chunk), 0);
    bool running = true;
    if (updater->rx_overflowed) {
        // Bytes were dropped: the transfer cannot be trusted any more.
        running = sl_updater_dialog_receive_overflowed(updater->dialog);
    } else if (n > 0) {
        running = sl_updater_dialog_receive(updater->dialog, chunk, n);
    }
    if (!running) opal_event_loop_stop(updater->event_loop);
}

void sl_update_idle_timer_callback(void* context) {
    auto* updater = static_cast<SlUpdater*>(context);
    uint32_t interval = opal_event_loop_timer_get_interval(updater->idle_timer);
    const uint32_t before = interval;
    if (!sl_updater_dialog_watchdog_expired(updater->dialog, &interval)) {
        opal_event_loop_stop(updater->event_loop);
        return;
    }
    if (interval != before) opal_event_loop_timer_start(updater->idle_timer, interval);
}

// Passes the timer's own interval and remaining time, so install progress needs no separate clock.
void sl_updater_tick(void* context) {
    auto* updater = static_cast<SlUpdater*>(context);
    sl_updater_dialog_install_progress(updater->dialog, opal_event_loop_timer_get_interval(updater->idle_timer),
        opal_event_loop_timer_get_remaining_time(updater->idle_timer));
}

bool sl_update_inner_run(
    SlUpdater* updater, bool is_stack_image, uint8_t install_timeout_seconds, uint8_t baud_throttle) {
    if (!g_line->open(g_line_context, kResetBaud, sl_updater_serial_rx, updater)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Serial port unavailable");
        return false;
    }
    updater->line_open = true;
    updater->rx_overflowed = false;
    // Bytes left from an earlier attempt belong to that attempt.
    uint8_t stale[64];
    while (opal_stream_buffer_receive(updater->rx_buffer, stale, sizeof(stale), 0) > 0) {}
    sl_updater_dialog_start(updater->dialog, is_stack_image, baud_throttle, install_timeout_seconds);
    opal_event_loop_timer_start(updater->idle_timer, sl_updater_dialog_idle_timeout_ms);
    g_line->reset_chip(g_line_context, true);
    const uint8_t kick = 0x00;
    g_line->send(g_line_context, &kick, 1);
    opal_event_loop_run(updater->event_loop);
    const bool installed = sl_updater_dialog_is_installed(updater->dialog);
    g_line->reset_chip(g_line_context, false);
    g_line->close(g_line_context);
    updater->line_open = false;
    return installed;
}

} // namespace

void sl_updater_line_set(const SlUpdaterLine* line, void* context) {
    g_line = line ? line : &sl_updater_line_usart2;
    g_line_context = context;
}

SlUpdater* sl_updater_alloc() {
    opal_log_print_format(OpalLogLevelInfo, kTag, "Starting");
    auto* updater = static_cast<SlUpdater*>(malloc(sizeof(SlUpdater)));
    memset(updater, 0, sizeof(*updater));
    updater->event_loop = opal_event_loop_alloc();
    updater->rx_buffer = opal_stream_buffer_alloc(sl_updater_rx_buffer_size, 1);
    // Filled before the dialog is allocated. The updater is passed as context to all of these
    // functions, though only the file read and the progress function use it.
    updater->port = {updater_send, updater_set_baud_rate, updater_detect_baud_rate, updater_delay_ms,
        kermit_src_file_read, updater_progress};
    updater->dialog = sl_updater_dialog_alloc(&updater->port, updater);
    updater->storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
    updater->firmware_file = storage_file_alloc(updater->storage);
    updater->idle_timer = opal_event_loop_timer_alloc(
        updater->event_loop, sl_update_idle_timer_callback, OpalEventLoopTimerTypePeriodic, updater);
    opal_event_loop_subscribe_stream_buffer(
        updater->event_loop, updater->rx_buffer, OpalEventLoopEventIn, sl_updater_rx_buffer_callback, updater);
    opal_event_loop_tick_set(updater->event_loop, sl_updater_tick_ms, sl_updater_tick, updater);
    return updater;
}

void sl_updater_free(SlUpdater* updater) {
    opal_check(updater);
    opal_event_loop_timer_free(updater->idle_timer);
    // The timer, the subscription and the tick are removed while the loop still exists, and the
    // buffer is freed only once nothing is subscribed to it.
    opal_event_loop_unsubscribe(updater->event_loop, reinterpret_cast<OpalEventLoopObject*>(updater->rx_buffer));
    opal_event_loop_tick_set(updater->event_loop, 0, nullptr, nullptr);
    sl_updater_dialog_free(updater->dialog);
    opal_event_loop_free(updater->event_loop);
    opal_stream_buffer_free(updater->rx_buffer);
    storage_file_free(updater->firmware_file);
    opal_record_close(RECORD_STORAGE);
    free(updater);
    opal_log_print_format(OpalLogLevelInfo, kTag, "Stopped");
}

void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context) {
    opal_check(updater);
    updater->progress_callback = callback;
    updater->progress_callback_context = context;
}

bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image, uint8_t install_timeout_seconds,
    uint8_t baud_throttle) {
    opal_check(updater);
    opal_check(firmware_path);
    opal_check(!updater->line_open);
    opal_check(baud_throttle <= 6);
    if (!storage_file_open(updater->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Failed to open firmware file");
        return false;
    }
    updater->firmware_size = storage_file_size(updater->firmware_file);
    const bool installed = sl_update_inner_run(updater, is_stack_image, install_timeout_seconds, baud_throttle);
    storage_file_close(updater->firmware_file);
    return installed;
}
