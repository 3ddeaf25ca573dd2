// SDMMC1 controller and card model. See sim_sdcard.h for the method.

#include "sim/models/sdcard/sim_sdcard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/sdmmc.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "sim/device/sim_cut.h"
#include "sim/device/sim_fault.h"
#include "sim/models/buses/sim_reg_block.h"
#include "sim/models/mcu/sim_mcu.h"

// Models an SD/MMC controller and its card on the virtual clock. A CMD write with CPSMEN set asks
// the card for its answer at once, which moves the card's state, and an event scheduled for the
// end of the exchange puts the answer into the response registers and flags. If that answer moves
// data, the same event starts a transfer, which ends through a later event or as the firmware
// drains the FIFO. Card and controller state sit in g_card and g_ctl. The registers must be
// attached and an image inserted before a command gets an answer.
OPAL_REG_BLOCK_DEFINE(SDMMC_TypeDef, SDMMC1);

// The run API, when the program has one (a weak reference: programs that
// only use the models' registers do not link the virtual device).
__attribute__((weak)) void sim_device_add_boot_hook(void (*hook)(void* context), void* context);

namespace {

constexpr const char* kName = "SDMMC1";
constexpr uint32_t kBlock = 512;
constexpr uint32_t kKernelClockHz = 160000000u; // PLL1 P, the only kernel clock the device uses
constexpr uint32_t kSdmmc1Enable = 1u << 27;    // RCC AHB2ENR1

// Card timing, in card clocks or nanoseconds.
constexpr uint32_t kCommandBits = 48;
constexpr uint32_t kShortResponseBits = 48;
constexpr uint32_t kLongResponseBits = 136;
constexpr uint32_t kResponseDelayClocks = 8;  // NCR
constexpr uint32_t kNoResponseClocks = 64;    // the controller's response timeout
constexpr uint32_t kReadAccessClocks = 100;   // NAC
constexpr uint32_t kBlockOverheadClocks = 18; // CRC16, start and end bit
constexpr uint32_t kWriteStatusClocks = 8;    // CRC status token
constexpr uint32_t kPowerUpClocks = 74;
constexpr uint64_t kInitDelayNs = 20000000; // ACMD41 / CMD1 busy after the first request
constexpr uint64_t kProgramBaseNs = 200000; // a write's programming time
constexpr uint64_t kProgramPerBlockNs = 2000;
constexpr uint64_t kSwitchBusyNs = 50000; // an EXT_CSD write
// 16 words hold 64 bytes; the half-full flag comes on at 8 words, and at 16 the card is held back.
constexpr size_t kFifoWords = 16;
// Counts repeats, not reads: the first read of a value is stored, and the fourth one equal to it
// makes polled_status jump ahead.
constexpr uint32_t kPollsBeforeSkip = 4;

constexpr uint32_t kSdRca = 0x59B4;
constexpr uint32_t kOcrVoltage = 0x00FF8000u;
constexpr uint32_t kOcrBusy = 1u << 31;
constexpr uint32_t kOcrCcs = 1u << 30;
constexpr uint32_t kOcrS18 = 1u << 24; // ACMD41: S18R asked, S18A answered

// The highest card clock of each bus mode.
constexpr uint32_t kIdentificationClockHz = 400000;
constexpr uint32_t kSdDefaultSpeedClockHz = 25000000;
constexpr uint32_t kMmcBackwardClockHz = 26000000;
constexpr uint32_t kMmcHighSpeedClockHz = 52000000;
constexpr uint32_t kExtCsdHsTiming = 185;

// Card status bits.
constexpr uint32_t kStOutOfRange = 1u << 31;
constexpr uint32_t kStAddressError = 1u << 30;
constexpr uint32_t kStSwitchError = 1u << 7;
constexpr uint32_t kStReadyForData = 1u << 8;
constexpr uint32_t kStAppCmd = 1u << 5;

enum CardState : uint32_t {
    StIdle = 0,
    StReady = 1,
    StIdent = 2,
    StStby = 3,
    StTran = 4,
    StData = 5,
    StRcv = 6,
    StPrg = 7,
};
constexpr const char* kStateNames[] = {
    "idle", "ready", "identification", "stand-by", "transfer", "sending-data", "receive-data", "programming"};

enum Response {
    RespNone,
    RespR1,
    RespR1b,
    RespR2,
    RespR3,
    RespR6,
    RespR7
};

enum DataKind {
    DataNone,
    DataToHost,
    DataFromHost
};

// What the card does with one command.
struct Answer {
    bool respond = false;
    Response type = RespNone;
    uint32_t words[4] = {0, 0, 0, 0}; // RESP1..RESP4
    DataKind data = DataNone;
    uint32_t block_size = kBlock;
    std::vector<uint8_t> register_data; // for register reads (SD status, SCR, EXT_CSD)
    bool block_io = false;              // block reads and writes at `first_block`
    uint64_t first_block = 0;
    bool multi = false;
    bool refused_block_io = false; // a block command refused for its address: no data follows
};

struct Card {
    bool inserted = false;
    SimSdCardConfig config;
    int fd = -1;
    uint8_t* map = nullptr; // the image file mapped, or null: reads and writes of the file
    size_t map_bytes = 0;
    uint64_t touched = 0; // bytes moved through the mapping since its pages were last let go
    uint32_t blocks = 0;
    CardState state = StIdle;
    bool app = false; // the next command is an application command
    uint32_t rca = 0;
    uint64_t init_started_ns = 0;
    bool init_started = false;
    // Checked for byte-addressed cards alone; a high-capacity card moves 512-byte blocks whatever
    // this says.
    uint32_t block_len = kBlock;
    uint32_t bus_width = 1;
    bool ddr = false;
    // Has a meaning while the state is programming; card_settle compares it with the clock when
    // the next command arrives.
    uint64_t busy_until_ns = 0;
    uint32_t pending_errors = 0; // status error bits reported with the next R1
    bool stall = false;
    uint8_t cid[16] = {};
    uint8_t csd[16] = {};
    uint8_t ext_csd[512] = {};
    std::vector<SimSdCardCommand> log;
};

struct Transfer {
    bool active = false;
    bool read = false;
    bool idma = false;
    bool crc_fail = false;
    bool stalled = false;
    uint32_t length = 0;
    uint8_t* memory = nullptr;
    std::vector<uint8_t> bytes; // FIFO reads: the card's data
    bool block_io = false;
    uint64_t first_block = 0;
    bool multi = false;
    uint32_t on_card = 0; // bytes the card moves; a run past its end stops there
    uint32_t command = 0;
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
    uint64_t word_ns = 0;
    uint64_t event = 0;
    size_t pushed = 0;     // FIFO words that have entered the FIFO
    uint64_t shift_ns = 0; // flow-control hold so far
    std::deque<uint32_t> fifo;
};

struct Controller {
    uint32_t flags = 0;
    bool cpsm_active = false;
    uint64_t cmd_event = 0;
    uint64_t cmd_end_ns = 0;
    uint64_t powered_at_ns = 0;
    Answer pending; // the answer of the command in flight
    uint32_t pending_cmd = 0;
    bool pending_answered = false;
    Transfer data;
    uint32_t last_sta = 0;
    uint32_t sta_repeats = 0;
    bool response_busy = false; // the card holds DAT0 low after an R1b response
    uint64_t busy_event = 0;
};

Card g_card;
bool g_keep_commands = true; // the record of commands (sim_sdcard_take_commands)
Controller g_ctl;
std::unordered_map<uint32_t, uintptr_t> g_idma_addresses;

// --- registers ---------------------------------------------------------------------

uint32_t& raw(OpalReg32& reg) { return *const_cast<uint32_t*>(reg.raw()); }
uint32_t reg_value(OpalReg32& reg) { return *reg.raw(); }

// A divider of 0 passes the kernel clock through, which also avoids a division by zero. Otherwise
// the clock is halved and divided: CLKDIV 2 gives 40 MHz and CLKDIV 200 gives 400 kHz.
uint32_t card_clock_hz() {
    const uint32_t div = reg_value(SDMMC1->CLKCR) & SDMMC_CLKCR_CLKDIV_Msk;
    return div == 0 ? kKernelClockHz : kKernelClockHz / (2 * div);
}

// Rounds up, so a wait is not shorter than its clocks: one clock at 160 MHz is 6.25 ns and becomes
// 7. The product fits 64 bits even for a full 32-bit DTIMER value.
uint64_t clocks_ns(uint64_t clocks) {
    const uint64_t hz = card_clock_hz();
    return (clocks * 1000000000ull + hz - 1) / hz;
}

uint32_t host_bus_width() {
    switch (reg_value(SDMMC1->CLKCR) & SDMMC_CLKCR_WIDBUS_Msk) {
    case SDMMC_CLKCR_WIDBUS_4: return 4;
    case SDMMC_CLKCR_WIDBUS_8: return 8;
    default: return 1;
    }
}

bool host_ddr() { return reg_value(SDMMC1->CLKCR) & SDMMC_CLKCR_DDR; }

bool is_mmc() { return g_card.config.kind == SimSdCardMmcHigh || g_card.config.kind == SimSdCardMmcLow; }
bool is_block_addressed() { return g_card.config.kind == SimSdCardSdhc || g_card.config.kind == SimSdCardMmcHigh; }

uint32_t status_word() {
    uint32_t hw = g_ctl.flags;
    if (g_ctl.cpsm_active) hw |= SDMMC_STA_CPSMACT;
    if (g_ctl.data.active) hw |= SDMMC_STA_DPSMACT;
    if (g_ctl.response_busy && !g_ctl.cpsm_active) hw |= SDMMC_STA_BUSYD0;
    const size_t words = g_ctl.data.fifo.size();
    if (words == 0) hw |= SDMMC_STA_RXFIFOE | SDMMC_STA_TXFIFOE;
    if (words >= kFifoWords / 2) hw |= SDMMC_STA_RXFIFOHF;
    if (words >= kFifoWords) hw |= SDMMC_STA_RXFIFOF;
    return hw;
}

// Works as a level: the interrupt is pending while an unmasked latched flag is set and withdrawn
// otherwise. It must run after each change of the flags or MASK. FIFO level and activity bits take
// no part, so unmasking them raises nothing.
void update_irq() {
    if (g_ctl.flags & reg_value(SDMMC1->MASK)) {
        sim_irq_set_pending(SDMMC1_IRQn);
    } else {
        sim_irq_clear_pending(SDMMC1_IRQn);
    }
}

// --- the card's store ---------------------------------------------------------------

// The image's blocks move through a shared mapping of the file when the host
// grants one, else by reads and writes of the file. A store through the
// mapping is in the file's page cache at once, as a write of the file is: a
// cut right after it, or another reader of the image, sees the block. The
// pages the card has touched are let go every kResidentBytes (the file keeps
// them), so the process holds only a bounded part of the image.
constexpr uint64_t kResidentBytes = 1ull << 20;

void image_touched(size_t length) {
    g_card.touched += length;
    if (g_card.touched < kResidentBytes) return;
    g_card.touched = 0;
    madvise(g_card.map, g_card.map_bytes, MADV_DONTNEED);
}

void image_read(uint64_t first_block, uint8_t* to, size_t length) {
    const uint64_t offset = first_block * kBlock;
    if (g_card.map != nullptr && offset + length <= g_card.map_bytes) {
        memcpy(to, g_card.map + offset, length);
        image_touched(length);
    } else if (pread(g_card.fd, to, length, off_t(offset)) != ssize_t(length)) {
        sim_mcu_fault(kName, "image read failed: %s", strerror(errno));
    }
}

void image_write(uint64_t first_block, const uint8_t* from, size_t length) {
    const uint64_t offset = first_block * kBlock;
    if (g_card.map != nullptr && offset + length <= g_card.map_bytes) {
        memcpy(g_card.map + offset, from, length);
        image_touched(length);
    } else if (pwrite(g_card.fd, from, length, off_t(offset)) != ssize_t(length)) {
        sim_mcu_fault(kName, "image write failed: %s", strerror(errno));
    }
}

// --- register contents of the card --------------------------------------------------

void put_field(uint8_t* data, uint32_t total_bits, uint32_t msb, uint32_t width, uint32_t value) {
    for (uint32_t i = 0; i < width; i++) {
        const uint32_t bit = msb - i;
        const uint32_t byte = (total_bits - 1 - bit) / 8;
        const uint8_t mask = uint8_t(1u << (bit % 8));
        if ((value >> (width - 1 - i)) & 1u) {
            data[byte] |= mask;
        } else {
            data[byte] &= uint8_t(~mask);
        }
    }
}

// Feeds bits in from the most significant end, starting at zero, with the polynomial x^7 + x^3 +
// 1. As a known check, the bytes 40 00 00 00 00 give 0x4A, which becomes 0x95 once shifted and
// closed with an end bit.
uint8_t crc7(const uint8_t* data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; i++) {
        for (int b = 7; b >= 0; b--) {
            const bool in = ((data[i] >> b) & 1u) != 0;
            const bool top = (crc & 0x40u) != 0;
            crc = uint8_t((crc << 1) & 0x7Fu);
            if (in != top) crc ^= 0x09u;
        }
    }
    return crc;
}

