// Flash model. See sim_flash.h for the method.

#include "sim/models/mcu/sim_flash.h"

#include <cstring>

#include "opal_hal/regs/flash.h"
#include "sim/core/sim_cpu.h"
#include "sim/device/sim_cut.h"
#include "sim/device/sim_fault.h"
#include "sim/core/sim_regs.h"
#include "sim/models/mcu/sim_mcu.h"
#include "sim/models/mcu/sim_mcu_memory.h"

namespace {

// Models the flash controller and the memory array behind it. Register writes unlock the
// controller, start erases and program option bytes, while words written to the array collect in a
// buffer that is programmed once a quad-word or burst is complete. Erasing and programming change
// the memory at once; only the busy time is played out, as an end time on the virtual clock that
// status reads compare against. Misuse that has a status flag sets it, and other misuse, such as a
// wrong key, goes to sim_mcu_fault. sim_flash_attach has to run first, because it maps the array
// and registers the callbacks.
constexpr uint32_t page_size = 8192;
constexpr uint32_t quad_word_words = 4;
constexpr uint32_t burst_words = 32;
// The flags that software clears by writing 1. BSY and WDW are left out because each status read
// works them out afresh.
constexpr uint32_t status_w1c = FLASH_NSSR_EOP | FLASH_NSSR_OPERR | FLASH_NSSR_PROGERR | FLASH_NSSR_WRPERR |
                                FLASH_NSSR_PGAERR | FLASH_NSSR_SIZERR | FLASH_NSSR_PGSERR | FLASH_NSSR_OPTWERR;
constexpr uint32_t nscr_reset = FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK;

// The whole state of the one flash. Attaching rebuilds it from these defaults, while a system
// reset clears only the controller's part and keeps the array, timing, option values and counters.
struct FlashModel {
    uint8_t* array = nullptr;
    uint32_t size = 0;
    uint32_t pages_per_bank = 0;
    SimFlashTiming timing;

    uint32_t nscr = nscr_reset;
    uint32_t status = 0; // sticky flags (EOP and errors)
    // Zero, or any time already reached, means idle.
    uint64_t busy_until_ns = 0;
    bool eop_pending = false; // EOP shows once the operation ends
    // 0 waits for the first key and 1 for the second; 2 means both were right, and the register
    // write handler then unlocks and sets it back to 0.
    int key_step = 0;         // keys of NSKEYR seen
    int opt_key_step = 0;
    bool keys_locked_out = false; // a wrong key locks the interface until reset

    uint32_t buffer[burst_words] = {};
    uint32_t buffer_count = 0;
    uint32_t buffer_address = 0; // offset in the array of the first word
    bool buffer_burst = false;

    // The register as software last wrote it. optr_programmed holds what OPTSTRT committed, and a
    // reload copies that back here.
    uint32_t optr = 0;
    uint32_t optr_reset = 0;
    uint32_t optr_programmed = 0;
    bool option_reload = false;

    // Bits ORed into every status read. Writing 1 to NSSR does not clear them; a system reset or a
    // new attach does. stuck_armed holds bits still waiting for the operation named by stuck_from.
    uint32_t stuck = 0;
    uint32_t stuck_armed = 0;
    SimFlashStuckFrom stuck_from = SimFlashStuckFrom::Now;

