// The SiWx917 ROM bootloader dialog's reading of received text (menus,
// prompts, the baud-rate handshake, the Kermit answers and the install
// result): the input after two control bytes is fed as received chunks.
#include "applications/system/updater/sl_updater/sl_updater_dialog.h"
#include "tests/fuzz/fuzz_device.h"

namespace {

struct Owner {
    size_t file_at;
};

void send(void*, const uint8_t*, size_t) {}
uint32_t set_baud_rate(void*, uint32_t baud_rate) { return baud_rate; }
bool detect_baud_rate(void*, uint32_t, uint32_t* baud_rate) {
    *baud_rate = 115200;
    return true;
}
void delay_ms(void*, uint32_t) {}
int32_t file_read(void* context, uint8_t* buffer, size_t length) {
    auto* owner = static_cast<Owner*>(context);
    constexpr size_t kImageSize = 3000;
    size_t n = kImageSize - owner->file_at;
    if (n > length) n = length;
    for (size_t i = 0; i < n; i++) buffer[i] = static_cast<uint8_t>(owner->file_at + i);
    owner->file_at += n;
    return static_cast<int32_t>(n);
}
void progress(SlUpdaterProgressPhase, uint8_t, void*) {}

const SlUpdaterDialogPort kPort = {send, set_baud_rate, detect_baud_rate, delay_ms, file_read, progress};

} // namespace

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) {
    if (size < 2) return;
    Owner owner = {0};
    SlUpdaterDialog* dialog = sl_updater_dialog_alloc(&kPort, &owner);
    sl_updater_dialog_start(dialog, (data[0] & 0x80) != 0, data[0] % 7, 30);
    const uint8_t watchdog_every = data[1];
    size_t chunk = 0;
    // Each 0xFF ends a received chunk (the bootloader's text and the
    // receiver's packets never hold one).
    for (size_t at = 2; at < size; chunk++) {
        size_t end = at;
        while (end < size && data[end] != 0xFF) end++;
        if (end > at && !sl_updater_dialog_receive(dialog, data + at, end - at)) break;
        at = end + 1;
        if (watchdog_every != 0 && chunk % watchdog_every == 0) {
            uint32_t interval_ms = 3000;
            if (!sl_updater_dialog_watchdog_expired(dialog, &interval_ms)) break;
            sl_updater_dialog_install_progress(dialog, interval_ms, interval_ms / 2);
        }
    }
    (void)sl_updater_dialog_get_state(dialog);
    (void)sl_updater_dialog_is_installed(dialog);
    sl_updater_dialog_free(dialog);
}