// The last byte of CID and CSD: CRC7 and the end bit.
void seal(uint8_t reg[16]) { reg[15] = uint8_t(crc7(reg, 15) << 1 | 1u); }

// A test's register contents in place of the card's own (see the config).
void apply_override(const std::vector<uint8_t>& contents, uint8_t* reg, size_t size) {
    if (contents.empty()) return;
    memset(reg, 0, size);
    memcpy(reg, contents.data(), std::min(contents.size(), size));
}

std::vector<uint8_t> overridden(const std::vector<uint8_t>& contents, std::vector<uint8_t> own) {
    if (contents.empty()) return own;
    std::vector<uint8_t> reg(own.size(), 0);
    memcpy(reg.data(), contents.data(), std::min(contents.size(), reg.size()));
    return reg;
}

// SD and MMC place the same identity fields at different bits, hence two layouts. The register is
// zeroed first and sealed last, because the CRC covers the 15 bytes before it; a field written
// after seal would make it stale.
void build_cid() {
    const SimSdCardIdentity& id = g_card.config.identity;
    uint8_t* cid = g_card.cid;
    memset(cid, 0, 16);
    put_field(cid, 128, 127, 8, id.manufacturer_id);
    if (is_mmc()) {
        put_field(cid, 128, 113, 2, 1); // BGA device
        put_field(cid, 128, 111, 8, uint8_t(id.oem_id[0]));
        for (uint32_t i = 0; i < 6; i++) put_field(cid, 128, 103 - 8 * i, 8, uint8_t(id.product_name[i]));
        put_field(cid, 128, 55, 8, id.revision);
        put_field(cid, 128, 47, 32, id.serial);
        put_field(cid, 128, 15, 4, id.month);
        // Four bits hold the year, counted from 2013: 2020 is stored as 7, and 2029 wraps round to
        // 0.
        put_field(cid, 128, 11, 4, uint32_t(id.year - 2013) & 0xFu);
    } else {
        put_field(cid, 128, 119, 8, uint8_t(id.oem_id[0]));
        put_field(cid, 128, 111, 8, uint8_t(id.oem_id[1]));
        for (uint32_t i = 0; i < 5; i++) put_field(cid, 128, 103 - 8 * i, 8, uint8_t(id.product_name[i]));
        put_field(cid, 128, 63, 8, id.revision);
        put_field(cid, 128, 55, 32, id.serial);
        put_field(cid, 128, 19, 8, uint32_t(id.year - 2000) & 0xFFu);
        put_field(cid, 128, 11, 4, id.month);
    }
    seal(cid);
}

// Standard capacity: the largest (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x
// 2^READ_BL_LEN bytes that the image holds.
struct LegacySize {
    uint32_t c_size, mult, bl_len;
    uint64_t bytes;
};

// Tries each block length and multiplier and keeps the largest capacity not above the image size.
// A 64 KiB image gives c_size 31, mult 0, bl_len 9. A 2 GiB image needs bl_len 10 with mult 7 and
// c_size 4095, since 512-byte blocks reach 1 GiB at most.
LegacySize legacy_size(uint64_t image_bytes) {
    LegacySize best{0, 0, 9, 0};
    for (uint32_t bl = 9; bl <= 11; bl++) {
        for (uint32_t mult = 0; mult <= 7; mult++) {
            const uint64_t unit = uint64_t(1) << (mult + 2 + bl);
            uint64_t count = image_bytes / unit;
            // An image smaller than one unit cannot use this combination, and count - 1 below
            // would wrap round.
            if (count == 0) continue;
            // C_SIZE has 12 bits and stores the count less one, so 4096 units is the ceiling.
            if (count > 4096) count = 4096;
            // The strict comparison keeps the first of several equal fits, which is the one with
            // the shortest block length.
            if (count * unit > best.bytes) best = LegacySize{uint32_t(count - 1), mult, bl, count * unit};
        }
    }
    return best;
}

