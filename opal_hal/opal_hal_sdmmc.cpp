// SD/MMC host on SDMMC1: the command functions, the bring-up of an MMC
// device or an SD card, and block transfers by the internal DMA.
//
// Rule: one caller at a time (the storage service thread). The transfer
// interrupt touches only the transfer context and the peripheral, and
// raises the transfer events.

#include "opal_hal_sdmmc.h"

#include <string.h>

#include "opal_hal_bus.h"
#include "opal_hal_clock.h"
#include "opal_hal_cortex.h"
#include "opal_hal_gpio.h"
#include "opal_hal_interrupt.h"
#include "opal_hal_resources.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/sdmmc.h"

#include "lib/opal/core/base.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/event_flag.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"

namespace {

// Identifies the device on SDMMC1, trying the MMC sequence first and the SD sequence second, then
// moves 512-byte blocks. Commands are polled: one helper writes the registers, others wait for the
// outcome and turn it into error bits. Bring-up leaves type, address and capacity in g_sd, which
// the transfers use for range checks and addressing. A transfer is split into DMA runs; the
// interrupt handler ends a run and reports through g_dma to the waiting caller. Both
// opal_hal_sdmmc_init and a successful opal_hal_sdmmc_init_card must come before a transfer.
constexpr const char* kTag = "OpalHalSDMMC";

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kBlockSizeCode = 9;            // 2^9 bytes
// The divider register halves as well: at a 160 MHz kernel clock, 160000000 / 800000 = 200, and
// 160 MHz / (2 x 200) = 400 kHz.
constexpr uint32_t kIdentClockDivisorHz = 800000; // divider = kernel / this: a 400 kHz card clock
// Counted in card clocks, so the time depends on the bus speed: 0.25 s at 20 MHz.
constexpr uint32_t kDataTimeoutClocks = 5000000;
constexpr uint32_t kStepTimeoutUs = 5000000; // identification, FIFO reads, transfer state
constexpr uint32_t kCommandTimeoutUs = 5000000;
constexpr uint32_t kMaxTrials = 65535; // power-up and switch polls
constexpr uint32_t kPowerUpDelayMs = 135;
// One DMA run moves at most this many blocks (the data length register is 25 bits wide).
constexpr uint32_t kMaxBlocksPerRun = 32768;

// Command arguments.
constexpr uint32_t kMmcOcrArgument = 0xC0FF8000u; // sector mode, 2.7-3.6 V
constexpr uint32_t kSdOcrArgument = 0xC1100000u;  // high capacity, 3.2-3.4 V
constexpr uint32_t kSdCheckPattern = 0x1AAu;      // 2.7-3.6 V, pattern 0xAA
constexpr uint32_t kMmcRelativeAddress = 2;
constexpr uint32_t kSdBusWidth4 = 2;

// OCR bits.
constexpr uint32_t kOcrBusy = 1u << 31; // set once power-up has finished
constexpr uint32_t kOcrCapacity = 1u << 30;

// Card status bits (R1).
constexpr uint32_t kStatusCardIsLocked = 1u << 25;
constexpr uint32_t kStatusReadyForData = 1u << 8;
constexpr uint32_t kStatusSwitchError = 1u << 7;
// Bits 31 to 13 without bit 25 (card locked), plus bit 3. These are the bits listed in
// kStatusErrors, so change both together. The locked bit and the switch error bit pass response_r1
// unreported and are tested separately where they matter.
constexpr uint32_t kStatusErrorBits = 0xFDFFE008u;

// EXT_CSD bytes.
constexpr uint32_t kExtCsdBusWidth = 183;
constexpr uint32_t kExtCsdHsTiming = 185;
constexpr uint32_t kExtCsdPowerClass = 187;
constexpr uint32_t kExtCsdDeviceType = 196;
constexpr uint32_t kExtCsdPwrCl52_195 = 200;
constexpr uint32_t kExtCsdPwrCl26_195 = 201;
constexpr uint32_t kExtCsdSecCount = 212;
constexpr uint32_t kExtCsdPwrClDdr52_195 = 238;
constexpr uint8_t kDeviceTypeHs52 = 1u << 1;
constexpr uint8_t kDeviceTypeDdr52 = 1u << 2;

// CMD6 (SWITCH) arguments: write byte.
constexpr uint32_t kSwitchBusWidth4 = 0x03B70100u;
// Reads as 03 (write byte), B7 (index 183, the bus width byte), 05 (the value) and 00. The other
// SWITCH arguments are built the same way.
constexpr uint32_t kSwitchBusWidthDdr4 = 0x03B70500u;
constexpr uint32_t kSwitchBusWidthDdr8 = 0x03B70600u;
constexpr uint32_t kSwitchHsTiming = 0x03B90100u;
// The value byte is zero here; mmc_power_class_update puts the class into bits 8 and up.
constexpr uint32_t kSwitchPowerClass = 0x03BB0000u;

// The data interrupts a block transfer enables.
constexpr uint32_t kReadInterrupts = SDMMC_STA_DATAEND | SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_RXOVERR;
constexpr uint32_t kWriteInterrupts = SDMMC_STA_DATAEND | SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_TXUNDERR;
// Covers both directions, so masking it silences a transfer whichever way it was going.
constexpr uint32_t kDataInterrupts = kReadInterrupts | kWriteInterrupts;
constexpr uint32_t kCommandFlags = SDMMC_STA_CCRCFAIL | SDMMC_STA_CTIMEOUT | SDMMC_STA_CMDREND | SDMMC_STA_CMDSENT;
constexpr uint32_t kDataFlags = SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_TXUNDERR | SDMMC_STA_RXOVERR |
                                SDMMC_STA_DATAEND | SDMMC_STA_DBCKEND | SDMMC_STA_DABORT | SDMMC_STA_IDMATE |
                                SDMMC_STA_IDMABTC;

// Commands.
enum : uint32_t {
    kCmdGoIdleState = 0,
    kCmdSendOpCond = 1,
    kCmdAllSendCid = 2,
    kCmdSetRelAddr = 3,
    kCmdSwitch = 6, // MMC SWITCH; ACMD6 sets the SD bus width
    kCmdSelDesel = 7,
    kCmdHsSendExtCsd = 8, // SD: SEND_IF_COND; MMC: SEND_EXT_CSD
    kCmdSendCsd = 9,
    kCmdStopTransmission = 12,
    kCmdSendStatus = 13, // ACMD13: SD status
    kCmdSetBlockLen = 16,
    kCmdReadSingleBlock = 17,
    kCmdReadMultBlock = 18,
    kCmdWriteSingleBlock = 24,
    kCmdWriteMultBlock = 25,
    kCmdSdAppOpCond = 41,
    kCmdSdAppSendScr = 51,
    kCmdAppCmd = 55,
};

// A running transfer has the enabled bit plus one of the four others. The two multi-block bits
// tell the interrupt handler that a stop command is due. Zero means that no run is active.
typedef enum : uint32_t {
    SdMmcDmaStateEnabled = 1,
    SdMmcDmaStateRxMulti = 2,
    SdMmcDmaStateRxSingle = 4,
    SdMmcDmaStateTxMulti = 8,
    SdMmcDmaStateTxSingle = 16,
} SdMmcDmaState;

typedef enum : uint32_t {
    SdMmcDmaEventComplete = 1,
    SdMmcDmaEventError = 2,
} SdMmcDmaEvent;

// The CSD fields of the SD and MMC standards. Standard-capacity SD and MMC
// devices use the version 1 layout (12-bit C_SIZE with C_SIZE_MULT); a
// high-capacity SD card the version 2 layout (22-bit C_SIZE).
struct CardCSDInfo {
    uint8_t csd_struct;
    uint8_t sys_spec_version;
    uint8_t taac;
    uint8_t nsac;
    uint8_t max_bus_clk_freq;
    uint16_t card_cmd_classes;
    uint8_t rd_block_len;
    uint8_t part_block_read;
    uint8_t wr_block_misalign;
    uint8_t rd_block_misalign;
    uint8_t dsr_impl;
    // The raw C_SIZE field, one less than the number of units; compute_capacity adds the one.
    uint32_t device_size;
    uint8_t max_rd_current_vdd_min;
    uint8_t max_rd_current_vdd_max;
    uint8_t max_wr_current_vdd_min;
    uint8_t max_wr_current_vdd_max;
    // The raw C_SIZE_MULT field, an exponent: the factor is 2^(value + 2). Set to 0 for a
    // high-capacity SD card, whose layout has no such field.
    uint8_t device_size_mul;
    uint8_t erase_gr_size;
    uint8_t erase_gr_mul;
    uint8_t wr_protect_gr_size;
    uint8_t wr_protect_gr_enable;
    uint8_t man_defl_ecc;
    uint8_t wr_speed_fact;
    uint8_t max_wr_block_len;
    uint8_t write_block_pa_partial;
    uint8_t content_protect_appli;
    uint8_t file_format_group;
    uint8_t copy_flag;
    uint8_t perm_wr_protect;
    uint8_t temp_wr_protect;
    uint8_t file_format;
    uint8_t ecc;
    uint8_t csd_crc;
};

// The SD status register (ACMD13).
struct CardStatus {
    uint8_t data_bus_width;
    uint8_t secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
    uint8_t video_speed_class;
};

// The eMMC extended CSD, byte for byte as the device sends it.
struct CardExtendedCSDRegister {
    // Indexed directly by the kExtCsd constants, which are byte offsets.
    uint8_t bytes[512];
};

// Driver state. `info` is valid after a successful bring-up; `card_alive`
// goes false with the first failed transfer.
struct SdMmc {
    CardCSDInfo csd;
    CardStatus status;
    OpalHalSdInfo info;
    uint32_t card_rca; // relative card address (upper half of command arguments)
    bool card_alive;
    // Read once per bring-up. The dividers are computed from it, so a later change of the kernel
    // clock needs a new bring-up.
    uint32_t kernel_clock; // SDMMC kernel clock in Hz
    // Read again after a power class change, so that the next comparison in mmc_power_class_update
    // sees the class now in force.
    alignas(4) CardExtendedCSDRegister ext_csd_reg;
};

// One transfer at a time. The interrupt handler fills `error` and raises
// the events; the caller waits for them.
struct SdMmcDmaContext {
    uint8_t* rx_buffer;
    size_t rx_size;
    const uint8_t* tx_buffer;
    size_t tx_size;
    // Volatile, like the error and event bits below, because both the interrupt handler and the
    // calling thread access it.
    volatile uint32_t state; // SdMmcDmaState bits
    volatile uint32_t error; // accumulated OpalHalSdError bits
    OpalEventFlag* event;    // or null: then `event_flags` is polled
    volatile uint32_t event_flags;
};

SdMmc g_sd;
SdMmcDmaContext g_dma;
// Stands in for caller memory that is not 4-byte aligned. There is one such block, which is a
// further reason why two transfers must not overlap.
alignas(4) uint8_t g_bounce[kBlockSize];

// Card status error bits and the error each one reports.
struct StatusErrorRow {
    // A mask, not a bit number.
    uint32_t status_bit;
    uint32_t error;
};
constexpr StatusErrorRow kStatusErrors[] = {
    {1u << 31, OpalHalSdErrorAddrOutOfRange},
    {1u << 30, OpalHalSdErrorAddrMisaligned},
    {1u << 29, OpalHalSdErrorBlockLenErr},
    {1u << 28, OpalHalSdErrorEraseSeqErr},
    {1u << 27, OpalHalSdErrorBadEraseParam},
    {1u << 26, OpalHalSdErrorWriteProtViolation},
    {1u << 24, OpalHalSdErrorLockUnlockFailed},
    {1u << 23, OpalHalSdErrorComCrcFailed},
    {1u << 22, OpalHalSdErrorIllegalCmd},
    {1u << 21, OpalHalSdErrorCardEccFailed},
    {1u << 20, OpalHalSdErrorCcErr},
    {1u << 19, OpalHalSdErrorGeneralUnknownErr},
    {1u << 18, OpalHalSdErrorStreamReadUnderrun},
    {1u << 17, OpalHalSdErrorStreamWriteOverrun},
    {1u << 16, OpalHalSdErrorCidCsdOverwrite},
    {1u << 15, OpalHalSdErrorWpEraseSkip},
    {1u << 14, OpalHalSdErrorCardEccDisabled},
    {1u << 13, OpalHalSdErrorEraseReset},
    {1u << 3, OpalHalSdErrorAkeSeqErr},
};

// The status bits an R6 response carries in its lower half.
constexpr StatusErrorRow kR6Errors[] = {
    {1u << 15, OpalHalSdErrorComCrcFailed},
    {1u << 14, OpalHalSdErrorIllegalCmd},
    {1u << 13, OpalHalSdErrorGeneralUnknownErr},
};

// Data path flags and the error each one reports.
constexpr StatusErrorRow kDataErrors[] = {
    {SDMMC_STA_DCRCFAIL, OpalHalSdErrorDataCrcFail},
    {SDMMC_STA_DTIMEOUT, OpalHalSdErrorDataTimeout},
    {SDMMC_STA_RXOVERR, OpalHalSdErrorRxOverrun},
    {SDMMC_STA_TXUNDERR, OpalHalSdErrorTxUnderrun},
};

// --- bit fields ------------------------------------------------------------

// Bits msb..msb-width+1 of a big-endian register of `total_bits` bits (the
// byte order the card sends: the register's top bits come first).
uint32_t field(const uint8_t* data, uint32_t total_bits, uint32_t msb, uint32_t width) {
    // Collects the bits one at a time from the top down. For the version 2 C_SIZE (msb 69, width
    // 22) the first bit lies in byte (127 - 69) / 8 = 7 at position 5, and the last, bit 48, in
    // byte 9 at position 0. A width above 32 would push the leading bits out of the result.
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; i++) {
        const uint32_t bit = msb - i;
        const uint32_t byte = (total_bits - 1 - bit) / 8;
        value = (value << 1) | ((data[byte] >> (bit % 8)) & 1u);
    }
    return value;
}

