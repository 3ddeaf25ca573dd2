// Internal flash: geometry, page erase and programming, OTP block addresses
// and the one option-byte correction at start-up.
//
// Rule: misuse stops the system. A bad page, null data or a length outside
// 1..8192 is a failed assertion; a lock sequence that fails is a failed
// check; every time-out stops the system with its own message. An error flag
// the hardware sets after an erase or a program (OPERR, PROGERR, WRPERR,
// PGAERR, SIZERR, PGSERR) is a result the caller sees: the operation stops
// there, the flags are cleared, the interface is locked again, and the page
// is left as far as it got (erased or partly programmed). Erase and
// programming run in a critical section: the caller holds the processor for
// a whole page.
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

// The hardware's error flags, as they stand in the status register.
#define OPAL_HAL_FLASH_FLAG_OPERR 0x02u
#define OPAL_HAL_FLASH_FLAG_PROGERR 0x08u
#define OPAL_HAL_FLASH_FLAG_WRPERR 0x10u
#define OPAL_HAL_FLASH_FLAG_PGAERR 0x20u
#define OPAL_HAL_FLASH_FLAG_SIZERR 0x40u
#define OPAL_HAL_FLASH_FLAG_PGSERR 0x80u

// Which step of an erase or a program the hardware refused.
typedef enum : uint8_t {
    OpalHalFlashOk = 0,
    OpalHalFlashErrorErase,   // the page erase ended with an error flag
    OpalHalFlashErrorProgram, // a burst or quad-word ended with an error flag
} OpalHalFlashError;

typedef struct {
    OpalHalFlashError error;
    uint32_t flags;  // the error flags that were set (OPAL_HAL_FLASH_FLAG_*); 0 when ok
    uint32_t offset; // program errors: the offset in the page of the refused write
} OpalHalFlashResult;

// The names of the error flags in `flags`, separated by spaces ("PROGERR
// WRPERR"), into `out` (always NUL-terminated when size > 0); "none" when no
// flag is set. 48 bytes hold every flag.
void opal_hal_flash_flags_to_text(uint32_t flags, char* out, size_t size);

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

// Erases one page. Stops with "BSY timeout: Erase pre-op" or "erase timeout";
// an error flag after the erase is an OpalHalFlashErrorErase result.
[[nodiscard]] OpalHalFlashResult opal_hal_flash_erase(uint8_t page);
// Erases the page and writes `length` bytes of `data` at its start in
// 128-byte bursts and 16-byte quad-words (the last padded with 0xFF); the
// rest of the page stays erased. Stops with "BSY timeout: Burst pre-op",
// "BSY/WDW timeout: Burst write", "BSY clear timeout: Burst write",
// "BSY timeout: QW pre-write", "WDW timeout: QW pre-write",
// "WDW timeout: QW write" or "BSY clear timeout: QW write". An error flag
// after the erase or after a burst or quad-word ends the program there with
// that result; nothing after the refused write is written.
[[nodiscard]] OpalHalFlashResult opal_hal_flash_program_page(uint8_t page, const uint8_t* data, uint16_t length);

// Address of an OTP block; any other value is a failed check.
uint32_t opal_hal_flash_otp_get_block_address(OpalHalFlashOtpBlock block);