void build_csd(uint64_t image_bytes) {
    uint8_t* csd = g_card.csd;
    memset(csd, 0, 16);
    put_field(csd, 128, 119, 8, 0x0E);  // TAAC
    put_field(csd, 128, 103, 8, 0x32);  // 25 MHz
    put_field(csd, 128, 95, 12, 0x5B5); // command classes
    put_field(csd, 128, 46, 1, 1);      // erase by block
    put_field(csd, 128, 45, 7, 0x7F);
    put_field(csd, 128, 28, 3, 2); // R2W factor
    const SimSdCardKind kind = g_card.config.kind;
    if (kind == SimSdCardSdhc) {
        const uint32_t c_size = uint32_t(image_bytes / (512ull * 1024)) - 1;
        put_field(csd, 128, 127, 2, 1);
        put_field(csd, 128, 83, 4, 9);
        put_field(csd, 128, 69, 22, c_size);
        put_field(csd, 128, 25, 4, 9);
        g_card.blocks = (c_size + 1) * 1024;
    } else if (kind == SimSdCardMmcHigh) {
        put_field(csd, 128, 127, 2, 2); // CSD version 1.2
        put_field(csd, 128, 125, 4, 4); // SPEC_VERS 4 (version 4.x devices)
        put_field(csd, 128, 83, 4, 9);
        put_field(csd, 128, 73, 12, 0xFFF);
        put_field(csd, 128, 49, 3, 7);
        put_field(csd, 128, 25, 4, 9);
        g_card.blocks = uint32_t(image_bytes / kBlock);
    } else {
        const LegacySize size = legacy_size(image_bytes);
        put_field(csd, 128, 127, 2, kind == SimSdCardMmcLow ? 2 : 0);
        if (kind == SimSdCardMmcLow) put_field(csd, 128, 125, 4, 4);
        put_field(csd, 128, 83, 4, size.bl_len);
        put_field(csd, 128, 73, 12, size.c_size);
        put_field(csd, 128, 61, 3, 6);
        put_field(csd, 128, 58, 3, 6);
        put_field(csd, 128, 55, 3, 6);
        put_field(csd, 128, 52, 3, 6);
        put_field(csd, 128, 49, 3, size.mult);
        put_field(csd, 128, 25, 4, size.bl_len);
        g_card.blocks = uint32_t(size.bytes / kBlock);
    }
    seal(csd);
}

void build_ext_csd() {
    uint8_t* ext = g_card.ext_csd;
    memset(ext, 0, 512);
    ext[192] = 8;    // EXT_CSD revision
    ext[194] = 2;    // CSD structure
    ext[196] = 0x07; // 26 MHz, 52 MHz, DDR 52 MHz at 1.8/3 V
    ext[200] = 0x21; // power class at 52 MHz: 8-bit 2, 4-bit 1
    ext[201] = 0x00; // at 26 MHz
    ext[238] = 0x32; // DDR at 52 MHz: 8-bit 3, 4-bit 2
    const uint32_t sectors = g_card.config.kind == SimSdCardMmcHigh ? g_card.blocks : 0;
    for (int i = 0; i < 4; i++) ext[212 + i] = uint8_t(sectors >> (8 * i));
    apply_override(g_card.config.ext_csd_override, ext, 512);
}

std::vector<uint8_t> sd_status() {
    std::vector<uint8_t> s(64, 0);
    put_field(s.data(), 512, 511, 2, g_card.bus_width == 4 ? 2 : 0);
    put_field(s.data(), 512, 447, 8, 4); // speed class 10
    put_field(s.data(), 512, 431, 4, 9); // allocation unit 4 MB
    put_field(s.data(), 512, 423, 16, 1);
    put_field(s.data(), 512, 407, 6, 1);
    put_field(s.data(), 512, 401, 2, 1);
    put_field(s.data(), 512, 399, 4, g_card.config.uhs_speed_grade);
    put_field(s.data(), 512, 395, 4, g_card.config.uhs_speed_grade != 0 ? 9 : 0);
    return overridden(g_card.config.sd_status_override, std::move(s));
}

std::vector<uint8_t> scr() {
    std::vector<uint8_t> s(8, 0);
    put_field(s.data(), 64, 59, 4, 2); // SD 2.0 and later
    put_field(s.data(), 64, 54, 3, g_card.config.kind == SimSdCardSdhc ? 3 : 2);
    put_field(s.data(), 64, 51, 4, g_card.config.four_bit_bus ? 0x5 : 0x1); // bus widths
    put_field(s.data(), 64, 47, 1, 1);
    return overridden(g_card.config.scr_override, std::move(s));
}

// --- the card's state machine ------------------------------------------------------------

// Programming ends by itself.
void card_settle() {
    // No event ends programming; the state is brought up to date when the next command arrives.
    // Until then g_card.state may still say programming although the time is over.
    if (g_card.state == StPrg && sim_clock_now_ns() >= g_card.busy_until_ns) g_card.state = StTran;
}

// Collecting the pending errors also clears them, so an error is reported once and the result must
// go into a response. An idle-bus card in the transfer state gives 4 << 9 plus the ready bit,
// 0x900.
uint32_t r1_status(CardState state, bool app) {
    uint32_t status = g_card.pending_errors | (uint32_t(state) << 9);
    g_card.pending_errors = 0;
    if (state != StPrg) status |= kStReadyForData;
    if (app) status |= kStAppCmd;
    return status;
}

// Takes the state from before the command, because the response reports the state in which the
// card received it. Selecting a card in stand-by thus answers 0x700 although the card is in the
// transfer state afterwards.
void set_r1(Answer& a, CardState before, bool app, Response type = RespR1) {
    a.respond = true;
    a.type = type;
    a.words[0] = r1_status(before, app);
}

void set_r2(Answer& a, const uint8_t reg[16]) {
    a.respond = true;
    a.type = RespR2;
    for (int w = 0; w < 4; w++) {
        a.words[w] = uint32_t(reg[4 * w]) << 24 | uint32_t(reg[4 * w + 1]) << 16 | uint32_t(reg[4 * w + 2]) << 8 |
                     uint32_t(reg[4 * w + 3]);
    }
    // Drops the end bit that seal put into the register, so bit 0 of RESP4 reads as 0.
    a.words[3] &= ~1u;
}

void refuse(uint32_t index, bool app) {
    sim_mcu_fault(kName, "%sCMD%u refused in the %s state", app ? "A" : "", index, kStateNames[g_card.state]);
}

// Not a plain test: a mismatch is also reported as a fault, and callers then return an answer with
// `respond` still false. States in which silence is legitimate have to be handled before calling
// it.
bool in_state(uint32_t index, bool app, std::initializer_list<CardState> states) {
    for (CardState s : states) {
        if (g_card.state == s) return true;
    }
    refuse(index, app);
    return false;
}

// The card's address sits in the upper half of the argument. It is 0 after CMD0, until CMD3 sets
// one.
bool addressed(uint32_t argument) { return (argument >> 16) == g_card.rca; }

// A block read or write command: address check and block number.
void block_command(Answer& a, uint32_t index, uint32_t argument, bool app, bool read, bool multi) {
    const CardState before = g_card.state;
    uint64_t block = argument;
    uint32_t errors = 0;
    if (!is_block_addressed()) {
        if (argument % kBlock != 0) errors |= kStAddressError;
        block = argument / kBlock;
    }
    // A multi-block command does not tell the card how many blocks follow:
    // only its first block is checked here; a run past the end stops there.
    if (block >= g_card.blocks) errors |= kStOutOfRange;
    g_card.pending_errors |= errors;
    set_r1(a, before, app);
    if (errors != 0) {
        a.refused_block_io = true;
        return;
    }
    a.data = read ? DataToHost : DataFromHost;
    a.block_io = true;
    a.first_block = block;
    a.multi = multi;
    g_card.state = read ? StData : StRcv;
    (void)index;
}

