// Internal flash over the non-secure flash interface.
//
// The interface is locked between operations: every erase, program and
// option change unlocks it at its start and locks it at its end. Data goes
// straight from the caller's buffer to the write buffer of the flash, whole
// 128-byte bursts first, the remainder in quad-words.

#include "opal_hal_flash.h"

#include <stdio.h>
#include <string.h>

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "opal_hal_cortex.h"
#include "opal_hal/regs/flash.h"

namespace {

constexpr uint32_t flash_size_unknown_erased = 0xFFFF; // size register never written
// Both 0 and 0xFFFF count as "size unknown"; flash_check_page alone tells them apart.
constexpr uint32_t flash_size_unknown_zero = 0;
constexpr size_t flash_default_size = 0x400000; // 4 MB
// The fallback geometry agrees with itself: 2 banks of 256 pages make 512 pages, and 512 * 8192
// bytes is the 4 MB of flash_default_size. Change these three values together.
constexpr uint32_t flash_default_pages_per_bank = 256;
constexpr uint32_t flash_default_page_limit = 512;
constexpr uint32_t flash_burst_size = 128;
constexpr uint32_t flash_quad_word_size = 16;
constexpr uint32_t flash_wait_us = 1000000;
constexpr uint32_t flash_erase_wait_us = 3000000;

constexpr uint32_t flash_error_mask = FLASH_NSSR_OPERR | FLASH_NSSR_PROGERR | FLASH_NSSR_WRPERR | FLASH_NSSR_PGAERR |
                                      FLASH_NSSR_SIZERR | FLASH_NSSR_PGSERR;                          // 0xFA
// An erase looks at fewer flags than a program: PROGERR, PGAERR and SIZERR are left out, so they
// are neither reported nor cleared by it.
constexpr uint32_t flash_erase_error_mask = FLASH_NSSR_OPERR | FLASH_NSSR_WRPERR | FLASH_NSSR_PGSERR; // 0x92
static_assert(flash_error_mask == 0xFA && flash_erase_error_mask == 0x92);
// Results carry raw status register bits out to the caller, so the public flag values must equal
// the register's own bits; a mismatch stops the build.
static_assert(OPAL_HAL_FLASH_FLAG_OPERR == FLASH_NSSR_OPERR && OPAL_HAL_FLASH_FLAG_PROGERR == FLASH_NSSR_PROGERR &&
              OPAL_HAL_FLASH_FLAG_WRPERR == FLASH_NSSR_WRPERR && OPAL_HAL_FLASH_FLAG_PGAERR == FLASH_NSSR_PGAERR &&
              OPAL_HAL_FLASH_FLAG_SIZERR == FLASH_NSSR_SIZERR && OPAL_HAL_FLASH_FLAG_PGSERR == FLASH_NSSR_PGSERR);

struct FlashFlagName {
    uint32_t flag;
    const char* name;
};
// The order here is the order of the names in the text that opal_hal_flash_flags_to_text builds.
constexpr FlashFlagName flash_flag_names[] = {
    {FLASH_NSSR_OPERR, "OPERR"},
    {FLASH_NSSR_PROGERR, "PROGERR"},
    {FLASH_NSSR_WRPERR, "WRPERR"},
    {FLASH_NSSR_PGAERR, "PGAERR"},
    {FLASH_NSSR_SIZERR, "SIZERR"},
    {FLASH_NSSR_PGSERR, "PGSERR"},
};

constexpr OpalHalFlashResult flash_ok = {OpalHalFlashOk, 0, 0};

// A volatile 16-bit read of the size register, in units of KB.
uint32_t flash_size_kb() { return *reinterpret_cast<const volatile uint16_t*>(uintptr_t(FLASHSIZE_BASE)); }

bool flash_size_is_unknown(uint32_t kb) { return kb == flash_size_unknown_zero || kb == flash_size_unknown_erased; }

// Rounds down to a multiple of 16 KB, which is one 8 KB page in each of the two banks, so the
// usable size always holds whole pages in both. A register value of 2048 gives 2 MB.
size_t flash_usable_size() {
    const uint32_t kb = flash_size_kb();
    return flash_size_is_unknown(kb) ? flash_default_size : size_t(kb / 16u) * 16u * 1024u;
}

// Half the flash divided by the 8 KB page: 2048 KB / 16 = 128 pages in each bank.
uint32_t flash_pages_per_bank() {
    const uint32_t kb = flash_size_kb();
    return flash_size_is_unknown(kb) ? flash_default_pages_per_bank : kb / 16u;
}

// A size register that was never written leaves the page number unchecked.
void flash_check_page(uint32_t page) {
    const uint32_t kb = flash_size_kb();
    if (kb == flash_size_unknown_erased) return;
    // A register value of 0 falls back to 512 pages. Otherwise the limit covers both banks: 2048
    // KB gives 128 * 2 = 256, so page 255 is the last valid one.
    const uint32_t limit = kb == flash_size_unknown_zero ? flash_default_page_limit : (kb / 16u) * 2u;
    opal_assert(page < limit);
}

// True when at least one of `bits` is set, not only when all are.
bool flash_status(uint32_t bits) { return (uint32_t(FLASH->NSSR) & bits) != 0; }

// The error flags among `mask` that are set, cleared at once so that the
// next operation starts clean.
uint32_t flash_take_errors(uint32_t mask) {
    const uint32_t flags = uint32_t(FLASH->NSSR) & mask;
    // Status flags clear by writing 1 to them, so writing back just the flags that were read
    // leaves the others untouched.
    if (flags != 0) FLASH->NSSR = flags;
    return flags;
}

// Busy-waits until `done` holds; stops with `message` once `us` have passed.
template <typename Done>
void flash_wait(Done done, uint32_t us, const char* message) {
    // The limit counts from here, and the condition is polled before the timer, so a condition
    // that already holds returns at once. The timer runs on the cycle counter, which must be
    // going, and needs no interrupt, so the wait also works inside a critical section.
    const OpalHalCortexTimer timer = opal_hal_cortex_timer_get(us);
    while (!done()) {
        if (opal_hal_cortex_timer_is_expired(timer)) opal_crash(message);
    }
}

void flash_wait_not_busy(uint32_t us, const char* message) {
    flash_wait([] { return !flash_status(FLASH_NSSR_BSY); }, us, message);
}

// Expects the interface locked and opens it with the two keys in this order. An already open
// interface fails the first check, which catches an operation that did not lock at its end or a
// nested one.
void flash_unlock() {
    opal_check(FLASH->NSCR & FLASH_NSCR_LOCK);
    FLASH->NSKEYR = FLASH_KEY1;
    FLASH->NSKEYR = FLASH_KEY2;
    opal_check(!(FLASH->NSCR & FLASH_NSCR_LOCK));
}

// The lock bit is read back, because the next flash_unlock depends on it being set.
void flash_lock() {
    FLASH->NSCR |= FLASH_NSCR_LOCK;
    opal_check(FLASH->NSCR & FLASH_NSCR_LOCK);
}

// The option bytes have a second lock behind the first one, so flash_unlock must have run before.
// The first check enforces that order.
void flash_option_unlock() {
    opal_check(!(FLASH->NSCR & FLASH_NSCR_LOCK) && (FLASH->NSCR & FLASH_NSCR_OPTLOCK));
    FLASH->OPTKEYR = FLASH_OPTKEY1;
    FLASH->OPTKEYR = FLASH_OPTKEY2;
    opal_check(!(FLASH->NSCR & FLASH_NSCR_OPTLOCK));
}

// Writes `count` 64-bit words in ascending order. Each goes through memcpy, so `data` may have any
// alignment; `address` is the flash target itself.
void flash_write_dwords(uintptr_t address, const uint8_t* data, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        uint64_t dword;
        memcpy(&dword, data + i * sizeof(dword), sizeof(dword));
        opal_reg_write_dword(address + i * sizeof(dword), dword);
    }
}

