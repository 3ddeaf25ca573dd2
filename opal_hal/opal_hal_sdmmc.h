// SD/MMC host on SDMMC1: brings up the memory device (probed as an MMC/eMMC
// device first, then as an SD card) and moves 512-byte blocks between it and
// RAM by the peripheral's internal DMA.
//
// Rule: one caller at a time (the storage service thread). Only the storage
// start-up brings the device up; a failed block transfer marks it not alive
// until the next bring-up.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef enum : uint8_t {
    OpalHalSdVersion1 = 0,
    OpalHalSdVersion2 = 1, // answered CMD8 (SD cards only)
} OpalHalSdVersion;

typedef enum : uint8_t {
    OpalHalSdTypeSC = 0,              // standard-capacity SD, byte addressed
    OpalHalSdTypeHCXC = 1,            // high/extended-capacity SD, block addressed
    OpalHalSdTypeMMCLowCapacity = 2,  // byte addressed
    OpalHalSdTypeMMCHighCapacity = 3, // sector addressed
} OpalHalSdType;

typedef enum : uint8_t {
    OpalHalSdSpeedNormal = 0,
    OpalHalSdSpeedHigh = 1,
    OpalHalSdSpeedUltraHigh = 2, // SD cards only
} OpalHalSdSpeed;

// What the rest of the system learns about the device. The identification
// fields come from the CID, decoded with the SD layout for both device kinds.
typedef struct {
    uint32_t logical_block_count; // number of 512-byte blocks
    uint32_t logical_block_size;  // always 512
    OpalHalSdVersion version;
    OpalHalSdType type;
    OpalHalSdSpeed speed;
    uint8_t manufacturer_id;
    char oem_id[3];                 // 2 characters and a terminator
    char product_name[6];           // 5 characters and a terminator
    uint8_t product_revision_major; // upper nibble of the revision
    uint8_t product_revision_minor; // lower nibble
    uint32_t product_serial_number;
    uint8_t manufacturing_month; // 1..12
    uint16_t manufacturing_year; // 2000 + the year field
} OpalHalSdInfo;

// Error bits; an error word may carry several. The command functions report
// a missing command response as 0x4 (OpalHalSdErrorCmdRspTimeout).
typedef enum : uint32_t {
    OpalHalSdErrorNone = 0,
    OpalHalSdErrorCmdCrcFail = 0x1,
    OpalHalSdErrorDataCrcFail = 0x2,
    OpalHalSdErrorCmdRspTimeout = 0x4,
    OpalHalSdErrorDataTimeout = 0x8,
    OpalHalSdErrorTxUnderrun = 0x10,
    OpalHalSdErrorRxOverrun = 0x20,
    OpalHalSdErrorAddrMisaligned = 0x40,
    OpalHalSdErrorBlockLenErr = 0x80,
    OpalHalSdErrorEraseSeqErr = 0x100,
    OpalHalSdErrorBadEraseParam = 0x200,
    OpalHalSdErrorWriteProtViolation = 0x400,
    OpalHalSdErrorLockUnlockFailed = 0x800,
    OpalHalSdErrorComCrcFailed = 0x1000,
    OpalHalSdErrorIllegalCmd = 0x2000,
    OpalHalSdErrorCardEccFailed = 0x4000,
    OpalHalSdErrorCcErr = 0x8000,
    OpalHalSdErrorGeneralUnknownErr = 0x10000,
    OpalHalSdErrorStreamReadUnderrun = 0x20000,
    OpalHalSdErrorStreamWriteOverrun = 0x40000,
    OpalHalSdErrorCidCsdOverwrite = 0x80000,
    OpalHalSdErrorWpEraseSkip = 0x100000,
    OpalHalSdErrorCardEccDisabled = 0x200000,
    OpalHalSdErrorEraseReset = 0x400000,
    OpalHalSdErrorAkeSeqErr = 0x800000,
    OpalHalSdErrorInvalidVoltRange = 0x1000000,
    OpalHalSdErrorAddrOutOfRange = 0x2000000,
    OpalHalSdErrorRequestNotApplicable = 0x4000000,
    OpalHalSdErrorParam = 0x8000000,
    OpalHalSdErrorUnsupportedFeature = 0x10000000,
    OpalHalSdErrorBusy = 0x20000000,
    OpalHalSdErrorDma = 0x40000000,
    OpalHalSdErrorTimeout = 0x80000000,
} OpalHalSdError;

// Card state from a status response (bits 12..9).
typedef enum : uint32_t {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
} SdCardState;

// With an RTOS the transfer waits on an event flag; without one (the HAL
// start-up) on a polled word. Marks the card not alive; logs "Init OK".
void opal_hal_sdmmc_init(bool have_rtos);

// Brings the device up: pins, kernel clock, then the MMC path and, when that
// fails, the SD path. True marks the card alive. False: neither kind of
// device answered the bring-up (every failing step is logged).
bool opal_hal_sdmmc_init_card(void);

// Moves `count` 512-byte blocks starting at block `first`; each DMA run waits
// at most `timeout_ms`. A count of 0 is true at once. Buffers need no
// alignment (unaligned ones go one block at a time through a bounce buffer).
// False: the range reaches past the last block ("Address out of range"), the
// command failed, the transfer reported an error or did not end in time
// (these three mark the card not alive). Transfers are never retried.
// Failed check: a null buffer with a non-zero count.
bool opal_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t first, uint32_t count, size_t timeout_ms);
bool opal_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t first, uint32_t count, size_t timeout_ms);

// Copies the info record of the last bring-up; always true.
// Failed check: a null destination.
bool opal_hal_sdmmc_get_card_info(OpalHalSdInfo* info);

// True between a successful bring-up and the first failed transfer.
bool opal_hal_sd_alive(void);