void mmc_switch(Answer& a, uint32_t argument, bool app) {
    const CardState before = g_card.state;
    const uint32_t access = (argument >> 24) & 3u, index = (argument >> 16) & 0xFFu, value = (argument >> 8) & 0xFFu;
    bool ok = access == 3;
    if (ok && index == 183) {
        static constexpr struct {
            uint32_t width;
            bool ddr;
        } widths[7] = {{1, false}, {4, false}, {8, false}, {0, false}, {0, false}, {4, true}, {8, true}};
        ok = value < 7 && widths[value].width != 0;
        if (ok) {
            g_card.bus_width = widths[value].width;
            g_card.ddr = widths[value].ddr;
        }
    } else if (ok) {
        ok = index == 185 || index == 187;
    }
    if (ok) g_card.ext_csd[index] = uint8_t(value);
    set_r1(a, before, app, RespR1b);
    // The device finds a switch it cannot make while it carries the switch
    // out: SWITCH_ERROR is in the status of the next command (CMD13), not in
    // the SWITCH response.
    if (!ok) g_card.pending_errors |= kStSwitchError;
    g_card.state = StPrg;
    g_card.busy_until_ns = sim_clock_now_ns() + kSwitchBusyNs;
}

// --- the card's commands -------------------------------------------------------------------

// One command as the card sees it.
struct Call {
    uint32_t index;
    uint32_t argument;
    bool app;         // it follows CMD55
    CardState before; // the card's state when the command came
    bool mmc;
};

void cmd0_go_idle_state(Answer&, const Call&) {
    g_card.state = StIdle;
    g_card.init_started = false;
    g_card.bus_width = 1;
    g_card.ddr = false;
    g_card.rca = 0;
    g_card.block_len = kBlock;
    build_ext_csd();
}

void acmd41_sd_send_op_cond(Answer& a, const Call& c) {
    if (!in_state(c.index, true, {StIdle})) return;
    if (!g_card.init_started && (c.argument & kOcrVoltage) != 0) {
        g_card.init_started = true;
        g_card.init_started_ns = sim_clock_now_ns();
    }
    const bool high = g_card.config.kind == SimSdCardSdhc;
    // A high-capacity card stays busy for a host that does not say it
    // supports high capacity.
    const bool done = g_card.init_started && sim_clock_now_ns() >= g_card.init_started_ns + kInitDelayNs &&
                      (!high || (c.argument & kOcrCcs));
    a.respond = true;
    a.type = RespR3;
    // A UHS-I card says it can switch to 1.8 V signalling when the host asks.
    const bool s18a = done && high && g_card.config.uhs_speed_grade != 0 && (c.argument & kOcrS18);
    a.words[0] = kOcrVoltage | (done ? kOcrBusy : 0u) | (done && high ? kOcrCcs : 0u) | (s18a ? kOcrS18 : 0u);
    if (done) g_card.state = StReady;
}

void acmd6_set_bus_width(Answer& a, const Call& c) {
    if (!in_state(c.index, true, {StTran})) return;
    if ((c.argument & 3u) != 0 && (c.argument & 3u) != 2) {
        sim_mcu_fault(kName, "ACMD6 with bus width code %u", c.argument & 3u);
        return;
    }
    set_r1(a, c.before, true);
    g_card.bus_width = (c.argument & 3u) == 2 ? 4 : 1;
}

void acmd13_sd_status(Answer& a, const Call& c) {
    if (!in_state(c.index, true, {StTran})) return;
    set_r1(a, c.before, true);
    a.data = DataToHost;
    a.block_size = 64;
    a.register_data = sd_status();
    g_card.state = StData;
}

void acmd51_send_scr(Answer& a, const Call& c) {
    if (!in_state(c.index, true, {StTran})) return;
    set_r1(a, c.before, true);
    a.data = DataToHost;
    a.block_size = 8;
    a.register_data = scr();
    g_card.state = StData;
}

// MMC only; an SD card does not answer.
void cmd1_send_op_cond(Answer& a, const Call& c) {
    if (!c.mmc) return;
    if (!in_state(c.index, c.app, {StIdle, StReady})) return;
    if (!g_card.init_started) {
        g_card.init_started = true;
        g_card.init_started_ns = sim_clock_now_ns();
    }
    const bool done = sim_clock_now_ns() >= g_card.init_started_ns + kInitDelayNs;
    const uint32_t sector = g_card.config.kind == SimSdCardMmcHigh ? kOcrCcs : 0u;
    a.respond = true;
    a.type = RespR3;
    a.words[0] = kOcrVoltage | 0x80u | (done ? kOcrBusy | sector : 0u);
    if (done) g_card.state = StReady;
}

void cmd2_all_send_cid(Answer& a, const Call& c) {
    if (!in_state(c.index, c.app, {StReady})) return;
    set_r2(a, g_card.cid);
    g_card.state = StIdent;
}

// SD: SEND_RELATIVE_ADDR (R6, the card picks the address); MMC:
// SET_RELATIVE_ADDR (R1, the host gives it).
void cmd3_relative_addr(Answer& a, const Call& c) {
    if (!in_state(c.index, c.app, {StIdent, StStby})) return;
    if (c.mmc) {
        set_r1(a, c.before, c.app);
        g_card.rca = c.argument >> 16;
    } else {
        g_card.rca = kSdRca;
        a.respond = true;
        a.type = RespR6;
        a.words[0] = (g_card.rca << 16) | (uint32_t(c.before) << 9) | kStReadyForData;
    }
    g_card.state = StStby;
}

// MMC SWITCH; SD cards refuse it (no speed switch is modelled for them).
void cmd6_switch(Answer& a, const Call& c) {
    if (!c.mmc) {
        refuse(c.index, c.app);
        return;
    }
    if (!in_state(c.index, c.app, {StTran})) return;
    mmc_switch(a, c.argument, c.app);
}

void cmd7_select_card(Answer& a, const Call& c) {
    if (!in_state(c.index, c.app, {StStby, StTran, StData, StPrg})) return;
    if (addressed(c.argument)) {
        if (g_card.state != StStby) {
            refuse(c.index, c.app);
            return;
        }
        set_r1(a, c.before, c.app, RespR1b);
        g_card.state = StTran;
    } else {
        g_card.state = StStby; // deselected: no answer
    }
}

// SD: SEND_IF_COND (R7); MMC: SEND_EXT_CSD.
void cmd8_if_cond_or_ext_csd(Answer& a, const Call& c) {
    if (c.mmc) {
        if (g_card.state == StIdle) return;
        if (!in_state(c.index, c.app, {StTran})) return;
        set_r1(a, c.before, c.app);
        a.data = DataToHost;
        a.register_data.assign(g_card.ext_csd, g_card.ext_csd + 512);
        g_card.state = StData;
        return;
    }
    if (g_card.config.kind == SimSdCardSdscV1) return;
    if (!in_state(c.index, c.app, {StIdle})) return;
    a.respond = true;
    a.type = RespR7;
    a.words[0] = c.argument & 0xFFFu;
}

void cmd9_send_csd(Answer& a, const Call& c) {
    if (!in_state(c.index, c.app, {StStby})) return;
    if (!addressed(c.argument)) return;
    set_r2(a, g_card.csd);
}

// Outside a transfer the card does not answer.
void cmd12_stop_transmission(Answer& a, const Call& c) {
    if (g_card.state == StData) {
        set_r1(a, c.before, c.app, RespR1b);
        g_card.state = StTran;
    } else if (g_card.state == StRcv) {
        set_r1(a, c.before, c.app, RespR1b);
        g_card.state = StPrg;
        g_card.busy_until_ns = sim_clock_now_ns() + kProgramBaseNs;
    }
}

// An SD card's ACMD13 is the SD status command above.
void cmd13_send_status(Answer& a, const Call& c) {
    if (!in_state(c.index, c.app, {StStby, StTran, StData, StRcv, StPrg})) return;
    if (!addressed(c.argument)) return;
    set_r1(a, c.before, c.app);
}

void cmd16_set_blocklen(Answer& a, const Call& c) {
    if (!in_state(c.index, c.app, {StTran})) return;
    if (c.argument == 0 || c.argument > kBlock) {
        g_card.pending_errors |= 1u << 29;
    } else {
        g_card.block_len = c.argument;
    }
    set_r1(a, c.before, c.app);
}

// CMD17 and CMD18 read, CMD24 and CMD25 write; CMD18 and CMD25 are multi-block.
void cmd_block_io(Answer& a, const Call& c) {
    if (!in_state(c.index, c.app, {StTran})) return;
    if (!is_block_addressed() && g_card.block_len != kBlock) {
        sim_mcu_fault(kName, "CMD%u with a block length of %u bytes", c.index, g_card.block_len);
        return;
    }
    block_command(a, c.index, c.argument, c.app, c.index < 20, c.index == 18 || c.index == 25);
}