void flash_clear_eop() {
    if (flash_status(FLASH_NSSR_EOP)) FLASH->NSSR = FLASH_NSSR_EOP;
}

// One 128-byte burst at `address`; the error flags it ended with (0: written).
uint32_t flash_program_burst(uintptr_t address, const uint8_t* data) {
    flash_wait_not_busy(flash_wait_us, "BSY timeout: Burst pre-op");
    // The write buffer must be empty here, or leftover words would mix with the 16 double-words of
    // this burst.
    opal_check(!flash_status(FLASH_NSSR_WDW));
    // Clears old error flags, so that what is read after the burst belongs to this burst alone.
    FLASH->NSSR = flash_error_mask;
    FLASH->NSCR |= FLASH_NSCR_BWR | FLASH_NSCR_PG;
    flash_write_dwords(address, data, flash_burst_size / 8u);
    // Waits until the full buffer has been taken over: either the flash reports busy or the buffer
    // no longer waits for data. Only then does the next wait, for not busy, mean that the burst
    // has finished.
    flash_wait([] { return flash_status(FLASH_NSSR_BSY) || !flash_status(FLASH_NSSR_WDW); }, flash_wait_us,
        "BSY/WDW timeout: Burst write");
    flash_wait_not_busy(flash_wait_us, "BSY clear timeout: Burst write");
    flash_clear_eop();
    // Errors are collected before the mode bits go off, and the bits are cleared on failure too,
    // so the caller can lock the interface either way.
    const uint32_t errors = flash_take_errors(flash_error_mask);
    FLASH->NSCR &= ~(FLASH_NSCR_BWR | FLASH_NSCR_PG);
    return errors;
}

