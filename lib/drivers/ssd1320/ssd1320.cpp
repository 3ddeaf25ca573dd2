// SSD1320 driver: command transfers, the initialisation table walk and frame
// writes. DC selects commands (low) or display data (high).

#include "ssd1320.h"

#include "lib/opal/core/check.h"

#include <cstring>

// clang-format off
const uint8_t display_init_table_ssd1320[kSsd1320InitTableBytes] = {
    0x00, Cmd1320_DisplayOff,
    0x01, Cmd1320_DisplayClockDiv, 0x22,
    0x01, Cmd1320_MultiplexRatio, 0x4F, // 80 lines
    0x01, Cmd1320_DisplayOffset, 0x78,
    0x01, Cmd1320_DisplayStartLine, 0x00,
    0x00, Cmd1320_SegmentRemap1,
    0x00, Cmd1320_ComOutputScanDirNormal,
    0x01, Cmd1320_SegPinsHardwareConfig, 0x32,
    0x01, Cmd1320_ContrastControl, 0x27,
    0x01, Cmd1320_PrechargeVoltage, 0x10,
    0x01, Cmd1320_PhaseLength, 0x42,
    0x01, Cmd1320_VCOMHDeselectLevel, 0x30,
    0x01, Cmd1320_IREFSelect, 0x10,
    0x03, Cmd1320_DisplayEnhancement, 0xD5, 0xF0, 0x21,
    0x0F, Cmd1320_GrayScaleTable,
    0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F,
    0x01, Cmd1320_MemoryMode, 0x00, // horizontal addressing
    0x00, Cmd1320_DisplayModeNormal,
    0x00, Cmd1320_DisplayModeAllOff,
    kSsd1320TableEnd,
};
// clang-format on

const uint8_t ssd1320_frame_window[6] = {Cmd1320_ColumnAddress, 0x00, 0x4F, Cmd1320_PageAddress, 0x00, 0x9F};

namespace {

// Must divide kSsd1320FrameBytes exactly, or ssd1320_clear would leave the tail of the frame
// unwritten: 6400 / 32 = 200 transfers.
constexpr size_t kClearChunk = 32;

const Ssd1320BusOps* bus_ops;
void* bus_ctx;

// Access to the callbacks goes through this check, so a call made before binding stops here
// instead of jumping through a null pointer.
const Ssd1320BusOps& bus() {
    opal_check(bus_ops != nullptr, "ssd1320: no bus bound");
    return *bus_ops;
}

// Window commands with DC low, then DC high for the data that follows; the
// caller holds the bus.
void ssd1320_open_window() {
    bus().set_dc(bus_ctx, false);
    bus().transmit(bus_ctx, ssd1320_frame_window, sizeof ssd1320_frame_window);
    bus().set_dc(bus_ctx, true);
}

} // namespace

void ssd1320_bind(const Ssd1320BusOps* ops, void* ctx) {
    bus_ops = ops;
    bus_ctx = ctx;
}

void ssd1320_send_command(const uint8_t* bytes, size_t length) {
    bus().set_dc(bus_ctx, false);
    bus().acquire(bus_ctx);
    bus().transmit(bus_ctx, bytes, length);
    bus().release(bus_ctx);
}

void ssd1320_set_contrast(uint8_t contrast) {
    const uint8_t cmd[2] = {Cmd1320_ContrastControl, contrast};
    ssd1320_send_command(cmd, sizeof cmd);
}

void ssd1320_sleep_mode(bool sleep) {
    const uint8_t cmd = sleep ? Cmd1320_DisplayOff : Cmd1320_DisplayOn;
    ssd1320_send_command(&cmd, 1);
}

// The bus stays held from the window commands to the last pixel byte, so no other user can slip a
// transfer in between. buf must hold kSsd1320FrameBytes bytes.
void ssd1320_draw(const uint8_t* buf) {
    opal_check(buf != nullptr);
    bus().acquire(bus_ctx);
    ssd1320_open_window();
    bus().transmit(bus_ctx, buf, kSsd1320FrameBytes);
    bus().release(bus_ctx);
}

void ssd1320_clear(void) {
    static const uint8_t zeros[kClearChunk] = {};
    bus().acquire(bus_ctx);
    ssd1320_open_window();
    for (size_t i = 0; i < kSsd1320FrameBytes / kClearChunk; i++) bus().transmit(bus_ctx, zeros, kClearChunk);
    bus().release(bus_ctx);
}

// Entries are sent as they are parsed, so those before a fault have already reached the
// controller. An empty table returns Ssd1320TableNoEnd.
Ssd1320TableStatus ssd1320_send_init_table(const uint8_t* table, size_t length) {
    size_t pos = 0;
    while (pos < length) {
        const uint8_t head = table[pos++];
        if (head == kSsd1320TableEnd) return Ssd1320TableOk;
        if (head == kSsd1320TableDelay) {
            if (pos >= length) return Ssd1320TableNoEnd;
            bus().delay_ms(bus_ctx, table[pos++]);
            continue;
        }
        // The two markers are also above 15, so they have to be recognised before this test. It
        // also bounds the copy into cmd.
        if (head > kSsd1320TableMaxLength) return Ssd1320TableBadLength;
        // The head counts only parameters, so the command byte is added: head 0x03 takes 4 bytes.
        // pos never exceeds length, so the subtraction below cannot wrap.
        const size_t count = size_t{head} + 1;
        // An entry cut off by the end of the table is a table without its end
        // marker: nothing of it is sent.
        if (count > length - pos) return Ssd1320TableNoEnd;
        uint8_t cmd[kSsd1320TableMaxLength + 1];
        std::memcpy(cmd, table + pos, count);
        ssd1320_send_command(cmd, count);
        pos += count;
    }
    return Ssd1320TableNoEnd;
}

void ssd1320_send_init_sequence(void) {
    const Ssd1320TableStatus status =
        ssd1320_send_init_table(display_init_table_ssd1320, sizeof display_init_table_ssd1320);
    opal_check(status == Ssd1320TableOk, "ssd1320: malformed initialisation table");
}

// Memory is cleared before the supply comes on and the display is switched on last, so the panel
// lights up on a zeroed frame.
void ssd1320_init(void) {
    bus().pins_init(bus_ctx);
    bus().delay_ms(bus_ctx, 1);
    ssd1320_send_init_sequence();
    ssd1320_clear();
    bus().set_vcc(bus_ctx, true);
    bus().delay_ms(bus_ctx, 5);
    ssd1320_sleep_mode(false);
    bus().delay_ms(bus_ctx, 10);
}