    SimFlashCounters counters{};
    int64_t programming_page = -1; // the page the last programming went to, -1 after an erase
};

FlashModel g_flash;

bool flash_busy() { return sim_clock_now_ns() < g_flash.busy_until_ns; }

// Callers have already changed the memory, or left it alone after a planned erase error; this only
// sets how long the flash looks busy.
void flash_start_operation(uint64_t duration_ns) {
    g_flash.busy_until_ns = sim_clock_now_ns() + duration_ns;
    g_flash.eop_pending = true;
}

// Works once per arming: the first matching operation moves the bits to the live set and disarms
// them.
void flash_arm_stuck(SimFlashStuckFrom at) {
    if (g_flash.stuck_armed && g_flash.stuck_from == at) {
        g_flash.stuck |= g_flash.stuck_armed;
        g_flash.stuck_armed = 0;
    }
}

// Misuse the device itself flags: the flag is set and the event printed.
void flash_error(uint32_t flag, const char* what) {
    g_flash.status |= flag;
    sim_mcu_note("FLASH", "%s", what);
}

uint32_t flash_read_status() {
    // A poll of a busy or stuck flash costs more virtual time than a plain
    // access, so long waits and their time-outs take few host cycles.
    if (flash_busy() || g_flash.stuck) sim_cpu_spend_ns(g_flash.timing.busy_poll_ns);
    uint32_t value = g_flash.status;
    // Checked again after the poll time was spent, so the same read can see the operation finish.
    // EOP is reported only with EOPIE set.
    if (flash_busy()) {
        value |= FLASH_NSSR_BSY;
    } else if (g_flash.eop_pending && (g_flash.nscr & FLASH_NSCR_EOPIE)) {
        value |= FLASH_NSSR_EOP;
    }
    // Words are waiting in a buffer that is not yet full.
    if (g_flash.buffer_count) value |= FLASH_NSSR_WDW;
    return value | g_flash.stuck;
}

void flash_erase_page(uint32_t nscr) {
    const uint32_t bank = (nscr & FLASH_NSCR_BKER) ? 1 : 0;
    const uint32_t local = (nscr & FLASH_NSCR_PNB_Msk) >> FLASH_NSCR_PNB_Pos;
    // With 256 pages per bank, BKER set and page number 3 give page 259, at byte offset 2121728.
    const uint32_t page = bank * g_flash.pages_per_bank + local;
    // The local number needs its own check, because one past the end of bank 0 would otherwise
    // erase a page of bank 1.
    if (local >= g_flash.pages_per_bank || (page + 1) * page_size > g_flash.size) {
        flash_error(FLASH_NSSR_OPERR, "erase of a page beyond the flash");
        return;
    }
    // Forgetting the page makes the next write count as the start of a page's programming, even if
    // it is the same page. This also holds when the erase then fails as planned.
    g_flash.programming_page = -1;
    if (sim_fault_flash_erase()) {
        // A planned failing erase: the page is left as it was.
        flash_error(FLASH_NSSR_OPERR, "planned erase error");
        flash_start_operation(g_flash.timing.erase_page_ns);
        return;
    }
    // Reached only by an erase that is not planned to fail, so a failing erase does not count as a
    // power cut event.
    if (sim_cut_event(SimCutFlash)) {
        // Power fails half way through: the first half of the page is
        // erased, the second still holds what it held.
        std::memset(g_flash.array + page * page_size, 0xFF, page_size / 2);
        sim_cut_now();
    }
    std::memset(g_flash.array + page * page_size, 0xFF, page_size);
    g_flash.counters.page_erases++;
    // The failing paths return earlier, so armed stuck bits wait for an erase that really happens.
    flash_arm_stuck(SimFlashStuckFrom::NextErase);
    flash_start_operation(g_flash.timing.erase_page_ns);
}

void flash_write_nscr(uint32_t value) {
    const uint32_t old = g_flash.nscr;
    if (old & FLASH_NSCR_LOCK) {
        // Writing back the present value, or setting a lock bit again, passes silently; a change
        // to any other bit is reported. Either way a locked NSCR stays as it was.
        if ((value & ~(FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK)) != (old & ~(FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK))) {
            sim_mcu_fault("FLASH", "NSCR written while locked (0x%08x)", value);
        }
        return;
    }
    // LOCK and OPTLOCK are set by writing 1 and cleared only by the keys.
    uint32_t next = value & ~(FLASH_NSCR_STRT | FLASH_NSCR_OPTSTRT | FLASH_NSCR_OBL_LAUNCH);
    // A write cannot open the option lock, and setting LOCK closes both locks together.
    next |= old & FLASH_NSCR_OPTLOCK;
    if (value & FLASH_NSCR_LOCK) next |= FLASH_NSCR_OPTLOCK;
    // The words gathered so far are dropped and never reach the array.
    if (!(value & FLASH_NSCR_PG) && (old & FLASH_NSCR_PG) && g_flash.buffer_count) {
        g_flash.buffer_count = 0;
        flash_error(FLASH_NSSR_PGSERR, "PG cleared with a partly filled write buffer");
    }
    // The flag raised here also stops a STRT in the same write, since the start checks below look
    // at the status.
    if ((value & FLASH_NSCR_PG) && (value & (FLASH_NSCR_PER | FLASH_NSCR_MER1 | FLASH_NSCR_MER2))) {
        flash_error(FLASH_NSSR_PGSERR, "PG together with an erase");
    }
    g_flash.nscr = next;

    // The start bits are stripped before NSCR is stored, so the old value never holds STRT and
    // each unlocked write with STRT is a new attempt.
    if ((value & FLASH_NSCR_STRT) && !(old & FLASH_NSCR_STRT)) {
        if (flash_busy()) {
            flash_error(FLASH_NSSR_PGSERR, "STRT while busy");
        } else if (g_flash.status & (FLASH_NSSR_PGSERR | FLASH_NSSR_PGAERR | FLASH_NSSR_SIZERR)) {
            // The device refuses to start while a programming error is flagged.
            flash_error(FLASH_NSSR_PGSERR, "STRT with a programming error flagged");
        } else if (value & FLASH_NSCR_PER) {
            // PER is tested first, so a page erase wins when a mass erase bit is set as well.
            flash_erase_page(value);
        } else if (value & (FLASH_NSCR_MER1 | FLASH_NSCR_MER2)) {
            // The two banks are equal halves of the array, MER1 being the lower one.
            const uint32_t bank_size = g_flash.size / 2;
            if (value & FLASH_NSCR_MER1) std::memset(g_flash.array, 0xFF, bank_size);
            if (value & FLASH_NSCR_MER2) std::memset(g_flash.array + bank_size, 0xFF, bank_size);
            // Erasing both banks takes as long as erasing one.
            flash_start_operation(g_flash.timing.erase_page_ns * g_flash.pages_per_bank);
        } else {
            flash_error(FLASH_NSSR_PGSERR, "STRT without an erase selected");
        }
    }
    if (value & FLASH_NSCR_OPTSTRT) {
        if (old & FLASH_NSCR_OPTLOCK) {
            flash_error(FLASH_NSSR_OPTWERR, "OPTSTRT with the option bytes locked");
        } else {
            g_flash.optr_programmed = g_flash.optr;
            g_flash.counters.option_programs++;
            flash_start_operation(g_flash.timing.option_program_ns);
        }
    }
    // Handled after OPTSTRT, so a write with both bits reloads the value just committed. An OPTR
    // value that was never committed is lost here.
    if (value & FLASH_NSCR_OBL_LAUNCH) {
        // The option bytes are reloaded and the device restarts; the
        // virtual device records the request for whoever runs it.
        g_flash.optr = g_flash.optr_programmed;
        // Stays set until a system reset or a new attach.
        g_flash.option_reload = true;
    }
}

// Takes one key of a two-key sequence and moves the caller's step on. Both key registers share
// keys_locked_out, so a wrong key in one also blocks the other.
void flash_write_key(int& step, uint32_t value, uint32_t key1, uint32_t key2, const char* which) {
    if (g_flash.keys_locked_out) {
        sim_mcu_fault("FLASH", "%s written after a wrong key (locked until reset)", which);
        return;
    }
    const uint32_t expected = step == 0 ? key1 : key2;
    if (value != expected) {
        g_flash.keys_locked_out = true;
        sim_mcu_fault("FLASH", "wrong key 0x%08x in %s", value, which);
        step = 0;
        return;
    }
    step = step == 0 ? 1 : 2;
}

uint32_t flash_reg_read(void*, uint32_t offset, volatile uint32_t* backing) {
    switch (offset) {
    // Not a plain read: polling a busy or stuck flash spends virtual time.
    case offsetof(FLASH_TypeDef, NSSR): return flash_read_status();
    case offsetof(FLASH_TypeDef, NSCR): return g_flash.nscr;
    case offsetof(FLASH_TypeDef, OPTR): return g_flash.optr;
    case offsetof(FLASH_TypeDef, NSKEYR):
    case offsetof(FLASH_TypeDef, OPTKEYR): return 0; // write-only
    default: return *backing;
    }
}

void flash_reg_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    switch (offset) {
    case offsetof(FLASH_TypeDef, NSSR):
        // Only the flags written as 1 are cleared; other bits of the value have no effect.
        g_flash.status &= ~(value & status_w1c);
        // A finished operation's EOP is held in eop_pending rather than in the status word, so it
        // has to be cleared separately.
        if (value & FLASH_NSSR_EOP) g_flash.eop_pending = false;
        break;
    case offsetof(FLASH_TypeDef, NSCR): flash_write_nscr(value); break;
    case offsetof(FLASH_TypeDef, NSKEYR):
        if (!(g_flash.nscr & FLASH_NSCR_LOCK)) {
            sim_mcu_fault("FLASH", "NSKEYR written while unlocked");
            break;
        }
        flash_write_key(g_flash.key_step, value, FLASH_KEY1, FLASH_KEY2, "NSKEYR");
        if (g_flash.key_step == 2) {
            g_flash.nscr &= ~FLASH_NSCR_LOCK;
            // Back to the start, so that both keys are needed again after the next lock.
            g_flash.key_step = 0;
        }
        break;
    case offsetof(FLASH_TypeDef, OPTKEYR):
        // The unlock order is fixed: NSKEYR opens the controller first, and only then are the
        // option keys taken.
        if (g_flash.nscr & FLASH_NSCR_LOCK) {
            sim_mcu_fault("FLASH", "OPTKEYR written with the flash locked");
            break;
        }
        flash_write_key(g_flash.opt_key_step, value, FLASH_OPTKEY1, FLASH_OPTKEY2, "OPTKEYR");
        if (g_flash.opt_key_step == 2) {
            g_flash.nscr &= ~FLASH_NSCR_OPTLOCK;
            g_flash.opt_key_step = 0;
        }
        break;
    case offsetof(FLASH_TypeDef, OPTR):
        if (g_flash.nscr & FLASH_NSCR_OPTLOCK) {
            sim_mcu_fault("FLASH", "OPTR written with the option bytes locked");
            break;
        }
        // Changes the register only; the value is committed by OPTSTRT.
        g_flash.optr = value;
        break;
    // Registers without behaviour of their own act as plain storage.
    default: *backing = value; break;
    }
}