// One quad-word at `address`: `count` bytes of data, the rest 0xFF; the
// error flags it ended with (0: written).
uint32_t flash_program_quad_word(uintptr_t address, const uint8_t* data, uint32_t count) {
    uint8_t quad_word[flash_quad_word_size];
    // The local copy keeps the write from reading past the end of the caller's data: with count =
    // 12, bytes 12 to 15 are written as 0xFF, the erased value. `count` must not exceed 16.
    memset(quad_word, 0xFF, sizeof(quad_word));
    memcpy(quad_word, data, count);

    flash_wait_not_busy(flash_wait_us, "BSY timeout: QW pre-write");
    // If the buffer still waits for data, its flags are cleared and it gets up to a second to
    // drain before this quad-word goes in.
    if (flash_status(FLASH_NSSR_WDW)) {
        FLASH->NSSR = FLASH_NSSR_EOP | flash_error_mask;
        flash_wait([] { return !flash_status(FLASH_NSSR_WDW); }, flash_wait_us, "WDW timeout: QW pre-write");
    }
    FLASH->NSSR = flash_error_mask;
    FLASH->NSCR |= FLASH_NSCR_PG;
    flash_write_dwords(address, quad_word, 2);
    flash_wait([] { return !flash_status(FLASH_NSSR_WDW); }, flash_wait_us, "WDW timeout: QW write");
    flash_wait_not_busy(flash_wait_us, "BSY clear timeout: QW write");
    flash_clear_eop();
    const uint32_t errors = flash_take_errors(flash_error_mask);
    FLASH->NSCR &= ~FLASH_NSCR_PG;
    return errors;
}

} // namespace

size_t opal_hal_flash_get_page_size(void) { return OPAL_HAL_FLASH_PAGE_SIZE; }

size_t opal_hal_flash_get_base(void) { return FLASH_BASE; }

const void* opal_hal_flash_get_free_end_address(void) {
    return reinterpret_cast<const void*>(uintptr_t(FLASH_BASE + flash_usable_size()));
}

// Counts pages across both banks: FLASH_BASE + 0x4000 is page 2. The free end address itself is
// already outside and gives -1.
int16_t opal_hal_flash_get_page_number(size_t address) {
    if (address < FLASH_BASE || address >= FLASH_BASE + flash_usable_size()) return -1;
    return int16_t((address - FLASH_BASE) / OPAL_HAL_FLASH_PAGE_SIZE);
}

void opal_hal_flash_flags_to_text(uint32_t flags, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    size_t used = 0;
    for (const FlashFlagName& f : flash_flag_names) {
        if ((flags & f.flag) == 0) continue;
        const int n = snprintf(out + used, size - used, "%s%s", used == 0 ? "" : " ", f.name);
        // snprintf returns the length it wanted to write, so a result that does not fit means a
        // cut name. With size 10, "PROGERR" fits but " WRPERR" does not, and the text ends after
        // "PROGERR".
        if (n < 0 || size_t(n) >= size - used) {
            out[used] = '\0'; // only whole names
            return;
        }
        used += size_t(n);
    }
    // Reached with nothing written only if no known flag was set, since a name that does not fit
    // has returned above. Bits outside the table also end up here as "none".
    if (used == 0) snprintf(out, size, "none");
}