// The 128-bit long response in card byte order.
void long_response(uint8_t out[16]) {
    // RESP1 holds the top 32 bits. Call this before the next command, whose response overwrites
    // the registers.
    const uint32_t words[4] = {SDMMC1->RESP1, SDMMC1->RESP2, SDMMC1->RESP3, SDMMC1->RESP4};
    for (int w = 0; w < 4; w++) {
        // Most significant byte first, so out[0] carries bits 127 to 120, as field expects.
        for (int b = 0; b < 4; b++) out[w * 4 + b] = uint8_t(words[w] >> (24 - 8 * b));
    }
}

// EXT_CSD stores its multi-byte numbers least significant byte first: 00 00 A0 00 is 0x00A00000,
// or 10485760.
uint32_t read_le32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// --- command functions -------------------------------------------------------

void send_command(uint32_t index, uint32_t argument, uint32_t response, uint32_t extra = 0) {
    // The argument must be in place first, because writing CMD with CPSMEN set starts the command.
    SDMMC1->ARG = argument;
    SDMMC1->CMD = index | response | SDMMC_CMD_CPSMEN | extra;
}

// Waits for one of `done` (or a command error); OpalHalSdErrorTimeout when
// the peripheral never finishes the command.
uint32_t wait_command(uint32_t done, uint32_t* status) {
    // Polls without clearing flags; that is left to the caller. When the timer expires, the
    // caller's status variable is not written.
    const OpalHalCortexTimer timer = opal_hal_cortex_timer_get(kCommandTimeoutUs);
    while (true) {
        const uint32_t sta = SDMMC1->STA;
        if (sta & (done | SDMMC_STA_CCRCFAIL | SDMMC_STA_CTIMEOUT)) {
            *status = sta;
            // Means only that the command path has finished. A CRC failure or a missing response
            // also arrives here and has to be read from the status.
            return OpalHalSdErrorNone;
        }
        if (opal_hal_cortex_timer_is_expired(timer)) return OpalHalSdErrorTimeout;
    }
}

// The errors of all matching rows are combined, so a status with both a CRC failure and an overrun
// reports both bits.
uint32_t status_errors(uint32_t status, const StatusErrorRow* rows, size_t count) {
    uint32_t error = 0;
    for (size_t i = 0; i < count; i++) {
        if (status & rows[i].status_bit) error |= rows[i].error;
    }
    return error;
}

uint32_t data_errors(uint32_t sta) {
    return status_errors(sta, kDataErrors, sizeof(kDataErrors) / sizeof(kDataErrors[0]));
}

// Command without a response: done when sent.
uint32_t response_none() {
    uint32_t sta = 0;
    const uint32_t error = wait_command(SDMMC_STA_CMDSENT, &sta);
    SDMMC1->ICR = kCommandFlags;
    return error;
}

// The response's transmission outcome: 0x4 for none, 0x1 for a CRC failure.
uint32_t response_outcome(bool crc_checked) {
    uint32_t sta = 0;
    const uint32_t error = wait_command(SDMMC_STA_CMDREND, &sta);
    if (error != OpalHalSdErrorNone) return error;
    // Cleared before the outcome is judged, so that the next command does not mistake these flags
    // for its own. The decision below uses the snapshot in sta.
    SDMMC1->ICR = kCommandFlags;
    if (sta & SDMMC_STA_CTIMEOUT) return OpalHalSdErrorCmdRspTimeout;
    // For a response without a CRC this flag still ends the wait, but it is not an error.
    if (crc_checked && (sta & SDMMC_STA_CCRCFAIL)) return OpalHalSdErrorCmdCrcFail;
    return OpalHalSdErrorNone;
}

// R1 / R1b: the card status with its error bits.
uint32_t response_r1(uint32_t index) {
    const uint32_t error = response_outcome(true);
    if (error != OpalHalSdErrorNone) return error;
    // A response that names another command does not belong to this one; it is treated like a
    // damaged response.
    if ((SDMMC1->RESPCMD & 0x3Fu) != index) return OpalHalSdErrorCmdCrcFail;
    const uint32_t status = SDMMC1->RESP1;
    if ((status & kStatusErrorBits) == 0) return OpalHalSdErrorNone;
    const uint32_t mapped = status_errors(status, kStatusErrors, sizeof(kStatusErrors) / sizeof(kStatusErrors[0]));
    return mapped != 0 ? mapped : OpalHalSdErrorGeneralUnknownErr;
}

// After a return without error the card status is still in RESP1. get_card_state,
// mmc_wait_switch_done and the checks for a locked card read it there, so no other command may
// come in between.
uint32_t command_r1(uint32_t index, uint32_t argument, uint32_t extra = 0) {
    send_command(index, argument, SDMMC_CMD_WAITRESP_SHORT, extra);
    return response_r1(index);
}