void cmd55_app_cmd(Answer& a, const Call& c) {
    if (c.mmc && g_card.state == StIdle) return;
    if (g_card.state != StIdle && !addressed(c.argument)) {
        refuse(c.index, c.app);
        return;
    }
    set_r1(a, c.before, c.app);
    g_card.app = true;
    a.words[0] |= kStAppCmd;
}

// Any command the card does not know. An MMC device in the idle state gets
// an SD host's ACMD41 probe and stays silent.
void cmd_unknown(Answer&, const Call& c) {
    if (c.app && c.mmc && c.index == 41 && g_card.state == StIdle) return;
    refuse(c.index, c.app);
}

using CommandHandler = void (*)(Answer& a, const Call& c);

struct CommandRow {
    uint32_t index;
    CommandHandler handle;
};

// An SD card's application commands; the others after CMD55 are the plain ones.
constexpr CommandRow kSdAppCommands[] = {
    {41, acmd41_sd_send_op_cond},
    {6, acmd6_set_bus_width},
    {13, acmd13_sd_status},
    {51, acmd51_send_scr},
};

constexpr CommandRow kCommands[] = {
    {0, cmd0_go_idle_state},
    {1, cmd1_send_op_cond},
    {2, cmd2_all_send_cid},
    {3, cmd3_relative_addr},
    {6, cmd6_switch},
    {7, cmd7_select_card},
    {8, cmd8_if_cond_or_ext_csd},
    {9, cmd9_send_csd},
    {12, cmd12_stop_transmission},
    {13, cmd13_send_status},
    {16, cmd16_set_blocklen},
    {17, cmd_block_io}, // READ_SINGLE_BLOCK
    {18, cmd_block_io}, // READ_MULTIPLE_BLOCK
    {24, cmd_block_io}, // WRITE_BLOCK
    {25, cmd_block_io}, // WRITE_MULTIPLE_BLOCK
    {55, cmd55_app_cmd},
};

template <size_t N>
CommandHandler find_command(const CommandRow (&rows)[N], uint32_t index) {
    for (const CommandRow& row : rows) {
        if (row.index == index) return row.handle;
    }
    return nullptr;
}

// The answer of an SD card or an MMC device to one command.
Answer card_command(uint32_t index, uint32_t argument) {
    Answer a;
    card_settle();
    const Call call{index, argument, g_card.app, g_card.state, is_mmc()};
    g_card.app = false;
    CommandHandler handle = nullptr;
    if (call.app && !call.mmc) handle = find_command(kSdAppCommands, index);
    if (handle == nullptr) handle = find_command(kCommands, index);
    if (handle == nullptr) handle = cmd_unknown;
    handle(a, call);
    return a;
}

// --- data path ------------------------------------------------------------------------------

uint64_t block_clocks(uint32_t block_size, uint32_t width, bool ddr, bool write) {
    uint64_t clocks = uint64_t(block_size) * 8 / width;
    if (ddr) clocks /= 2;
    return clocks + kBlockOverheadClocks + (write ? kWriteStatusClocks : 0);
}

void data_finish();
void data_timeout(void*);

void fifo_fill();

// The end of an internal DMA run, or (FIFO reads) the time the last word
// would have arrived without flow control holding the card.
void data_end_event(void*) {
    Transfer& t = g_ctl.data;
    // This event has already fired, so its handle is dropped before data_finish could try to
    // cancel it.
    t.event = 0;
    if (t.idma) {
        data_finish();
        return;
    }
    fifo_fill();
    // Re-arms while there is room for another word. With a full FIFO no event is needed, because
    // the firmware's next FIFO read calls fifo_fill and carries the transfer on.
    if (t.active && t.fifo.size() < kFifoWords) {
        const uint64_t at = t.start_ns + (t.pushed + 1) * t.word_ns + t.shift_ns;
        t.event = sim_event_schedule_at(std::max(at, sim_clock_now_ns()), data_end_event, nullptr);
    }
}

// Moves FIFO words that have arrived by now (FIFO reads only).
void fifo_fill() {
    Transfer& t = g_ctl.data;
    if (!t.active || t.idma || !t.read || t.stalled) return;
    // Rounds up, so a length that is not a multiple of 4 gets a last word padded with zeros.
    const size_t total = (t.length + 3) / 4;
    const uint64_t now = sim_clock_now_ns();
    while (t.pushed < total && t.fifo.size() < kFifoWords) {
        const uint64_t at = t.start_ns + (t.pushed + 1) * t.word_ns + t.shift_ns;
        if (at > now) break;
        uint32_t word = 0;
        for (uint32_t b = 0; b < 4; b++) {
            const size_t i = t.pushed * 4 + b;
            if (i < t.bytes.size()) word |= uint32_t(t.bytes[i]) << (8 * b);
        }
        t.fifo.push_back(word);
        t.pushed++;
    }
    if (t.pushed < total && t.fifo.size() >= kFifoWords) {
        // Flow control: the card clock stops until there is room again.
        const uint64_t at = t.start_ns + (t.pushed + 1) * t.word_ns + t.shift_ns;
        // Moves the schedule so that the next word is due now. If it was due at 10 us and the FIFO
        // is still full at 15 us, the hold grows by 5 us. Once a word is popped, the next one
        // enters at once and later ones keep their spacing.
        if (at < now) t.shift_ns += now - at;
    }
    // The transfer counts as finished when the last word enters the FIFO, so DATAEND can be set
    // while up to 16 words still wait to be read.
    if (t.pushed == total) data_finish();
}

void card_after_data(const Transfer& t) {
    if (!t.block_io) {
        g_card.state = StTran;
    } else if (t.read) {
        if (!t.multi) g_card.state = StTran;
    } else if (!t.multi) {
        g_card.state = StTran; // programmed while the data path waited on DAT0
    }
}

// Each block written is a cut point: a cut keeps the blocks before it and
// loses the cut one (it keeps its old contents).
void card_cut_point(const Transfer& t) {
    for (uint32_t i = 0; i < t.length / kBlock; i++) {
        if (!sim_cut_event(SimCutCard)) continue;
        if (i > 0) image_write(t.first_block, t.memory, size_t(i) * kBlock);
        sim_cut_now();
    }
}

void data_finish() {
    Transfer& t = g_ctl.data;
    if (!t.active) return;
    if (t.event != 0) {
        sim_event_cancel(t.event);
        t.event = 0;
    }
    // A planned bad block: the transfer that holds it ends with a data CRC
    // error, and none of its blocks is written.
    if (t.block_io && !t.crc_fail) {
        for (uint32_t i = 0; i < t.length / kBlock; i++) {
            if (t.read ? sim_fault_card_read() : sim_fault_card_write()) t.crc_fail = true;
        }
    }
    if (t.crc_fail) {
        g_ctl.flags |= SDMMC_STA_DCRCFAIL;
    } else {
        if (t.idma && t.read) {
            if (t.block_io) {
                image_read(t.first_block, t.memory, t.length);
            } else {
                memcpy(t.memory, t.bytes.data(), t.length);
            }
        } else if (t.idma && !t.read) {
            card_cut_point(t);
            image_write(t.first_block, t.memory, t.length);
            if (t.multi) g_card.busy_until_ns = 0;
        }
        g_ctl.flags |= SDMMC_STA_DATAEND | SDMMC_STA_DBCKEND;
        card_after_data(t);
        if (!t.read && t.multi) {
            // The blocks are programmed after the stop command.
            g_card.busy_until_ns = sim_clock_now_ns() + kProgramBaseNs + kProgramPerBlockNs * (t.length / kBlock);
        }
    }
    t.active = false;
    t.memory = nullptr;
    update_irq();
}

void data_timeout(void*) {
    // Ends a stalled transfer on the controller's side. The card's state is left as it was, so the
    // firmware still has to recover the card.
    Transfer& t = g_ctl.data;
    t.event = 0;
    if (!t.active) return;
    t.active = false;
    g_ctl.flags |= SDMMC_STA_DTIMEOUT;
    update_irq();
}