// Runs unlock, bank and page selection, start, wait and lock in one critical section. Hardware
// errors do not leave early: they are kept until the interface is locked and the section left, and
// only then returned.
OpalHalFlashResult opal_hal_flash_erase(uint8_t page) {
    flash_check_page(page);
    OPAL_CRITICAL_ENTER();
    flash_unlock();
    flash_wait_not_busy(flash_wait_us, "BSY timeout: Erase pre-op");

    const uint32_t pages_per_bank = flash_pages_per_bank();
    uint32_t local_page = page;
    // The hardware numbers pages within a bank. With 128 pages per bank, page 200 becomes page 72
    // of the second bank, selected by BKER.
    if (page >= pages_per_bank) {
        FLASH->NSCR |= FLASH_NSCR_BKER;
        local_page = page - pages_per_bank;
    } else {
        FLASH->NSCR &= ~FLASH_NSCR_BKER;
    }
    // The old page number is cleared first; OR-ing the new one onto it would select a different
    // page.
    FLASH->NSCR &= ~FLASH_NSCR_PNB_Msk;
    FLASH->NSCR |= (local_page << FLASH_NSCR_PNB_Pos) & FLASH_NSCR_PNB_Msk;
    FLASH->NSCR |= FLASH_NSCR_PER;
    // Starts the erase, so bank, page number and PER must all be in place before it.
    FLASH->NSCR |= FLASH_NSCR_STRT;

    flash_wait_not_busy(flash_erase_wait_us, "erase timeout");
    const uint32_t errors = flash_take_errors(flash_erase_error_mask);
    FLASH->NSCR &= ~FLASH_NSCR_PER;
    flash_lock();
    OPAL_CRITICAL_EXIT();
    if (errors != 0) return {OpalHalFlashErrorErase, errors, 0};
    return flash_ok;
}

// The arguments are checked before the erase, so a bad pointer or length is caught while the page
// still has its contents. The erase locks the interface again at its end, which is why programming
// unlocks it anew in a second critical section.
OpalHalFlashResult opal_hal_flash_program_page(uint8_t page, const uint8_t* data, uint16_t length) {
    flash_check_page(page);
    opal_assert(data != nullptr);
    opal_assert(length >= 1 && length <= OPAL_HAL_FLASH_PAGE_SIZE);
    const OpalHalFlashResult erased = opal_hal_flash_erase(page);
    if (erased.error != OpalHalFlashOk) return erased;

    OPAL_CRITICAL_ENTER();
    flash_unlock();
    const uintptr_t page_address = FLASH_BASE + uintptr_t(page) * OPAL_HAL_FLASH_PAGE_SIZE;
    uint32_t position = 0;
    uint32_t errors = 0;
    // For length 300 this writes two bursts and leaves position at 256. The loop below then writes
    // quad-words at 256 and 272 and a last one at 288 with 12 data bytes and 4 bytes of padding.
    for (uint32_t burst = 0; burst < length / flash_burst_size && errors == 0; burst++) {
        errors = flash_program_burst(page_address + position, data + position);
        if (errors == 0) position += flash_burst_size;
    }
    FLASH->NSCR &= ~FLASH_NSCR_BWR;
    while (position < length && errors == 0) {
        const uint32_t count = length - position < flash_quad_word_size ? length - position : flash_quad_word_size;
        errors = flash_program_quad_word(page_address + position, data + position, count);
        // Position moves on only after a successful write, so on failure it is the offset of the
        // refused one, which the result reports.
        if (errors == 0) position += flash_quad_word_size;
    }
    FLASH->NSCR &= ~(FLASH_NSCR_BWR | FLASH_NSCR_PG);
    flash_lock();
    OPAL_CRITICAL_EXIT();
    if (errors != 0) return {OpalHalFlashErrorProgram, errors, position};
    return flash_ok;
}

uint32_t opal_hal_flash_otp_get_block_address(OpalHalFlashOtpBlock block) {
    opal_check(block >= OpalHalOtpBlockOtp1 && block <= OpalHalOtpBlockOtp4);
    // Blocks count from 1: block 3 starts 2 * 128 = 256 bytes after the OTP base.
    return FLASH_OTP_BASE + (uint32_t(block) - 1u) * OPAL_HAL_FLASH_OTP_BLOCK_SIZE;
}

void opal_hal_flash_init(void) {
    // With the bit already clear there is nothing to do. Without this return every start would
    // program the option bytes and restart again.
    if (!(FLASH->OPTR & FLASH_OPTR_PA15_PUPEN)) return;
    OPAL_CRITICAL_ENTER();
    flash_wait_not_busy(flash_wait_us, "BSY timeout");
    flash_unlock();
    // The option lock opens only after the main one, and both must be open before OPTR is changed
    // and OPTSTRT programs it.
    flash_option_unlock();
    FLASH->OPTR &= ~FLASH_OPTR_PA15_PUPEN;
    FLASH->NSCR |= FLASH_NSCR_OPTSTRT;
    flash_wait_not_busy(flash_wait_us, "BSY timeout: programming option bytes");
    opal_check(!flash_status(FLASH_NSSR_OPTWERR | FLASH_NSSR_PGSERR));
    // Reloads the option bytes: the device restarts here.
    FLASH->NSCR |= FLASH_NSCR_OBL_LAUNCH;
    flash_lock();
    OPAL_CRITICAL_EXIT();
    opal_check(!(FLASH->OPTR & FLASH_OPTR_PA15_PUPEN));
}