// The command index is not compared here, because a long response carries 0x3F in its place.
uint32_t command_r2(uint32_t index, uint32_t argument) {
    send_command(index, argument, SDMMC_CMD_WAITRESP_LONG);
    return response_outcome(true);
}

// R3 (OCR) carries no CRC.
uint32_t command_r3(uint32_t index, uint32_t argument) {
    send_command(index, argument, SDMMC_CMD_WAITRESP_SHORT_NOCRC);
    return response_outcome(false);
}

uint32_t SDMMC_CmdGoIdleState() {
    send_command(kCmdGoIdleState, 0, SDMMC_CMD_WAITRESP_NONE);
    return response_none();
}

// R7: only whether the card answered matters.
uint32_t SDMMC_CmdOperCond() {
    send_command(kCmdHsSendExtCsd, kSdCheckPattern, SDMMC_CMD_WAITRESP_SHORT);
    return response_outcome(true);
}

// Makes the card read the next command as an application command. The argument is the card's
// address in the upper half, or 0 while it has none.
uint32_t SDMMC_CmdAppCommand(uint32_t argument) { return command_r1(kCmdAppCmd, argument); }
uint32_t SDMMC_CmdAppOperCommand(uint32_t argument) { return command_r3(kCmdSdAppOpCond, argument); }
uint32_t SDMMC_CmdOpCondition(uint32_t argument) { return command_r3(kCmdSendOpCond, argument); }
uint32_t SDMMC_CmdSendCID() { return command_r2(kCmdAllSendCid, 0); }
uint32_t SDMMC_CmdSendCSD(uint32_t argument) { return command_r2(kCmdSendCsd, argument); }
uint32_t SDMMC_CmdSelDesel(uint32_t argument) { return command_r1(kCmdSelDesel, argument); }
uint32_t SDMMC_CmdSendStatus(uint32_t argument) { return command_r1(kCmdSendStatus, argument); }
uint32_t SDMMC_CmdSwitch(uint32_t argument) { return command_r1(kCmdSwitch, argument); }
uint32_t SDMMC_CmdBlockLength(uint32_t length) { return command_r1(kCmdSetBlockLen, length); }
// Sends the same index as SDMMC_CmdSwitch. It means the SD bus width only directly after
// SDMMC_CmdAppCommand.
uint32_t SDMMC_CmdBusWidth(uint32_t width) { return command_r1(kCmdSwitch, width); }
// CMDTRANS marks a command with a data phase and starts the data path, so SDMMC_ConfigData must
// have run before it. This holds for the other commands below that pass it.
uint32_t SDMMC_CmdSendEXTCSD(uint32_t argument) { return command_r1(kCmdHsSendExtCsd, argument, SDMMC_CMD_CMDTRANS); }
uint32_t SDMMC_CmdSendSCR() { return command_r1(kCmdSdAppSendScr, 0, SDMMC_CMD_CMDTRANS); }
// The same index as SDMMC_CmdSendStatus, but after SDMMC_CmdAppCommand the card also sends its
// 64-byte status register as data.
uint32_t SDMMC_CmdStatusRegister() { return command_r1(kCmdSendStatus, 0, SDMMC_CMD_CMDTRANS); }
uint32_t SDMMC_CmdReadSingleBlock(uint32_t address) {
    return command_r1(kCmdReadSingleBlock, address, SDMMC_CMD_CMDTRANS);
}
uint32_t SDMMC_CmdReadMultiBlock(uint32_t address) {
    return command_r1(kCmdReadMultBlock, address, SDMMC_CMD_CMDTRANS);
}
uint32_t SDMMC_CmdWriteSingleBlock(uint32_t address) {
    return command_r1(kCmdWriteSingleBlock, address, SDMMC_CMD_CMDTRANS);
}
uint32_t SDMMC_CmdWriteMultiBlock(uint32_t address) {
    return command_r1(kCmdWriteMultBlock, address, SDMMC_CMD_CMDTRANS);
}

// CMD12 with the stop bit: ends an open-ended transfer, or aborts one.
uint32_t SDMMC_CmdStopTransfer() {
    // Polls for the card's answer. The interrupt handler calls this too, so the handler lasts
    // until the card responds or the command wait gives up after 5 s.
    const uint32_t error = command_r1(kCmdStopTransmission, 0, SDMMC_CMD_CMDSTOP);
    SDMMC1->CMD = uint32_t(SDMMC1->CMD) & ~(SDMMC_CMD_CMDSTOP | SDMMC_CMD_CPSMEN);
    return error;
}

// R6: the published relative address and a few status bits.
uint32_t SDMMC_CmdSetRelAdd(uint32_t* rca) {
    send_command(kCmdSetRelAddr, 0, SDMMC_CMD_WAITRESP_SHORT);
    const uint32_t error = response_outcome(true);
    if (error != OpalHalSdErrorNone) return error;
    if ((SDMMC1->RESPCMD & 0x3Fu) != kCmdSetRelAddr) return OpalHalSdErrorCmdCrcFail;
    // The address is in the upper half and status bits in the lower: 0xB3680500 gives address
    // 0xB368, and its lower half has none of bits 15 to 13 set, so it is no error. The caller's
    // variable is written only on success.
    const uint32_t response = SDMMC1->RESP1;
    const uint32_t mapped = status_errors(response, kR6Errors, sizeof(kR6Errors) / sizeof(kR6Errors[0]));
    if (mapped != 0) return mapped;
    *rca = response >> 16;
    return OpalHalSdErrorNone;
}

// The MMC device takes the address the host assigns.
uint32_t SDMMC_CmdSetRelAddMmc(uint32_t rca) { return command_r1(kCmdSetRelAddr, rca << 16); }

// The divider is in register units: n gives the kernel clock divided by 2n, and 0 passes it
// through. The bus width is a ready-placed register value, not a number of lines.
struct ClockSetup {
    bool power_save;
    uint32_t bus_width; // SDMMC_CLKCR_WIDBUS_x
    uint32_t divider;
};

// Rising clock edge and hardware flow control always.
void SDMMC_Init(const ClockSetup& setup) {
    // Double data rate, bus speed and receive clock selection survive a call. Bus width, divider
    // and power saving do not, so callers must pass the values they want to keep.
    const uint32_t keep = uint32_t(SDMMC1->CLKCR) & (SDMMC_CLKCR_DDR | SDMMC_CLKCR_BUSSPEED | SDMMC_CLKCR_SELCLKRX_Msk);
    SDMMC1->CLKCR = keep | (setup.divider & SDMMC_CLKCR_CLKDIV_Msk) | (setup.power_save ? SDMMC_CLKCR_PWRSAV : 0u) |
                    setup.bus_width | SDMMC_CLKCR_HWFC_EN;
}

// The data path for the next data command: `length` bytes in blocks of
// 2^`block_code`, towards the controller when `read`.
void SDMMC_ConfigData(uint32_t length, uint32_t block_code, bool read) {
    SDMMC1->DTIMER = kDataTimeoutClocks;
    // The masked length wraps above 25 bits; transfer_blocks limits its runs so that this does not
    // happen.
    SDMMC1->DLEN = length & SDMMC_DLEN_Msk;
    // Only prepares the path. The data phase starts with the command that carries CMDTRANS.
    SDMMC1->DCTRL =
        (block_code << SDMMC_DCTRL_DBLOCKSIZE_Pos) | (read ? SDMMC_DCTRL_DTDIR : 0u) | SDMMC_DCTRL_DTMODE_BLOCK;
}

void stop_data_path() {
    // Also turns off the internal DMA below, so the next data command has to set up length,
    // direction and DMA again.
    SDMMC1->CMD = uint32_t(SDMMC1->CMD) & ~(SDMMC_CMD_CMDTRANS | SDMMC_CMD_CPSMEN);
    SDMMC1->DLEN = 0;
    SDMMC1->DCTRL = 0;
    SDMMC1->IDMACTRL = 0;
}

uint32_t card_clock_hz() {
    const uint32_t divider = uint32_t(SDMMC1->CLKCR) & SDMMC_CLKCR_CLKDIV_Msk;
    return divider == 0 ? g_sd.kernel_clock : g_sd.kernel_clock / (2 * divider);
}

// Such devices take block numbers as addresses, others byte offsets. SDMMC_CmdReadSingleBlock and
// its relatives pass on whatever they are given.
bool is_high_capacity() {
    return g_sd.info.type == OpalHalSdTypeHCXC || g_sd.info.type == OpalHalSdTypeMMCHighCapacity;
}

// --- card state ----------------------------------------------------------------

uint32_t get_card_state() {
    const uint32_t error = SDMMC_CmdSendStatus(g_sd.card_rca << 16);
    if (error != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "SDMMC_CmdSendStatus failed with error 0x%08lx", (unsigned long)error);
        OPAL_LOG_E(kTag, "sdmmc_send_status failed with error 0x%08lx", (unsigned long)error);
        // A failed status command thus counts as not being in the transfer state, and
        // wait_for_transfer_state asks again until its time is up.
        return 0;
    }
    // The state sits in bits 12 to 9: a status of 0x900 gives 4, the transfer state.
    return (uint32_t(SDMMC1->RESP1) >> 9) & 0xFu;
}

