// SSD1320 OLED controller of the back panel (160 x 80, 16 grey levels).
//
// The driver holds the controller's command set, its initialisation table and
// the frame transfer. It reaches the controller through a bus binding (DC line,
// supply enable, SPI transmit with acquire/release, millisecond wait) that the
// board code installs with ssd1320_bind before ssd1320_init; every call runs on
// the back display service's thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Controller command bytes.
enum Ssd1320Command : uint8_t {
    Cmd1320_MemoryMode = 0x20,
    Cmd1320_ColumnAddress = 0x21,
    Cmd1320_PageAddress = 0x22,
    Cmd1320_PortraitMode = 0x25,
    Cmd1320_ContrastControl = 0x81,
    Cmd1320_SegmentRemap0 = 0xA0,
    Cmd1320_SegmentRemap1 = 0xA1,
    Cmd1320_DisplayStartLine = 0xA2,
    Cmd1320_DisplayModeNormal = 0xA4,
    Cmd1320_DisplayModeAllOn = 0xA5,
    Cmd1320_DisplayModeAllOff = 0xA6,
    Cmd1320_DisplayModeInvert = 0xA7,
    Cmd1320_MultiplexRatio = 0xA8,
    Cmd1320_IREFSelect = 0xAD,
    Cmd1320_DisplayOff = 0xAE,
    Cmd1320_DisplayOn = 0xAF,
    Cmd1320_PrechargeVoltage = 0xBC,
    Cmd1320_GrayScaleTable = 0xBE,
    Cmd1320_GrayScaleTableLinear = 0xBF,
    Cmd1320_ComOutputScanDirNormal = 0xC0,
    Cmd1320_ComOutputScanDirRemap = 0xC8,
    Cmd1320_DisplayOffset = 0xD3,
    Cmd1320_DisplayClockDiv = 0xD5,
    Cmd1320_DisplayEnhancement = 0xD8,
    Cmd1320_PhaseLength = 0xD9,
    Cmd1320_SegPinsHardwareConfig = 0xDA,
    Cmd1320_VCOMHDeselectLevel = 0xDB,
    Cmd1320_CommandLock = 0xFD,
};

constexpr size_t kSsd1320FrameBytes = 6400; // 160 x 80 pixels, two a byte
constexpr size_t kSsd1320InitTableBytes = 66;
constexpr uint8_t kSsd1320TableDelay = 0xFE; // next byte: milliseconds
constexpr uint8_t kSsd1320TableEnd = 0xFF;
constexpr uint8_t kSsd1320TableMaxLength = 15; // command byte + 15 parameters

// Entries: n (0..15) then n + 1 command bytes; 0xFE ms; 0xFF ends.
extern const uint8_t display_init_table_ssd1320[kSsd1320InitTableBytes];

// Address window of every frame write: columns 0..79 (two pixels a byte),
// rows 0..159.
extern const uint8_t ssd1320_frame_window[6];

// What the driver needs from the board. The SPI calls carry the 100 ms
// transmit timeout themselves; transfer errors are not reported.
typedef struct {
    void (*pins_init)(void* ctx);         // VCC_EN output low, DC output high
    void (*set_dc)(void* ctx, bool data); // false: command bytes follow
    void (*set_vcc)(void* ctx, bool on);  // panel supply
    void (*acquire)(void* ctx);
    void (*transmit)(void* ctx, const uint8_t* bytes, size_t length);
    void (*release)(void* ctx);
    void (*delay_ms)(void* ctx, uint32_t ms);
} Ssd1320BusOps;

typedef enum {
    Ssd1320TableOk,
    Ssd1320TableNoEnd,     // the bytes ran out before the end marker
    Ssd1320TableBadLength, // a length byte above 15 that is neither 0xFE nor 0xFF
} Ssd1320TableStatus;

void ssd1320_bind(const Ssd1320BusOps* ops, void* ctx);

// Pins, table, cleared memory, supply on, display on. A malformed built-in
// table is fatal.
void ssd1320_init(void);
// Walks a table of the initialisation format and sends its entries up to the
// first fault; returns the fault.
Ssd1320TableStatus ssd1320_send_init_table(const uint8_t* table, size_t length);
void ssd1320_send_init_sequence(void);
void ssd1320_send_command(const uint8_t* bytes, size_t length);
void ssd1320_set_contrast(uint8_t contrast);
void ssd1320_sleep_mode(bool sleep);
// Writes a packed 6400-byte frame into the address window.
void ssd1320_draw(const uint8_t* buf);
void ssd1320_clear(void);