// A multi-block run that reached past the card's end: the blocks before the
// end are moved, OUT_OF_RANGE waits for the next response (CMD12), and the
// controller's data timeout ends the transfer. The card stays in its data
// state until the stop command.
void data_past_end(void*) {
    Transfer& t = g_ctl.data;
    t.event = 0;
    if (!t.active) return;
    if (!t.crc_fail && t.on_card > 0) {
        if (t.read) {
            image_read(t.first_block, t.memory, t.on_card);
        } else {
            Transfer moved = t;
            moved.length = t.on_card;
            card_cut_point(moved);
            image_write(t.first_block, t.memory, t.on_card);
        }
    }
    g_card.pending_errors |= kStOutOfRange;
    t.active = false;
    t.memory = nullptr;
    g_ctl.flags |= SDMMC_STA_DTIMEOUT;
    update_irq();
}

// Checks the data path set-up for a data command and starts the transfer.
void data_start(const Answer& a, uint32_t index, bool cmdtrans) {
    const uint32_t dctrl = reg_value(SDMMC1->DCTRL);
    const uint32_t dlen = reg_value(SDMMC1->DLEN) & SDMMC_DLEN_Msk;
    const bool read = a.data == DataToHost;
    if (!cmdtrans && !(dctrl & SDMMC_DCTRL_DTEN)) {
        sim_mcu_fault(kName, "CMD%u moves data but the data path was not started (CMDTRANS or DTEN)", index);
        return;
    }
    const uint32_t block_size = 1u << ((dctrl & SDMMC_DCTRL_DBLOCKSIZE_Msk) >> SDMMC_DCTRL_DBLOCKSIZE_Pos);
    if (block_size != a.block_size) {
        sim_mcu_fault(
            kName, "CMD%u moves %u-byte blocks, the data path is set for %u", index, a.block_size, block_size);
        return;
    }
    if (dlen == 0 || dlen % block_size != 0 || (!a.multi && dlen != block_size) ||
        (!a.block_io && dlen != a.register_data.size())) {
        sim_mcu_fault(kName, "CMD%u with a data length of %u bytes", index, dlen);
        return;
    }
    if (bool(dctrl & SDMMC_DCTRL_DTDIR) != read) {
        sim_mcu_fault(kName, "CMD%u: the data direction is the wrong way", index);
        return;
    }
    Transfer& t = g_ctl.data;
    t = Transfer{};
    t.active = true;
    t.read = read;
    t.length = dlen;
    t.block_io = a.block_io;
    t.first_block = a.first_block;
    t.multi = a.multi;
    t.command = index;
    t.on_card = dlen;
    if (a.block_io && a.first_block + dlen / kBlock > g_card.blocks) {
        t.on_card = uint32_t((g_card.blocks - a.first_block) * kBlock);
    }
    t.idma = reg_value(SDMMC1->IDMACTRL) & SDMMC_IDMACTRL_IDMAEN;
    if (t.idma) {
        if (reg_value(SDMMC1->IDMACTRL) & SDMMC_IDMACTRL_IDMABMODE) {
            sim_mcu_fault(kName, "linked-list DMA is not modelled");
            return;
        }
        const uint32_t base = reg_value(SDMMC1->IDMABASER);
        const auto found = g_idma_addresses.find(base);
        const uintptr_t bus = sim_regs_bus_memory(base);
        if ((found == g_idma_addresses.end() && bus == 0) || (base & 3u) != 0) {
            sim_mcu_fault(kName, "internal DMA base address 0x%08x is not a known word-aligned buffer", base);
            t.active = false;
            return;
        }
        t.memory = reinterpret_cast<uint8_t*>(bus != 0 ? bus : found->second);
    } else if (!read) {
        sim_mcu_fault(kName, "writes through the FIFO are not modelled; use the internal DMA");
        t.active = false;
        return;
    } else if (a.block_io) {
        if (t.on_card != dlen) {
            sim_mcu_fault(kName, "CMD%u: FIFO reads past the card's end are not modelled", index);
            t.active = false;
            return;
        }
        t.bytes.resize(dlen);
        image_read(a.first_block, t.bytes.data(), dlen);
    } else {
        t.bytes = a.register_data;
    }
    t.crc_fail = host_bus_width() != g_card.bus_width || host_ddr() != g_card.ddr;
    t.start_ns = sim_clock_now_ns();
    if (g_card.stall || !g_card.inserted) {
        t.stalled = true;
        t.event = sim_event_schedule_in(clocks_ns(reg_value(SDMMC1->DTIMER)), data_timeout, nullptr);
        return;
    }
    if (t.on_card != dlen) {
        // The card moves the blocks up to its end, then neither sends nor
        // takes any more: the controller's data timeout ends the transfer.
        const uint64_t moved = t.on_card / kBlock;
        const uint64_t clocks = (read ? kReadAccessClocks : 0) +
                                moved * block_clocks(kBlock, g_card.bus_width, g_card.ddr, !read) +
                                reg_value(SDMMC1->DTIMER);
        t.event = sim_event_schedule_in(clocks_ns(clocks), data_past_end, nullptr);
        return;
    }
    const uint64_t blocks = dlen / block_size;
    const uint64_t clocks =
        (read ? kReadAccessClocks : 0) + blocks * block_clocks(block_size, g_card.bus_width, g_card.ddr, !read);
    t.end_ns = t.start_ns + clocks_ns(clocks);
    // After the CRC status of a single written block the card holds DAT0 low
    // while it programs; the data path ends only when it lets go.
    if (!read && a.block_io && !a.multi) t.end_ns += kProgramBaseNs + kProgramPerBlockNs;
    t.word_ns = (t.end_ns - t.start_ns) / ((dlen + 3) / 4);
    t.event = sim_event_schedule_at(t.end_ns, data_end_event, nullptr);
}

// The data path stops: by the stop command or the firmware's abort.
void data_abort() {
    Transfer& t = g_ctl.data;
    // With no transfer running, DABORT is not set; a CMD12 sent after the last block therefore
    // raises just its own response flag.
    if (!t.active) return;
    if (t.event != 0) sim_event_cancel(t.event);
    // Throws away the words left in the FIFO too. The interrupt is not updated here; command_done
    // does that once its own flags are in place.
    t = Transfer{};
    g_ctl.flags |= SDMMC_STA_DABORT;
}

// --- command path ------------------------------------------------------------------------

// DAT0 goes high again: the busy after an R1b response has ended.
void response_busy_end(void*) {
    g_ctl.busy_event = 0;
    g_ctl.response_busy = false;
    g_ctl.flags |= SDMMC_STA_BUSYD0END;
    update_irq();
}

void command_done(void*) {
    g_ctl.cmd_event = 0;
    g_ctl.cpsm_active = false;
    const uint32_t cmd = reg_value(SDMMC1->CMD);
    const uint32_t wait = cmd & SDMMC_CMD_WAITRESP_Msk;
    const Answer& a = g_ctl.pending;
    if (wait == SDMMC_CMD_WAITRESP_NONE) {
        g_ctl.flags |= SDMMC_STA_CMDSENT;
    } else if (!a.respond) {
        g_ctl.flags |= SDMMC_STA_CTIMEOUT;
    } else {
        raw(SDMMC1->RESPCMD) = a.type == RespR2 || a.type == RespR3 ? 0x3Fu : g_ctl.pending_cmd;
        raw(SDMMC1->RESP1) = a.words[0];
        raw(SDMMC1->RESP2) = a.words[1];
        raw(SDMMC1->RESP3) = a.words[2];
        raw(SDMMC1->RESP4) = a.words[3];
        // An R3 carries no CRC: a controller that checks one reports a failure.
        g_ctl.flags |= (a.type == RespR3 && wait == SDMMC_CMD_WAITRESP_SHORT) ? SDMMC_STA_CCRCFAIL : SDMMC_STA_CMDREND;
    }
    if (cmd & SDMMC_CMD_CMDSTOP) data_abort();
    if (a.respond && a.type == RespR1b && g_card.state == StPrg && g_card.busy_until_ns > sim_clock_now_ns()) {
        // The card signals busy on DAT0 until it has programmed.
        g_ctl.response_busy = true;
        if (g_ctl.busy_event != 0) sim_event_cancel(g_ctl.busy_event);
        g_ctl.busy_event = sim_event_schedule_at(g_card.busy_until_ns, response_busy_end, nullptr);
    }
    if (a.respond && a.data != DataNone) {
        data_start(a, g_ctl.pending_cmd, cmd & SDMMC_CMD_CMDTRANS);
    } else if (cmd & SDMMC_CMD_CMDTRANS) {
        if (a.respond && a.refused_block_io) {
            // The card refused the block command (an address past its end or
            // off a block) and moves no data; the host could not know before
            // the response, so its data path waits until the data timer ends
            // the transfer, as on the chip.
            Transfer& t = g_ctl.data;
            if (t.event != 0) sim_event_cancel(t.event);
            t = Transfer{};
            t.active = true;
            t.stalled = true;
            t.command = g_ctl.pending_cmd;
            t.read = reg_value(SDMMC1->DCTRL) & SDMMC_DCTRL_DTDIR;
            t.start_ns = sim_clock_now_ns();
            t.event = sim_event_schedule_in(clocks_ns(reg_value(SDMMC1->DTIMER)), data_timeout, nullptr);
        } else if (a.respond) {
            sim_mcu_fault(kName, "CMDTRANS on CMD%u, which moves no data", g_ctl.pending_cmd);
        }
    }
    update_irq();
}