// The state is checked before the timer, so even a timeout of 0 gets one status command. The wait
// can run over its limit by the duration of one such command.
bool wait_for_transfer_state(uint32_t timeout_us) {
    const OpalHalCortexTimer timer = opal_hal_cortex_timer_get(timeout_us);
    while (get_card_state() != SdCardStateTransfer) {
        if (opal_hal_cortex_timer_is_expired(timer)) {
            OPAL_LOG_E(kTag, "sdmmc_get_card_state failed");
            return false;
        }
    }
    return true;
}

// --- polled data reads ------------------------------------------------------------

// Reads `length` bytes of a data transfer from the FIFO, bounded by 5 s.
// Data errors give their error bits, the timer OpalHalSdErrorTimeout.
uint32_t read_fifo(uint8_t* out, uint32_t length) {
    const OpalHalCortexTimer timer = opal_hal_cortex_timer_get(kStepTimeoutUs);
    uint32_t moved = 0;
    while (true) {
        const uint32_t sta = SDMMC1->STA;
        // Checked before the FIFO is read, so an error ends the read at once. The output may then
        // be partly filled.
        if (sta & (SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_RXOVERR)) {
            SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
            return data_errors(sta);
        }
        // The FIFO is emptied before the end flag is considered, since the last words can still be
        // waiting in it when DATAEND is set.
        if (!(sta & SDMMC_STA_RXFIFOE)) {
            const uint32_t word = SDMMC1->FIFO[0];
            // The first byte from the card is in the low eight bits of the word. Bytes beyond the
            // requested length are dropped, so the output is not overrun.
            for (uint32_t b = 0; b < 4 && moved < length; b++) out[moved++] = uint8_t(word >> (8 * b));
            continue;
        }
        // Both conditions are needed: the transfer has ended and the requested bytes have been
        // copied.
        if ((sta & SDMMC_STA_DATAEND) && moved >= length) break;
        if (opal_hal_cortex_timer_is_expired(timer)) return OpalHalSdErrorTimeout;
    }
    SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
    return OpalHalSdErrorNone;
}

// A register the card sends as data (EXT_CSD, SD status, SCR): the data
// path set up for `length` bytes in blocks of 2^`block_code`, the command,
// then the FIFO. A failed command is logged under `command_name` (if given).
uint32_t read_register(
    uint32_t (*command)(), const char* command_name, uint8_t* out, uint32_t length, uint32_t block_code) {
    // Set up before the command, because the card may start sending right after its response. The
    // length and block code describe a single block in the shown uses: 512 with 9, 64 with 6, 8
    // with 3.
    SDMMC_ConfigData(length, block_code, true);
    uint32_t error = command();
    if (error != OpalHalSdErrorNone) {
        if (command_name != nullptr) {
            OPAL_LOG_E(kTag, "%s failed with error 0x%08lx", command_name, (unsigned long)error);
        }
        // The data path was started along with the command and would otherwise go on waiting for a
        // block.
        stop_data_path();
        SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
        return error;
    }
    error = read_fifo(out, length);
    stop_data_path();
    return error;
}

// --- identification data -------------------------------------------------------------

void decode_cid(const uint8_t cid[16]) {
    OpalHalSdInfo& info = g_sd.info;
    info.manufacturer_id = uint8_t(field(cid, 128, 127, 8));
    info.oem_id[0] = char(field(cid, 128, 119, 8));
    info.oem_id[1] = char(field(cid, 128, 111, 8));
    info.oem_id[2] = '\0';
    // The five characters start at bits 103, 95, 87, 79 and 71, so the first character comes from
    // the highest position.
    for (uint32_t i = 0; i < 5; i++) info.product_name[i] = char(field(cid, 128, 103 - 8 * i, 8));
    info.product_name[5] = '\0';
    info.product_revision_major = uint8_t(field(cid, 128, 63, 4));
    info.product_revision_minor = uint8_t(field(cid, 128, 59, 4));
    info.product_serial_number = field(cid, 128, 55, 32);
    // The field counts years from 2000: 24 gives 2024.
    info.manufacturing_year = uint16_t(2000 + field(cid, 128, 19, 8));
    info.manufacturing_month = uint8_t(field(cid, 128, 11, 4));
}

// The choice of layout depends on g_sd.info.type, so the power-on step must have set the type
// already.
void decode_csd(const uint8_t csd[16]) {
    CardCSDInfo& c = g_sd.csd;
    c.csd_struct = uint8_t(field(csd, 128, 127, 2));
    c.sys_spec_version = uint8_t(field(csd, 128, 125, 4));
    c.taac = uint8_t(field(csd, 128, 119, 8));
    c.nsac = uint8_t(field(csd, 128, 111, 8));
    c.max_bus_clk_freq = uint8_t(field(csd, 128, 103, 8));
    c.card_cmd_classes = uint16_t(field(csd, 128, 95, 12));
    c.rd_block_len = uint8_t(field(csd, 128, 83, 4));
    c.part_block_read = uint8_t(field(csd, 128, 79, 1));
    c.wr_block_misalign = uint8_t(field(csd, 128, 78, 1));
    c.rd_block_misalign = uint8_t(field(csd, 128, 77, 1));
    c.dsr_impl = uint8_t(field(csd, 128, 76, 1));
    if (g_sd.info.type == OpalHalSdTypeHCXC) {
        c.device_size = field(csd, 128, 69, 22);
        // The version 2 layout has no current limits and no multiplier; zeroing them removes
        // values left by an earlier card.
        c.max_rd_current_vdd_min = c.max_rd_current_vdd_max = 0;
        c.max_wr_current_vdd_min = c.max_wr_current_vdd_max = 0;
        c.device_size_mul = 0;
    } else {
        c.device_size = field(csd, 128, 73, 12);
        c.max_rd_current_vdd_min = uint8_t(field(csd, 128, 61, 3));
        c.max_rd_current_vdd_max = uint8_t(field(csd, 128, 58, 3));
        c.max_wr_current_vdd_min = uint8_t(field(csd, 128, 55, 3));
        c.max_wr_current_vdd_max = uint8_t(field(csd, 128, 52, 3));
        c.device_size_mul = uint8_t(field(csd, 128, 49, 3));
    }
    c.erase_gr_size = uint8_t(field(csd, 128, 46, 1));
    c.erase_gr_mul = uint8_t(field(csd, 128, 45, 7));
    c.wr_protect_gr_size = uint8_t(field(csd, 128, 38, 7));
    c.wr_protect_gr_enable = uint8_t(field(csd, 128, 31, 1));
    c.man_defl_ecc = uint8_t(field(csd, 128, 30, 2));
    c.wr_speed_fact = uint8_t(field(csd, 128, 28, 3));
    c.max_wr_block_len = uint8_t(field(csd, 128, 25, 4));
    c.write_block_pa_partial = uint8_t(field(csd, 128, 21, 1));
    c.content_protect_appli = uint8_t(field(csd, 128, 16, 1));
    c.file_format_group = uint8_t(field(csd, 128, 15, 1));
    c.copy_flag = uint8_t(field(csd, 128, 14, 1));
    c.perm_wr_protect = uint8_t(field(csd, 128, 13, 1));
    c.temp_wr_protect = uint8_t(field(csd, 128, 12, 1));
    c.file_format = uint8_t(field(csd, 128, 11, 2));
    c.ecc = uint8_t(field(csd, 128, 9, 2));
    c.csd_crc = uint8_t(field(csd, 128, 7, 7));
}

// Needs the decoded CSD and, for a high-capacity MMC device, the EXT_CSD as well. The result is in
// 512-byte blocks whatever block length the card declares.
void compute_capacity() {
    const CardCSDInfo& c = g_sd.csd;
    OpalHalSdInfo& info = g_sd.info;
    info.logical_block_size = kBlockSize;
    switch (info.type) {
    case OpalHalSdTypeSC:
    case OpalHalSdTypeMMCLowCapacity: {
        // The card counts in its own blocks of 2^rd_block_len bytes. With C_SIZE 3839 and
        // multiplier 7 there are 3840 << 9 = 1966080 of them; at length code 10 that doubles to
        // 3932160 blocks of 512 bytes, about 2 GB.
        const uint64_t blocks = uint64_t(c.device_size + 1) << (c.device_size_mul + 2);
        const uint64_t count = c.rd_block_len >= 9 ? blocks << (c.rd_block_len - 9) : blocks >> (9 - c.rd_block_len);
        info.logical_block_count = uint32_t(count);
        break;
    }
    // One unit is 512 KiB, or 1024 blocks: a C_SIZE of 15159 gives 15160 x 1024 = 15523840 blocks,
    // about 7.9 GB.
    case OpalHalSdTypeHCXC: info.logical_block_count = (c.device_size + 1) * 1024u; break;
    case OpalHalSdTypeMMCHighCapacity:
        // The CSD size field is not used for these devices; the sector count comes straight from
        // the EXT_CSD.
        info.logical_block_count = read_le32(&g_sd.ext_csd_reg.bytes[kExtCsdSecCount]);
        break;
    default: opal_check(false, "Unknown SD/MMC type");
    }
}

