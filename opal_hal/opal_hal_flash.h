// Internal flash: geometry, page erase and programming, OTP block addresses
// and the one option-byte correction at start-up.
//
// Rule: there are no error results. A bad page, null data or a length
// outside 1..8192 is a failed assertion; an error flag after an operation is
// a failed check; every time-out stops the system with its own message. A
// page is therefore either fully programmed and verified by the hardware, or
// the system has stopped. Erase and programming run in a critical section:
// the caller holds the processor for a whole page.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef enum : uint8_t {
    OpalHalOtpBlockOtp1 = 1,
    OpalHalOtpBlockOtp2 = 2,
    OpalHalOtpBlockOtp3 = 3,
    OpalHalOtpBlockOtp4 = 4,
} OpalHalFlashOtpBlock;

#define OPAL_HAL_FLASH_PAGE_SIZE 8192u
#define OPAL_HAL_FLASH_OTP_BLOCK_SIZE 128u

// Keeps PA15's option pull-up (the USB-C CC1 line) off; reprogramming the
// option bytes restarts the device.
void opal_hal_flash_init(void);

size_t opal_hal_flash_get_page_size(void); // 8192
size_t opal_hal_flash_get_base(void);      // 0x08000000
// The first address after the usable flash (0x08400000 when the flash-size
// register reads 0 or 0xFFFF).
const void* opal_hal_flash_get_free_end_address(void);
// The page holding `address`, or -1 outside [base, free end).
int16_t opal_hal_flash_get_page_number(size_t address);

// Erases one page. Stops with "BSY timeout: Erase pre-op" or "erase timeout".
void opal_hal_flash_erase(uint8_t page);
// Erases the page and writes `length` bytes of `data` at its start in
// 128-byte bursts and 16-byte quad-words (the last padded with 0xFF); the
// rest of the page stays erased. Stops with "BSY timeout: Burst pre-op",
// "BSY/WDW timeout: Burst write", "BSY clear timeout: Burst write",
// "BSY timeout: QW pre-write", "WDW timeout: QW pre-write",
// "WDW timeout: QW write", "BSY clear timeout: QW write" or "error: QW write".
void opal_hal_flash_program_page(uint8_t page, const uint8_t* data, uint16_t length);

// Address of an OTP block; any other value is a failed check.
uint32_t opal_hal_flash_otp_get_block_address(OpalHalFlashOtpBlock block);