// The caller must keep the range inside the array, as no bounds are checked here.
bool flash_range_is_erased(uint32_t offset, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i++) {
        if (g_flash.array[offset + i] != 0xFF) return false;
    }
    return true;
}

// The write buffer is full: program it when every double word is erased.
void flash_program_buffer() {
    const uint32_t bytes = g_flash.buffer_count * 4;
    const uint32_t offset = g_flash.buffer_address;
    // Emptied before any check, so every return below leaves room for a new buffer and WDW reads
    // as clear.
    g_flash.buffer_count = 0;
    bool erased = true;
    // A burst of 128 bytes is checked as 16 double words, and a single one that is not erased
    // refuses the whole buffer.
    for (uint32_t dword = 0; dword < bytes; dword += 8) {
        if (!flash_range_is_erased(offset + dword, 8)) erased = false;
    }
    if (!erased) {
        g_flash.counters.refused_writes++;
        flash_error(FLASH_NSSR_PROGERR, "programming over a double word that is not erased");
        return;
    }
    // The first write buffer that goes to a page after an erase or after
    // another page begins that page's programming.
    const int64_t page = offset / page_size;
    if (page != g_flash.programming_page) {
        // Recorded before the planned fault is asked for, so a retry on the same page goes past
        // both the fault and the power cut checks.
        g_flash.programming_page = page;
        if (sim_fault_flash_program()) {
            // A planned failing program: nothing of the buffer is written.
            g_flash.counters.refused_writes++;
            flash_error(FLASH_NSSR_PROGERR, "planned program error");
            return;
        }
        if (sim_cut_event(SimCutFlash)) {
            // Power fails during the page's first write: of a burst the
            // quad-words already written stay (the first half), a single
            // quad-word is lost; the rest of the page stays erased.
            if (g_flash.buffer_burst) std::memcpy(g_flash.array + offset, g_flash.buffer, bytes / 2);
            sim_cut_now();
        }
    }
    // The memory holds the new data from here on, although the status still shows busy.
    std::memcpy(g_flash.array + offset, g_flash.buffer, bytes);
    if (g_flash.buffer_burst) {
        g_flash.counters.bursts++;
    } else {
        g_flash.counters.quad_words++;
    }
    flash_arm_stuck(SimFlashStuckFrom::NextProgram);
    // A burst is 128 / 16 = 8 quad-words and takes eight times the programming time of a single
    // one.
    const uint64_t quad_words = bytes / 16;
    flash_start_operation(g_flash.timing.program_quad_word_ns * quad_words);
}