// The status arrives as data with bit 511 first. The allocation unit code at bit 431, for
// instance, is the upper half of byte (511 - 431) / 8 = 10. The fields keep the card's raw codes
// and are not converted to bytes or seconds.
void decode_sd_status(const uint8_t s[64]) {
    CardStatus& st = g_sd.status;
    st.data_bus_width = uint8_t(field(s, 512, 511, 2));
    st.secured_mode = uint8_t(field(s, 512, 509, 1));
    st.card_type = uint16_t(field(s, 512, 495, 16));
    st.protected_area_size = field(s, 512, 479, 32);
    st.speed_class = uint8_t(field(s, 512, 447, 8));
    st.performance_move = uint8_t(field(s, 512, 439, 8));
    st.allocation_unit_size = uint8_t(field(s, 512, 431, 4));
    st.erase_size = uint16_t(field(s, 512, 423, 16));
    st.erase_timeout = uint8_t(field(s, 512, 407, 6));
    st.erase_offset = uint8_t(field(s, 512, 401, 2));
    st.uhs_speed_grade = uint8_t(field(s, 512, 399, 4));
    st.uhs_allocation_unit_size = uint8_t(field(s, 512, 395, 4));
    st.video_speed_class = uint8_t(field(s, 512, 391, 8));
}

// --- shared bring-up steps --------------------------------------------------------------

// 1-bit bus at 400 kHz, powered, and the card given its 74 clocks.
void identification_setup() {
    // opal_hal_sdmmc_init_card stores the clock before either path runs; the divisions below
    // depend on it.
    opal_assert(g_sd.kernel_clock != 0);
    SDMMC_Init(ClockSetup{false, SDMMC_CLKCR_WIDBUS_1, g_sd.kernel_clock / kIdentClockDivisorHz});
    // SDMMC_Init keeps these two bits, and an earlier MMC bring-up may have set them.
    // Identification needs plain single data rate, so they are cleared here.
    SDMMC1->CLKCR = uint32_t(SDMMC1->CLKCR) & ~(SDMMC_CLKCR_DDR | SDMMC_CLKCR_BUSSPEED);
    SDMMC1->POWER = SDMMC_POWER_PWRCTRL_ON;
    // 74 clocks in microseconds: 74000000 / 400000 = 185 us at 400 kHz.
    opal_hal_cortex_delay_us(74000000u / card_clock_hz());
}

bool is_powered() { return (uint32_t(SDMMC1->POWER) & SDMMC_POWER_PWRCTRL_Msk) == SDMMC_POWER_PWRCTRL_ON; }

uint32_t set_block_length(uint32_t length) {
    const uint32_t error = SDMMC_CmdBlockLength(length);
    if (error != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "SDMMC_CmdBlockLength failed with error 0x%08lx", (unsigned long)error);
    }
    return error;
}

uint32_t read_cid() {
    const uint32_t error = SDMMC_CmdSendCID();
    if (error != OpalHalSdErrorNone) return error;
    // The response is copied out at once, because the next command replaces it.
    uint8_t cid[16];
    long_response(cid);
    decode_cid(cid);
    return OpalHalSdErrorNone;
}

uint32_t read_csd() {
    // The card answers this only while it is addressed but not selected, hence after the address
    // is assigned and before SDMMC_CmdSelDesel.
    const uint32_t error = SDMMC_CmdSendCSD(g_sd.card_rca << 16);
    if (error != OpalHalSdErrorNone) return error;
    uint8_t csd[16];
    long_response(csd);
    decode_csd(csd);
    return OpalHalSdErrorNone;
}

// --- MMC path -------------------------------------------------------------------------------

uint32_t mmc_power_on() {
    uint32_t error = SDMMC_CmdGoIdleState();
    if (error != OpalHalSdErrorNone) return error;
    uint32_t ocr = 0;
    for (uint32_t trials = 0; (ocr & kOcrBusy) == 0; trials++) {
        if (trials >= kMaxTrials) return OpalHalSdErrorInvalidVoltRange;
        // A card that does not answer CMD1 fails on the first trial, and opal_hal_sdmmc_init_card
        // then goes on to the SD sequence.
        if (SDMMC_CmdOpCondition(kMmcOcrArgument) != OpalHalSdErrorNone) return OpalHalSdErrorUnsupportedFeature;
        ocr = SDMMC1->RESP1;
    }
    // 0xC0 is the finished bit plus sector mode: 0xC0FF8080 is high capacity, while 0x80FF8080 is
    // low capacity.
    if ((ocr >> 24) == 0xC0u) {
        OPAL_LOG_D(kTag, "Found high capacity MMC");
        g_sd.info.type = OpalHalSdTypeMMCHighCapacity;
    } else {
        OPAL_LOG_D(kTag, "Found low capacity MMC");
        g_sd.info.type = OpalHalSdTypeMMCLowCapacity;
    }
    return OpalHalSdErrorNone;
}

uint32_t mmc_read_ext_csd() {
    return read_register(
        [] { return SDMMC_CmdSendEXTCSD(0); }, nullptr, g_sd.ext_csd_reg.bytes, kBlockSize, kBlockSizeCode);
}

uint32_t mmc_init_card() {
    if (!is_powered()) return OpalHalSdErrorRequestNotApplicable;
    uint32_t error = read_cid();
    if (error != OpalHalSdErrorNone) return error;
    g_sd.card_rca = kMmcRelativeAddress;
    // From here on the device is addressed by the number the host has chosen; later commands carry
    // it in their upper half.
    if ((error = SDMMC_CmdSetRelAddMmc(g_sd.card_rca)) != OpalHalSdErrorNone) return error;
    // The CSD has to be fetched before the device is selected, while the EXT_CSD can be read only
    // afterwards. The raw bytes are kept here until both are available.
    uint8_t csd[16];
    if ((error = SDMMC_CmdSendCSD(g_sd.card_rca << 16)) != OpalHalSdErrorNone) return error;
    long_response(csd);
    if ((error = SDMMC_CmdSelDesel(g_sd.card_rca << 16)) != OpalHalSdErrorNone) return error;
    if ((error = SDMMC_CmdSendStatus(g_sd.card_rca << 16)) != OpalHalSdErrorNone) return error;
    // Must come before compute_capacity, which takes the sector count of a high-capacity device
    // from it.
    if ((error = mmc_read_ext_csd()) != OpalHalSdErrorNone) return error;
    decode_csd(csd);
    compute_capacity();
    return SDMMC_CmdSendStatus(g_sd.card_rca << 16);
}

// Polls CMD13 until the device is ready for data after a SWITCH.
uint32_t mmc_wait_switch_done() {
    // Bounded by a number of polls, not by time; a device that stays busy ends in the timeout
    // error.
    for (uint32_t trials = 0; trials < kMaxTrials; trials++) {
        const uint32_t error = SDMMC_CmdSendStatus(g_sd.card_rca << 16);
        if (error != OpalHalSdErrorNone) return error;
        const uint32_t status = SDMMC1->RESP1;
        // Tested before readiness, because a device that refused the switch can be ready for data
        // as well. response_r1 does not report this bit.
        if (status & kStatusSwitchError) return OpalHalSdErrorGeneralUnknownErr;
        if (status & kStatusReadyForData) return OpalHalSdErrorNone;
    }
    return OpalHalSdErrorTimeout;
}

uint32_t mmc_switch(uint32_t argument) {
    const uint32_t error = SDMMC_CmdSwitch(argument);
    if (error != OpalHalSdErrorNone) return error;
    return mmc_wait_switch_done();
}

enum MmcSpeedMode {
    MmcSpeedDefault,
    MmcSpeedHigh,
    MmcSpeedDdr
};

// Raises the device's power class to what it declares for the bus width and
// speed mode (4- and 8-bit buses only).
uint32_t mmc_power_class_update(uint32_t bus_width, MmcSpeedMode mode) {
    // The declared classes cover 4 and 8 lines only; on a 1-bit bus nothing is changed, and that
    // counts as success.
    if (bus_width != SDMMC_CLKCR_WIDBUS_4 && bus_width != SDMMC_CLKCR_WIDBUS_8) return OpalHalSdErrorNone;
    const uint8_t* ext = g_sd.ext_csd_reg.bytes;
    const uint8_t declared = mode == MmcSpeedDdr    ? ext[kExtCsdPwrClDdr52_195]
                             : mode == MmcSpeedHigh ? ext[kExtCsdPwrCl52_195]
                                                    : ext[kExtCsdPwrCl26_195];
    // One byte declares both widths, 8 bits in the upper half and 4 bits in the lower. A declared
    // 0x42 gives class 2 on a 4-bit bus, and the switch argument becomes 0x03BB0200.
    const uint32_t power_class = bus_width == SDMMC_CLKCR_WIDBUS_8 ? (declared >> 4) : (declared & 0x0Fu);
    if (power_class == ext[kExtCsdPowerClass]) return OpalHalSdErrorNone;
    uint32_t error = mmc_switch(kSwitchPowerClass | (power_class << 8));
    if (error != OpalHalSdErrorNone) return error;
    return mmc_read_ext_csd();
}

uint32_t mmc_wide_bus_mode() {
    // The power class comes first, so that the device may draw the higher current before it uses
    // the wider bus.
    uint32_t error = mmc_power_class_update(SDMMC_CLKCR_WIDBUS_4, MmcSpeedDefault);
    if (error == OpalHalSdErrorNone) error = mmc_switch(kSwitchBusWidth4);
    if (error != OpalHalSdErrorNone) return error;
    // The host follows only after the device has accepted the switch; a mismatch in width would
    // garble the data.
    SDMMC1->CLKCR = (uint32_t(SDMMC1->CLKCR) & ~SDMMC_CLKCR_WIDBUS_Msk) | SDMMC_CLKCR_WIDBUS_4;
    return OpalHalSdErrorNone;
}