const char* response_name(uint32_t wait) {
    switch (wait) {
    case SDMMC_CMD_WAITRESP_SHORT: return "short";
    case SDMMC_CMD_WAITRESP_SHORT_NOCRC: return "short without CRC";
    case SDMMC_CMD_WAITRESP_LONG: return "long";
    default: return "no";
    }
}

// The card clock against what the card takes in its bus mode: a real card
// may fail above it. The model goes on (the driver's clock is kept as it is)
// and warns once per clock and mode.
void check_card_clock() {
    if (!g_card.inserted) return;
    const uint32_t hz = card_clock_hz();
    const CardState s = g_card.state;
    uint32_t limit = kSdDefaultSpeedClockHz;
    const char* mode = "default speed (no speed switch, 3.3 V signalling)";
    if (s == StIdle || s == StReady || s == StIdent) {
        limit = kIdentificationClockHz;
        mode = "identification mode";
    } else if (is_mmc() && g_card.ext_csd[kExtCsdHsTiming] != 0) {
        limit = kMmcHighSpeedClockHz;
        mode = "high speed (HS_TIMING 1)";
    } else if (is_mmc()) {
        limit = kMmcBackwardClockHz;
        mode = "backward-compatible timing (HS_TIMING 0)";
    }
    if (hz <= limit) return;
    // The same clock in the same mode again (every command after the first)
    // was warned about already: the warnings last as long as the process, so
    // the text need not be formatted again.
    static uint32_t warned_hz = 0;
    static const char* warned_mode = nullptr;
    if (hz == warned_hz && mode == warned_mode) return;
    warned_hz = hz;
    warned_mode = mode;
    sim_mcu_warning(
        kName, "card clock %.2f MHz in %s, where the card takes at most %.1f MHz", hz / 1e6, mode, limit / 1e6);
}

void command_start(uint32_t cmd) {
    const uint32_t index = cmd & SDMMC_CMD_CMDINDEX_Msk;
    const uint32_t argument = reg_value(SDMMC1->ARG);
    if ((reg_value(SDMMC1->POWER) & SDMMC_POWER_PWRCTRL_Msk) != SDMMC_POWER_PWRCTRL_ON) {
        sim_mcu_fault(kName, "CMD%u sent with the controller powered off", index);
        return;
    }
    if (g_ctl.cpsm_active) {
        sim_mcu_fault(kName, "CMD%u sent while CMD%u is still in progress", index, g_ctl.pending_cmd);
        return;
    }
    if (!(reg_value(RCC->CCIPR2) & RCC_CCIPR2_SDMMCSEL)) {
        sim_mcu_fault(kName, "CMD%u sent without PLL1 P as the kernel clock", index);
        return;
    }
    const uint64_t now = sim_clock_now_ns();
    if (now < g_ctl.powered_at_ns + clocks_ns(kPowerUpClocks)) {
        sim_mcu_fault(kName, "CMD%u sent before the card had its %u power-up clocks", index, kPowerUpClocks);
        return;
    }
    check_card_clock();
    const uint32_t wait = cmd & SDMMC_CMD_WAITRESP_Msk;
    Answer a;
    const bool app = g_card.app;
    if (g_card.inserted) a = card_command(index, argument);
    if (g_card.inserted && g_keep_commands)
        g_card.log.push_back(SimSdCardCommand{index, argument, app && index != 55, a.respond});
    if (a.respond && wait != SDMMC_CMD_WAITRESP_NONE) {
        const bool long_wanted = wait == SDMMC_CMD_WAITRESP_LONG;
        const bool long_given = a.type == RespR2;
        const bool crc_off = wait == SDMMC_CMD_WAITRESP_SHORT_NOCRC;
        if (long_wanted != long_given || (crc_off && a.type != RespR3)) {
            sim_mcu_fault(kName, "CMD%u answers with an R%d response; the controller waits for a %s response", index,
                a.type == RespR2   ? 2
                : a.type == RespR3 ? 3
                : a.type == RespR6 ? 6
                : a.type == RespR7 ? 7
                                   : 1,
                response_name(wait));
            return;
        }
    }
    g_ctl.pending = a;
    g_ctl.pending_cmd = index;
    uint64_t clocks = kCommandBits;
    if (wait != SDMMC_CMD_WAITRESP_NONE) {
        clocks += a.respond ? kResponseDelayClocks + (a.type == RespR2 ? kLongResponseBits : kShortResponseBits)
                            : kNoResponseClocks;
    }
    g_ctl.cpsm_active = true;
    g_ctl.cmd_end_ns = now + clocks_ns(clocks);
    g_ctl.cmd_event = sim_event_schedule_at(g_ctl.cmd_end_ns, command_done, nullptr);
}

// --- register access ----------------------------------------------------------------------

constexpr uint32_t kOffPOWER = 0x00, kOffCLKCR = 0x04, kOffCMD = 0x0C, kOffRESPCMD = 0x10, kOffRESP1 = 0x14,
                   kOffRESP4 = 0x20, kOffDTIMER = 0x24, kOffDLEN = 0x28, kOffDCTRL = 0x2C, kOffDCOUNT = 0x30,
                   kOffSTA = 0x34, kOffICR = 0x38, kOffMASK = 0x3C, kOffIDMACTRL = 0x50, kOffIDMABASER = 0x58,
                   kOffFIFO = 0x80, kOffFIFOEnd = 0xC0;

bool clock_on(uint32_t offset) {
    if (reg_value(RCC->AHB2ENR1) & kSdmmc1Enable) return true;
    sim_mcu_fault(kName, "register 0x%02x accessed with the bus clock off", offset);
    return false;
}

// The next moment the status can change by itself.
uint64_t next_change_ns() {
    uint64_t next = UINT64_MAX;
    if (g_ctl.cpsm_active) next = g_ctl.cmd_end_ns;
    if (g_ctl.response_busy) next = std::min(next, g_card.busy_until_ns);
    const Transfer& t = g_ctl.data;
    if (t.active && !t.idma && t.read && !t.stalled && t.fifo.size() < kFifoWords) {
        next = std::min(next, t.start_ns + (t.pushed + 1) * t.word_ns + t.shift_ns);
    } else if (t.active && t.idma && !t.stalled) {
        next = std::min(next, t.end_ns);
    }
    return next;
}

// A firmware loop polling the status with nothing else going on reads the
// same value again and again; after a few such reads the time up to the next
// change is spent at once, as the loop would have spent it.
uint32_t polled_status() {
    fifo_fill();
    uint32_t sta = status_word();
    if (sta == g_ctl.last_sta) {
        if (++g_ctl.sta_repeats >= kPollsBeforeSkip) {
            g_ctl.sta_repeats = 0;
            const uint64_t next = next_change_ns(), now = sim_clock_now_ns();
            if (next != UINT64_MAX && next > now) {
                sim_cpu_spend_ns(next - now);
                fifo_fill();
                sta = status_word();
            }
        }
    } else {
        g_ctl.sta_repeats = 0;
    }
    g_ctl.last_sta = sta;
    return sta;
}