// Array reads return the memory as it stands, even while the flash is busy.
uint32_t flash_array_read(void*, uint32_t, volatile uint32_t* backing) { return *backing; }

// The word goes to the write buffer and not to the backing memory, so reads show the old contents
// until the buffer is full and programmed.
void flash_array_write(void*, uint32_t offset, uint32_t value, volatile uint32_t*) {
    if (!(g_flash.nscr & FLASH_NSCR_PG) || (g_flash.nscr & FLASH_NSCR_LOCK)) {
        flash_error(FLASH_NSSR_PGSERR, "write to the flash array without PG");
        return;
    }
    // Only the first word of a buffer is refused while busy; words that continue a started buffer
    // pass.
    if (flash_busy() && g_flash.buffer_count == 0) {
        flash_error(FLASH_NSSR_PGSERR, "write to the flash array while busy");
        return;
    }
    if (g_flash.buffer_count == 0) {
        // The mode is fixed by the first word, so changing BWR later does not alter how many words
        // this buffer needs.
        g_flash.buffer_burst = (g_flash.nscr & FLASH_NSCR_BWR) != 0;
        const uint32_t align = (g_flash.buffer_burst ? burst_words : quad_word_words) * 4;
        // Offset 80 suits a quad-word (80 % 16 is 0) but not a burst (80 % 128 is 80).
        if (offset % align != 0) {
            flash_error(FLASH_NSSR_PGAERR,
                g_flash.buffer_burst ? "burst not aligned to 128 bytes" : "quad-word not aligned to 16 bytes");
            return;
        }
        g_flash.buffer_address = offset;
    } else if (offset != g_flash.buffer_address + g_flash.buffer_count * 4) {
        // A buffer begun at offset 256 and holding two words expects offset 264 next. Any other
        // offset drops the buffer, and the stray word does not start a new one.
        g_flash.buffer_count = 0;
        flash_error(FLASH_NSSR_PGSERR, "write buffer filled out of sequence");
        return;
    }
    g_flash.buffer[g_flash.buffer_count++] = value;
    // The 4th word, or the 32nd of a burst, starts the programming by itself.
    if (g_flash.buffer_count == (g_flash.buffer_burst ? burst_words : quad_word_words)) flash_program_buffer();
}