uint32_t mmc_high_speed() {
    const uint32_t bus_width = uint32_t(SDMMC1->CLKCR) & SDMMC_CLKCR_WIDBUS_Msk;
    uint32_t error = mmc_power_class_update(bus_width, MmcSpeedHigh);
    if (error == OpalHalSdErrorNone) error = mmc_switch(kSwitchHsTiming);
    if (error != OpalHalSdErrorNone) return error;
    // Keeps the card clock within 52 MHz. At 160 MHz the result is 1 + 1 = 2, a 40 MHz card clock;
    // at 100 MHz it is 0 + 1 = 1, giving 50 MHz.
    const uint32_t divider = g_sd.kernel_clock <= 52000000u ? 0u : g_sd.kernel_clock / 104000000u + 1u;
    SDMMC_Init(ClockSetup{true, bus_width, divider});
    SDMMC1->CLKCR |= SDMMC_CLKCR_BUSSPEED;
    return OpalHalSdErrorNone;
}

uint32_t mmc_ddr() {
    const uint32_t bus_width = uint32_t(SDMMC1->CLKCR) & SDMMC_CLKCR_WIDBUS_Msk;
    uint32_t error = mmc_power_class_update(bus_width, MmcSpeedDdr);
    if (error == OpalHalSdErrorNone) {
        error = mmc_switch(bus_width == SDMMC_CLKCR_WIDBUS_8 ? kSwitchBusWidthDdr8 : kSwitchBusWidthDdr4);
    }
    if (error != OpalHalSdErrorNone) return error;
    // Set after the device has confirmed its own switch, since both sides must change data rate
    // together.
    SDMMC1->CLKCR |= SDMMC_CLKCR_DDR;
    return OpalHalSdErrorNone;
}

uint32_t mmc_config_speed_bus_mode() {
    const uint32_t bus_width = uint32_t(SDMMC1->CLKCR) & SDMMC_CLKCR_WIDBUS_Msk;
    const uint8_t device_type = g_sd.ext_csd_reg.bytes[kExtCsdDeviceType];
    uint32_t error = OpalHalSdErrorNone;
    // Double data rate needs at least four data lines; a device on one line can still get high
    // speed through the branch below.
    if (bus_width != SDMMC_CLKCR_WIDBUS_1 && (device_type & kDeviceTypeDdr52)) {
        error = mmc_high_speed();
        // The peripheral supports double data rate only with a divided clock. With a divider of 0
        // the device stays in high speed at single data rate.
        if (error == OpalHalSdErrorNone && (uint32_t(SDMMC1->CLKCR) & SDMMC_CLKCR_CLKDIV_Msk) != 0) error = mmc_ddr();
    } else if (device_type & kDeviceTypeHs52) {
        error = mmc_high_speed();
    }
    if (error != OpalHalSdErrorNone) return error;
    return wait_for_transfer_state(kStepTimeoutUs) ? OpalHalSdErrorNone : OpalHalSdErrorTimeout;
}

bool init_mmc() {
    identification_setup();
    uint32_t error = mmc_power_on();
    if (error != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_mmc_power_on failed with error 0x%08lx", (unsigned long)error);
    } else if ((error = mmc_init_card()) != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_mmc_init_card failed with error 0x%08lx", (unsigned long)error);
    } else {
        // Reached only if both steps above succeeded, so error tells the next check about all
        // three.
        error = set_block_length(kBlockSize);
    }
    if (error != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_init_mmc failed");
        return false;
    }
    if (mmc_wide_bus_mode() != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    if (mmc_config_speed_bus_mode() != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    return true;
}

// --- SD path ------------------------------------------------------------------------------------

uint32_t sd_power_on() {
    uint32_t error = SDMMC_CmdGoIdleState();
    if (error != OpalHalSdErrorNone) return error;
    // Only a missing answer marks a version 1 card. Other outcomes, a damaged answer included,
    // count as version 2.
    if (SDMMC_CmdOperCond() == OpalHalSdErrorCmdRspTimeout) {
        OPAL_LOG_D(kTag, "No response to CMD8, assume SD card v1.x");
        g_sd.info.version = OpalHalSdVersion1;
        // The reset brings the card back to idle after the command it did not know.
        if ((error = SDMMC_CmdGoIdleState()) != OpalHalSdErrorNone) return error;
    } else {
        OPAL_LOG_D(kTag, "Response to CMD8, assume SD card v2.x");
        g_sd.info.version = OpalHalSdVersion2;
        if (SDMMC_CmdAppCommand(0) != OpalHalSdErrorNone) return OpalHalSdErrorUnsupportedFeature;
    }
    uint32_t ocr = 0;
    for (uint32_t trials = 0; (ocr & kOcrBusy) == 0; trials++) {
        if (trials >= kMaxTrials) return OpalHalSdErrorInvalidVoltRange;
        // The prefix applies to a single command, so it is sent again before each ACMD41.
        if ((error = SDMMC_CmdAppCommand(0)) != OpalHalSdErrorNone) return error;
        if (SDMMC_CmdAppOperCommand(kSdOcrArgument) != OpalHalSdErrorNone) return OpalHalSdErrorUnsupportedFeature;
        ocr = SDMMC1->RESP1;
    }
    // The capacity bit is meaningful only once power-up has finished, which the loop condition
    // guarantees at this point.
    g_sd.info.type = (ocr & kOcrCapacity) ? OpalHalSdTypeHCXC : OpalHalSdTypeSC;
    return OpalHalSdErrorNone;
}

uint32_t sd_init_card() {
    if (!is_powered()) return OpalHalSdErrorRequestNotApplicable;
    const OpalHalCortexTimer timer = opal_hal_cortex_timer_get(kStepTimeoutUs);
    uint32_t error = read_cid();
    if (error != OpalHalSdErrorNone) return error;
    uint32_t rca = 0;
    // Address 0 is the one that deselects cards, so a card that publishes it is asked for a new
    // address, within the 5 s limit.
    while (rca == 0) {
        if (opal_hal_cortex_timer_is_expired(timer)) return OpalHalSdErrorTimeout;
        if ((error = SDMMC_CmdSetRelAdd(&rca)) != OpalHalSdErrorNone) return error;
    }
    g_sd.card_rca = rca;
    // Needs the type found by sd_power_on to pick the CSD layout, and must precede the selection
    // below.
    if ((error = read_csd()) != OpalHalSdErrorNone) return error;
    compute_capacity();
    return SDMMC_CmdSelDesel(g_sd.card_rca << 16);
}

uint32_t sd_send_status_command(uint8_t out[64]) {
    return read_register(SDMMC_CmdStatusRegister, "SDMMC_CmdStatusRegister", out, 64, 6);
}

uint32_t sd_get_card_status() {
    // RESP1 still holds the answer to the last command, the block length set in init_sd. The
    // locked bit is not among the errors response_r1 reports.
    if (uint32_t(SDMMC1->RESP1) & kStatusCardIsLocked) return OpalHalSdErrorLockUnlockFailed;
    // Matches the 64-byte register read below; the normal block length is restored at the end.
    uint32_t error = set_block_length(64);
    if (error != OpalHalSdErrorNone) return error;
    if ((error = SDMMC_CmdAppCommand(g_sd.card_rca << 16)) != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "SDMMC_CmdAppCommand failed with error 0x%08lx", (unsigned long)error);
        return error;
    }
    uint8_t raw[64];
    if ((error = sd_send_status_command(raw)) != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_send_status_command failed with error 0x%08lx", (unsigned long)error);
        return error;
    }
    decode_sd_status(raw);
    return set_block_length(kBlockSize);
}

uint32_t sd_find_scr(uint8_t scr[8]) {
    // The register is 8 bytes long. This length stays in force after the return, and
    // sd_config_wide_bus_operation sets 512 again.
    uint32_t error = set_block_length(8);
    if (error != OpalHalSdErrorNone) return error;
    if ((error = SDMMC_CmdAppCommand(g_sd.card_rca << 16)) != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "SDMMC_CmdAppCommand failed with error 0x%08lx", (unsigned long)error);
        return error;
    }
    error = read_register(SDMMC_CmdSendSCR, "SDMMC_CmdSendSCR", scr, 8, 3);
    if (error & OpalHalSdErrorDataTimeout) OPAL_LOG_E(kTag, "SDTIMEOUT");
    if (error & OpalHalSdErrorDataCrcFail) OPAL_LOG_E(kTag, "SDCRCFAIL");
    if (error & OpalHalSdErrorRxOverrun) OPAL_LOG_E(kTag, "SDRXOVERR");
    if (error == OpalHalSdErrorTimeout) OPAL_LOG_E(kTag, "SDMMC_ReadFIFO failed with timeout");
    return error;
}