uint32_t sdmmc_read(void*, uint32_t offset, volatile uint32_t* backing) {
    if (!clock_on(offset)) return 0;
    if (offset == kOffSTA) return polled_status();
    // An access to another register breaks the run of equal status reads, so a loop that does
    // other register work between polls does not skip time.
    g_ctl.sta_repeats = 0;
    if (offset >= kOffFIFO && offset < kOffFIFOEnd) {
        // Called before the pop to account for the time the FIFO stood full, and after it to let
        // the next word into the freed place.
        fifo_fill();
        Transfer& t = g_ctl.data;
        if (t.fifo.empty()) {
            sim_mcu_fault(kName, "FIFO read while empty");
            return 0;
        }
        const uint32_t word = t.fifo.front();
        t.fifo.pop_front();
        fifo_fill();
        return word;
    }
    if (offset == kOffDCOUNT) {
        const Transfer& t = g_ctl.data;
        if (!t.active) return 0;
        // Counts down as words enter the FIFO, not as they are read: 512 bytes with 10 words in
        // leaves 472. The minimum keeps a padded last word from wrapping the result.
        if (!t.idma) return uint32_t(t.length - std::min<size_t>(t.length, t.pushed * 4));
        return t.length;
    }
    if (offset == kOffICR) return 0;
    return *backing;
}

// Data path registers the firmware must not change while data moves.
bool data_register(uint32_t offset) {
    return offset == kOffDTIMER || offset == kOffDLEN || offset == kOffIDMACTRL || offset == kOffIDMABASER;
}

void sdmmc_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    if (!clock_on(offset)) return;
    g_ctl.sta_repeats = 0;
    if (g_ctl.data.active && (data_register(offset) || (offset == kOffDCTRL && value != *backing))) {
        sim_mcu_fault(
            kName, "data path register 0x%02x changed during a transfer of CMD%u", offset, g_ctl.data.command);
        return;
    }
    switch (offset) {
    case kOffPOWER: {
        const bool was_on = (*backing & SDMMC_POWER_PWRCTRL_Msk) == SDMMC_POWER_PWRCTRL_ON;
        *backing = value;
        if (!was_on && (value & SDMMC_POWER_PWRCTRL_Msk) == SDMMC_POWER_PWRCTRL_ON) {
            g_ctl.powered_at_ns = sim_clock_now_ns();
        }
        break;
    }
    case kOffCMD:
        // CPSMEN starts the command; it does not read back.
        *backing = value & ~SDMMC_CMD_CPSMEN;
        if (value & SDMMC_CMD_CPSMEN) command_start(value);
        break;
    case kOffDCTRL:
        if (value & SDMMC_DCTRL_FIFORST) g_ctl.data.fifo.clear();
        *backing = value & ~SDMMC_DCTRL_FIFORST;
        break;
    case kOffICR: g_ctl.flags &= ~(value & SDMMC_ICR_STATIC_FLAGS); break;
    case kOffSTA:
    case kOffRESPCMD:
    case kOffDCOUNT: sim_mcu_fault(kName, "register 0x%02x is read-only", offset); break;
    default:
        if (offset >= kOffRESP1 && offset <= kOffRESP4) {
            sim_mcu_fault(kName, "register 0x%02x is read-only", offset);
        } else if (offset >= kOffFIFO && offset < kOffFIFOEnd) {
            sim_mcu_fault(kName, "writes through the FIFO are not modelled; use the internal DMA");
        } else {
            *backing = value;
        }
        break;
    }
    update_irq();
}

constexpr SimRegOps sdmmc_ops = {sdmmc_read, sdmmc_write};

void reset_controller() {
    if (g_ctl.cmd_event != 0) sim_event_cancel(g_ctl.cmd_event);
    if (g_ctl.data.event != 0) sim_event_cancel(g_ctl.data.event);
    if (g_ctl.busy_event != 0) sim_event_cancel(g_ctl.busy_event);
    g_ctl = Controller{};
    sim_reg_block_clear(SDMMC1);
    g_idma_addresses.clear();
}

// A power-on of the device powers the card up again.
void reset_card() {
    // Leaves the image, identity, log and stall setting alone. An inserted card gets its EXT_CSD
    // rebuilt, for which build_csd must have run.
    g_card.state = StIdle;
    g_card.app = false;
    g_card.rca = 0;
    g_card.init_started = false;
    g_card.block_len = kBlock;
    g_card.bus_width = 1;
    g_card.ddr = false;
    g_card.busy_until_ns = 0;
    g_card.pending_errors = 0;
    if (g_card.inserted) build_ext_csd();
}

void sdcard_boot(void*) { sim_sdcard_attach(); }

struct BootHookRegistration {
    BootHookRegistration() {
        // The weak symbol is null when the virtual device is not linked in; such a program has to
        // call sim_sdcard_attach itself.
        if (sim_device_add_boot_hook) sim_device_add_boot_hook(sdcard_boot, nullptr);
    }
};
BootHookRegistration g_boot_hook;

} // namespace

// Firmware must use this for IDMABASER, as data_start looks the value up. A pointer 0x7f1234567890
// becomes 0x34567890. Two buffers with the same low half would share one entry, the later call
// winning. Word alignment is checked when a transfer starts, not here.
extern "C" uint32_t bramble_sdmmc_idma_address(const void* buffer) {
    const uint32_t low = uint32_t(uintptr_t(buffer));
    g_idma_addresses[low] = uintptr_t(buffer);
    return low;
}

void sim_sdcard_attach() {
    // Resets both sides but keeps the inserted card, so an image put in before boot is still there
    // afterwards.
    reset_controller();
    reset_card();
    sim_regs_attach(SDMMC1, sizeof(SDMMC_TypeDef), &sdmmc_ops, nullptr);
}

bool sim_sdcard_insert(const SimSdCardConfig& config, std::string* error) {
    sim_sdcard_remove();
    const int fd = open(config.image_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open the card image \"" + config.image_path + "\": " + strerror(errno);
        return false;
    }
    struct stat st {};
    fstat(fd, &st);
    const uint64_t bytes = uint64_t(st.st_size);
    const uint64_t minimum = config.kind == SimSdCardSdhc ? 512ull * 1024 : 64ull * 1024;
    if (bytes < minimum || bytes / kBlock > 0xFFFFFFFFull) {
        close(fd);
        *error = "the card image \"" + config.image_path + "\" holds " + std::to_string(bytes) +
                 " bytes; this kind of card needs at least " + std::to_string(minimum) + " and at most 2 TiB";
        return false;
    }
    g_card = Card{};
    g_card.config = config;
    g_card.fd = fd;
    void* map = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        g_card.map = static_cast<uint8_t*>(map);
        g_card.map_bytes = size_t(bytes);
    }
    g_card.inserted = true;
    build_cid();
    build_csd(bytes);
    if (!config.cid_override.empty()) {
        apply_override(config.cid_override, g_card.cid, 15);
        seal(g_card.cid);
    }
    if (!config.csd_override.empty()) {
        apply_override(config.csd_override, g_card.csd, 15);
        seal(g_card.csd);
    }
    reset_card();
    return true;
}

void sim_sdcard_remove() {
    if (g_card.map != nullptr) munmap(g_card.map, g_card.map_bytes);
    g_card.map = nullptr;
    g_card.map_bytes = 0;
    if (g_card.fd >= 0) close(g_card.fd);
    g_card.fd = -1;
    g_card.inserted = false;
    g_card.app = false;
    if (g_ctl.data.active && !g_ctl.data.stalled) {
        // Data on the way stops; the controller's data timeout ends it.
        Transfer& t = g_ctl.data;
        if (t.event != 0) sim_event_cancel(t.event);
        t.stalled = true;
        t.event = sim_event_schedule_in(clocks_ns(reg_value(SDMMC1->DTIMER)), data_timeout, nullptr);
    }
}

bool sim_sdcard_is_inserted() { return g_card.inserted; }
uint32_t sim_sdcard_block_count() { return g_card.inserted ? g_card.blocks : 0; }

// Hands over the log and leaves it empty, so each call returns the commands since the one before.
std::vector<SimSdCardCommand> sim_sdcard_take_commands() {
    std::vector<SimSdCardCommand> out;
    out.swap(g_card.log);
    return out;
}

void sim_sdcard_keep_commands(bool keep) {
    g_keep_commands = keep;
    if (!keep) std::vector<SimSdCardCommand>().swap(g_card.log);
}

// Looked at when a transfer starts, so one already under way is not held up. Inserting a card
// clears it.
void sim_sdcard_set_data_stall(bool stall) { g_card.stall = stall; }
// The width the card was told to use, not the controller's setting in CLKCR; a test can compare
// the two sides.
uint32_t sim_sdcard_bus_width() { return g_card.bus_width; }
uint32_t sim_sdcard_card_clock_hz() {
    return (reg_value(SDMMC1->POWER) & SDMMC_POWER_PWRCTRL_Msk) == SDMMC_POWER_PWRCTRL_ON ? card_clock_hz() : 0;
}