constexpr SimRegOps flash_reg_ops = {flash_reg_read, flash_reg_write};
constexpr SimRegOps flash_array_ops = {flash_array_read, flash_array_write};

} // namespace

OPAL_REG_BLOCK_DEFINE(FLASH_TypeDef, FLASH);

// A size of 0 or 0xFFFF counts as unknown and gives 4 MB, two banks of 256 pages. Other sizes are
// rounded down to whole 16 KB steps, one 8 KB page in each bank: 1000 KB becomes 992 KB with 62
// pages per bank.
void sim_flash_attach(uint32_t size_kb, const std::string& image_path, uint32_t optr_reset) {
    const bool unknown = size_kb == 0 || size_kb == 0xFFFF;
    // Timing, counters and injected stuck bits go back to their defaults too, so they have to be
    // set after attaching.
    g_flash = FlashModel{};
    g_flash.size = unknown ? 0x400000u : (size_kb / 16u) * 16u * 1024u;
    g_flash.pages_per_bank = unknown ? 256u : size_kb / 16u;
    g_flash.optr_reset = optr_reset;
    g_flash.optr = optr_reset;
    g_flash.optr_programmed = optr_reset;
    // Mapped before the callbacks are registered, because the second registration needs the
    // array's address.
    g_flash.array = sim_mcu_memory_map(FLASH_BASE, g_flash.size, 0xFF, image_path);
    sim_regs_attach(FLASH, sizeof(FLASH_TypeDef), &flash_reg_ops, nullptr);
    sim_regs_attach(g_flash.array, g_flash.size, &flash_array_ops, nullptr);
}

// A running operation ends at once and a partly filled buffer is lost, but no array contents
// change. Stuck bits, live or armed, are cleared as well.
void sim_flash_system_reset() {
    g_flash.nscr = nscr_reset;
    g_flash.status = 0;
    g_flash.busy_until_ns = 0;
    g_flash.eop_pending = false;
    g_flash.key_step = 0;
    g_flash.opt_key_step = 0;
    g_flash.keys_locked_out = false;
    g_flash.buffer_count = 0;
    g_flash.programming_page = -1;
    g_flash.stuck = 0;
    g_flash.stuck_armed = 0;
    g_flash.option_reload = false;
}

// An operation already running keeps its end time; the new poll cost counts from the next status
// read.
void sim_flash_set_timing(const SimFlashTiming& timing) { g_flash.timing = timing; }

// Bits for Now add to those already stuck, while a later trigger replaces whatever was armed
// before, so only one can wait at a time.
void sim_flash_inject_stuck(uint32_t bits, SimFlashStuckFrom from) {
    if (from == SimFlashStuckFrom::Now) {
        g_flash.stuck |= bits;
    } else {
        g_flash.stuck_armed = bits;
        g_flash.stuck_from = from;
    }
}

SimFlashCounters sim_flash_counters() { return g_flash.counters; }
// Points at the live array, so later erases and programming show through it; null before the first
// attach.
const uint8_t* sim_flash_data() { return g_flash.array; }
uint32_t sim_flash_size() { return g_flash.size; }
uint32_t sim_flash_programmed_optr() { return g_flash.optr_programmed; }
bool sim_flash_option_reload_requested() { return g_flash.option_reload; }