uint32_t sd_wide_bus_enable() {
    if (uint32_t(SDMMC1->RESP1) & kStatusCardIsLocked) {
        OPAL_LOG_E(kTag, "SD Card unlock failed");
        return OpalHalSdErrorLockUnlockFailed;
    }
    uint8_t scr[8];
    uint32_t error = sd_find_scr(scr);
    if (error != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_find_scr failed with error 0x%08lx", (unsigned long)error);
        return error;
    }
    // Bit 50 is the 4-bit flag in the card's list of bus widths: byte (63 - 50) / 8 = 1, position
    // 2. A second byte of 0x35 has it set.
    if (field(scr, 64, 50, 1) == 0) return OpalHalSdErrorRequestNotApplicable; // no 4-bit bus
    if ((error = SDMMC_CmdAppCommand(g_sd.card_rca << 16)) != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "SDMMC_CmdAppCommand failed with error 0x%08lx", (unsigned long)error);
        return error;
    }
    // Changes the card's side only; the host is switched by sd_config_wide_bus_operation.
    if ((error = SDMMC_CmdBusWidth(kSdBusWidth4)) != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "SDMMC_CmdBusWidth failed with error 0x%08lx", (unsigned long)error);
    }
    return error;
}

// The SD path sends neither a speed switch (CMD6) nor a switch to 1.8 V
// signalling, so every SD card stays in default speed, whatever its speed
// class says: it takes at most 25 MHz. CLKDIV n gives the kernel clock
// divided by 2n (0 passes it through); the smallest n within that limit
// (4 at 160 MHz: a 20 MHz card clock). Dividing by 50 MHz or 100 MHz
// rounded down instead clocked such cards at 26.7, 80 or 160 MHz.
constexpr uint32_t kSdDefaultSpeedClockHz = 25000000u;

uint32_t sd_clock_divider() {
    const uint32_t kernel = g_sd.kernel_clock;
    if (kernel <= kSdDefaultSpeedClockHz) return 0;
    // Division rounded up, so that the clock does not exceed the limit. At 100 MHz: 149999999 /
    // 50000000 = 2, which is exactly 25 MHz.
    return (kernel + 2u * kSdDefaultSpeedClockHz - 1u) / (2u * kSdDefaultSpeedClockHz);
}

bool sd_config_wide_bus_operation() {
    // A failure is remembered instead of returned at once, so the block length below is still set
    // back.
    bool ok = true;
    const uint32_t error = sd_wide_bus_enable();
    if (error != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_wide_bus_enable failed with error 0x%08lx", (unsigned long)error);
        ok = false;
    }
    SDMMC_Init(ClockSetup{true, SDMMC_CLKCR_WIDBUS_4, sd_clock_divider()});
    // Replaces the length of 8 left by sd_find_scr; the transfers work in blocks of 512 bytes.
    if (set_block_length(kBlockSize) != OpalHalSdErrorNone) ok = false;
    return ok;
}

bool init_sd() {
    identification_setup();
    uint32_t error = sd_power_on();
    if (error != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_power_on failed with error 0x%08lx", (unsigned long)error);
        return false;
    }
    error = sd_init_card();
    if (error != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_init_card failed with error 0x%08lx", (unsigned long)error);
    } else {
        error = set_block_length(kBlockSize);
    }
    if (error != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sdmmc_init_card failed");
        return false;
    }
    if (sd_get_card_status() != OpalHalSdErrorNone) {
        OPAL_LOG_E(kTag, "sd_mmc_get_card_status failed");
        return false;
    }
    // This classification does not influence the bus clock, which sd_clock_divider derives from
    // the kernel clock alone.
    const bool high_capacity = g_sd.info.type == OpalHalSdTypeHCXC;
    if (high_capacity && (g_sd.status.uhs_speed_grade != 0 || g_sd.status.uhs_allocation_unit_size != 0)) {
        g_sd.info.speed = OpalHalSdSpeedUltraHigh;
    } else {
        g_sd.info.speed = high_capacity ? OpalHalSdSpeedHigh : OpalHalSdSpeedNormal;
    }
    if (!sd_config_wide_bus_operation()) {
        OPAL_LOG_E(kTag, "sdmmc_config_wide_bus_operation failed");
        return false;
    }
    if (!wait_for_transfer_state(kStepTimeoutUs)) {
        OPAL_LOG_E(kTag, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}

// --- transfer events ------------------------------------------------------------------------

void dma_raise(uint32_t events) {
    // Without an event object the bits are gathered in event_flags, where dma_wait polls for them.
    // Bits raised before the waiter looks are kept.
    if (g_dma.event != nullptr) {
        opal_event_flag_set(g_dma.event, events);
    } else {
        g_dma.event_flags = g_dma.event_flags | events;
    }
}

void dma_clear_events() {
    if (g_dma.event != nullptr) {
        opal_event_flag_clear(g_dma.event, SdMmcDmaEventComplete | SdMmcDmaEventError);
    } else {
        g_dma.event_flags = 0;
    }
}

// The events that came (and are now cleared), or OpalFlagErrorTimeout.
uint32_t dma_wait(size_t timeout_ms) {
    constexpr uint32_t events = SdMmcDmaEventComplete | SdMmcDmaEventError;
    if (g_dma.event != nullptr) return opal_event_flag_wait(g_dma.event, events, OpalFlagWaitAny, uint32_t(timeout_ms));
    // The product is 32 bits wide, so this path can represent waits up to 4294967 ms.
    const OpalHalCortexTimer timer = opal_hal_cortex_timer_get(uint32_t(timeout_ms) * 1000u);
    while (true) {
        const uint32_t came = g_dma.event_flags & events;
        if (came != 0) {
            // Removes just the events being returned.
            g_dma.event_flags = g_dma.event_flags & ~came;
            return came;
        }
        if (opal_hal_cortex_timer_is_expired(timer)) return OpalFlagErrorTimeout;
    }
}

bool dma_is_multi_block() { return g_dma.state & (SdMmcDmaStateRxMulti | SdMmcDmaStateTxMulti); }

void sdmmc_transfer_isr(void*) {
    // One snapshot decides the path: a finished transfer is handled first, then data errors. Other
    // flags cause no action.
    const uint32_t sta = SDMMC1->STA;
    if (sta & SDMMC_STA_DATAEND) {
        SDMMC1->ICR = SDMMC_STA_DATAEND;
        // Silences the data interrupts for both directions; start_transfer enables them again for
        // the next run.
        SDMMC1->MASK = uint32_t(SDMMC1->MASK) & ~kDataInterrupts;
        stop_data_path();
        if (dma_is_multi_block()) {
            // Multi-block commands are open-ended, so the card has to be told to stop even after
            // the full length has moved.
            const uint32_t error = SDMMC_CmdStopTransfer();
            if (error != OpalHalSdErrorNone) {
                g_dma.error = g_dma.error | error;
                // Raised in addition to the completion event below. transfer_blocks tests the
                // error bit, so the run counts as failed.
                dma_raise(SdMmcDmaEventError);
            }
        }
        // Comes after the stop command, to clear whatever flags that command and the ended
        // transfer left behind.
        SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
        g_dma.state = 0;
        dma_raise(SdMmcDmaEventComplete);
        return;
    }
    uint32_t error = data_errors(sta);
    if (error != 0) {
        SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
        SDMMC1->MASK = uint32_t(SDMMC1->MASK) & ~kDataInterrupts;
        SDMMC1->CMD = uint32_t(SDMMC1->CMD) & ~(SDMMC_CMD_CMDTRANS | SDMMC_CMD_CPSMEN);
        // Discards data still in the FIFO, so that it cannot end up in a later transfer.
        SDMMC1->DCTRL = uint32_t(SDMMC1->DCTRL) | SDMMC_DCTRL_FIFORST;
        // Takes the card out of its data state; an error of the stop command itself is added to
        // the data error.
        error |= SDMMC_CmdStopTransfer();
        // Stopping an unfinished transfer sets the abort flag, which is cleared separately here.
        SDMMC1->ICR = SDMMC_STA_DABORT;
        g_dma.error = g_dma.error | error;
        if ((g_dma.state & SdMmcDmaStateEnabled) && g_dma.error != 0) {
            SDMMC1->IDMACTRL = 0;
            g_dma.state = 0;
            dma_raise(SdMmcDmaEventError);
        }
    }
}

// --- block transfers ----------------------------------------------------------------------------

void abort_transfer();

// Starts one DMA run of `count` blocks at `block` (the buffer is 4-byte aligned).
uint32_t start_transfer(uint8_t* buffer, uint32_t block, uint32_t count, bool read) {
    g_dma.error = 0;
    // Set before the command goes out, because the interrupt handler decides from it whether to
    // send a stop command.
    g_dma.state = SdMmcDmaStateEnabled | (count > 1 ? (read ? SdMmcDmaStateRxMulti : SdMmcDmaStateTxMulti)
                                                    : (read ? SdMmcDmaStateRxSingle : SdMmcDmaStateTxSingle));
    if (read) {
        g_dma.rx_buffer = buffer;
        g_dma.rx_size = size_t(count) * kBlockSize;
    } else {
        g_dma.tx_buffer = buffer;
        g_dma.tx_size = size_t(count) * kBlockSize;
    }
    SDMMC_ConfigData(count * kBlockSize, kBlockSizeCode, read);
    SDMMC1->IDMABASER = bramble_sdmmc_idma_address(buffer);
    // The DMA must be ready before the command, since the command itself starts the data phase.
    SDMMC1->IDMACTRL = SDMMC_IDMACTRL_IDMAEN;
    // Block 2048 is sent as 2048 to a high-capacity device and as byte offset 1048576 to others.
    const uint32_t address = is_high_capacity() ? block : block * kBlockSize;
    uint32_t error;
    if (read) {
        error = count > 1 ? SDMMC_CmdReadMultiBlock(address) : SDMMC_CmdReadSingleBlock(address);
    } else {
        error = count > 1 ? SDMMC_CmdWriteMultiBlock(address) : SDMMC_CmdWriteSingleBlock(address);
    }
    if (error != OpalHalSdErrorNone) {
        // A card that refuses the command (an address past its end, say)
        // sends no data, while the data path already waits for it: stop it
        // as a run that did not end is stopped.
        abort_transfer();
        SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
        if (read) {
            OPAL_LOG_E(kTag, "SDMMC_CmdRead%sBlock failed with error 0x%08lx", count > 1 ? "Multi" : "Single",
                (unsigned long)error);
        } else {
            OPAL_LOG_E(kTag, "sdmmc_write_blocks_dma failed with error 0x%08lx", (unsigned long)error);
        }
        return error;
    }
    // Enabled only after the response, so the handler does not interfere while the command is
    // polled. Data flags that were set in the meantime are still pending, since only command flags
    // were cleared, and they trigger the interrupt now.
    SDMMC1->MASK = uint32_t(SDMMC1->MASK) | (read ? kReadInterrupts : kWriteInterrupts);
    return OpalHalSdErrorNone;
}

// A run that did not end: the data path and the DMA are stopped before the
// caller gets its buffer back, so no late transfer touches it.
void abort_transfer() {
    // Masked first, so that the interrupt handler cannot start its own stop sequence in the middle
    // of this one.
    SDMMC1->MASK = uint32_t(SDMMC1->MASK) & ~kDataInterrupts;
    // The stop command is sent only while the data path is still busy. Its result is ignored, as
    // the run has failed already.
    if (uint32_t(SDMMC1->STA) & SDMMC_STA_DPSMACT) {
        SDMMC1->CMD = uint32_t(SDMMC1->CMD) & ~(SDMMC_CMD_CMDTRANS | SDMMC_CMD_CPSMEN);
        (void)SDMMC_CmdStopTransfer();
    }
    stop_data_path();
    g_dma.state = 0;
}

// Exactly one of the two pointers is set by the public functions, and it selects the direction. A
// long request becomes several runs; blocks moved before a failure stay moved.
bool transfer_blocks(uint8_t* buffer, const uint8_t* source, uint32_t first, uint32_t count, size_t timeout_ms) {
    const bool read = buffer != nullptr;
    const char* const name = read ? "sdmmc_read_blocks_dma" : "sdmmc_write_blocks_dma";
    if (count == 0) return true;
    opal_check(buffer != nullptr || source != nullptr);
    // Added in 64 bits, so a start block near the top of the range cannot wrap around to a small
    // sum. A request may end exactly at the last block. One out of range is refused without
    // marking the card as lost.
    if (uint64_t(first) + count > g_sd.info.logical_block_count) {
        OPAL_LOG_E(kTag, "Address out of range");
        return false;
    }
    // Old flags are masked and cleared before the handler is connected, so it does not start with
    // an event of an earlier transfer.
    SDMMC1->MASK = uint32_t(SDMMC1->MASK) & ~kDataInterrupts;
    SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
    opal_hal_interrupt_set_isr(OpalHalInterruptIdSdMmc1, sdmmc_transfer_isr, nullptr);

    bool ok = true;
    uintptr_t at = read ? uintptr_t(buffer) : uintptr_t(source);
    while (count > 0) {
        // The address advances in steps of 512, so an unaligned buffer stays unaligned and the
        // whole request goes through g_bounce block by block.
        const bool bounce = (at % 4) != 0;
        // An aligned request for 40000 blocks becomes runs of 32768 and 7232. The largest run is
        // 32768 x 512 = 16777216 bytes, which fits the length register.
        const uint32_t blocks = bounce ? 1 : (count < kMaxBlocksPerRun ? count : kMaxBlocksPerRun);
        uint8_t* dma_buffer = bounce ? g_bounce : reinterpret_cast<uint8_t*>(at);
        if (bounce && !read) memcpy(g_bounce, reinterpret_cast<const uint8_t*>(at), kBlockSize);
        opal_check((uintptr_t(dma_buffer) % 4) == 0, read ? "sdmmc_read_blocks_dma: data pointer is not aligned"
                                                          : "sdmmc_write_blocks_dma: data pointer is not aligned");

        // An event left over from an earlier run would otherwise end the wait for this one at
        // once.
        dma_clear_events();
        if (start_transfer(dma_buffer, first, blocks, read) != OpalHalSdErrorNone) {
            OPAL_LOG_E(
                kTag, "%s call failed for %lu blocks at 0x%08lx", name, (unsigned long)blocks, (unsigned long)first);
            ok = false;
            break;
        }
        // The timeout applies to a single run, so a request split into many runs can take
        // correspondingly longer.
        const uint32_t events = dma_wait(timeout_ms);
        if (events == OpalFlagErrorTimeout) {
            OPAL_LOG_E(
                kTag, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)blocks, (unsigned long)first);
            // Stops the DMA before returning, because the memory belongs to the caller again
            // afterwards.
            abort_transfer();
            ok = false;
            break;
        }
        if ((events & OpalFlagError) || (events & SdMmcDmaEventError)) {
            OPAL_LOG_E(kTag, "DMA operation error 0x%08lx for %lu blocks at 0x%08lx", (unsigned long)g_dma.error,
                (unsigned long)blocks, (unsigned long)first);
            abort_transfer();
            ok = false;
            break;
        }
        // After the data has moved, a card may still be programming it. This gives it time to
        // return to the transfer state before the next run.
        if (!wait_for_transfer_state(uint32_t(timeout_ms))) {
            OPAL_LOG_E(kTag, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                (unsigned long)blocks, (unsigned long)first);
        }
        // Copied only after the run has completed, so a failed read leaves the caller's block
        // untouched.
        if (bounce && read) memcpy(reinterpret_cast<uint8_t*>(at), g_bounce, kBlockSize);
        at += uintptr_t(blocks) * kBlockSize;
        first += blocks;
        count -= blocks;
    }
    if (!ok) {
        SDMMC1->MASK = uint32_t(SDMMC1->MASK) & ~kDataInterrupts;
        SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
        // Stays false until opal_hal_sdmmc_init_card succeeds again; later transfers are not
        // blocked by it here.
        g_sd.card_alive = false;
    }
    opal_hal_interrupt_set_isr(OpalHalInterruptIdSdMmc1, nullptr, nullptr);
    return ok;
}

const GpioPin* const kPins[] = {
    &gpio_sd_card_d0,
    &gpio_sd_card_d1,
    &gpio_sd_card_d2,
    &gpio_sd_card_d3,
    &gpio_sd_card_ck,
    &gpio_sd_card_cmd,
};

} // namespace

void opal_hal_sdmmc_init(bool have_rtos) {
    if (have_rtos) {
        // The event object is created once and reused if this is called again. Without it the
        // pointer stays null, and transfers poll event_flags instead.
        if (g_dma.event == nullptr) g_dma.event = opal_event_flag_alloc();
    } else {
        g_dma.event_flags = 0;
    }
    g_sd.card_alive = false;
    OPAL_LOG_I(kTag, "Init OK");
}

bool opal_hal_sdmmc_init_card(void) {
    // Cleared first, so each failing path below leaves the card marked as not ready.
    g_sd.card_alive = false;
    for (const GpioPin* pin : kPins) {
        opal_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn12SDMMC1);
    }
    RCC->CCIPR2 |= RCC_CCIPR2_SDMMCSEL;
    opal_hal_bus_enable(OpalHalBusSDMMC1);
    opal_delay_ms(kPowerUpDelayMs);
    // Read after the clock source has been selected, since the value depends on that choice.
    g_sd.kernel_clock = opal_hal_clock_get_freq(OpalHalClockHwSdMmc12);

    const OpalHalSdInfo blank{};
    g_sd.info = blank;
    if (!init_mmc()) {
        OPAL_LOG_E(kTag, "MMC init failed, trying SD card");
        // Clears the type and other details the MMC attempt may have filled in before it failed.
        g_sd.info = blank;
        if (!init_sd()) {
            OPAL_LOG_E(kTag, "SD card init failed");
            return false;
        }
    }
    g_sd.card_alive = true;
    return true;
}

bool opal_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t first, uint32_t count, size_t timeout_ms) {
    // Checked before the pointer, so a null buffer is accepted when there is nothing to move.
    if (count == 0) return true;
    opal_check(buffer != nullptr);
    return transfer_blocks(buffer, nullptr, first, count, timeout_ms);
}

bool opal_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t first, uint32_t count, size_t timeout_ms) {
    if (count == 0) return true;
    opal_check(buffer != nullptr);
    return transfer_blocks(nullptr, buffer, first, count, timeout_ms);
}

// Copies whatever the last bring-up left, even if it failed partway. Use opal_hal_sd_alive to
// learn whether the details can be relied on.
bool opal_hal_sdmmc_get_card_info(OpalHalSdInfo* info) {
    opal_check(info != nullptr);
    *info = g_sd.info;
    return true;
}

// Reports the last known state without asking the card; a removed card shows up here only after a
// transfer has failed.
bool opal_hal_sd_alive(void) { return g_sd.card_alive; }
