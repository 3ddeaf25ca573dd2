// Model of the SDMMC1 host controller and of the card in its slot: an SD
// card (high or standard capacity, version 2 or 1) or an MMC device, backed
// by a disk image file on the host (512-byte blocks; reads and writes go to
// the file).
//
// Method: the command path is modelled per command: a command with its
// response takes the bits of both at the card clock, then the response
// registers and flags appear (R1/R1b/R3/R6/R7 short, R2 long). The data
// path is modelled per transfer: with the internal DMA the whole run of
// blocks moves at the moment the transfer ends, computed from the card
// clock, the bus width, DDR and the block count (data bits, CRC, start and
// end bits per block); without the DMA the words enter the FIFO at that
// pace and hardware flow control holds the card while the FIFO is full.
// Busy on DAT0: after a single written block the card holds DAT0 low while
// it programs, and the data path ends (DATAEND) only once it lets go; after
// an R1b response (CMD6, CMD12 after a multi-block write) the controller's
// BUSYD0 shows the card busy until it has programmed, then BUSYD0END is
// raised; meanwhile CMD13 reports the programming state. A card whose bus
// width differs from the controller's answers data with CRC failures, as on
// the device. An MMC SWITCH the device cannot make is reported as
// SWITCH_ERROR in the status of the next command (CMD13), not in the SWITCH
// response. A block command whose first block lies past the card's end is
// answered OUT_OF_RANGE; an open-ended multi-block run (CMD18, CMD25) that
// reaches past the end moves the blocks up to it, then the card stops (the
// controller's data timeout ends the transfer) and OUT_OF_RANGE comes with
// the next response (CMD12).
//
// Model warnings (sim_mcu_warning; bramble-sim lists them in result.json as
// `model_warnings`): the card clock is compared with what the card takes in
// its bus mode, 400 kHz in identification, 25 MHz for an SD card in default
// speed (the model has no speed switch, so that is every SD card's limit),
// 26 MHz for MMC with HS_TIMING 0 and 52 MHz with HS_TIMING 1. The card
// goes on working above it.
//
// Known simplifications (where a real card differs):
//  - SD cards take no CMD6 (SWITCH_FUNC) and no CMD11: there is no high
//    speed or UHS mode and no 1.8 V signalling. A UHS-graded card answers
//    S18A when ACMD41 asks for 1.8 V and then stays at 3.3 V, as a card does
//    when no CMD11 follows.
//  - A high-capacity SD card is made of any image of 512 KiB or more (whole
//    512 KiB units); real SDHC cards hold more than 2 GB (SDXC more than
//    32 GB).
//  - Between the blocks of a multi-block write the card takes each block at
//    once (no busy); the blocks are programmed after CMD12.
//  - Erase, lock/unlock and write protection are not modelled.
//
// The card follows the state machines of the SD and eMMC standards. Stricter
// than the device: a command the card would refuse in its state, a response
// type that does not match the command, a command before the card had its
// power-up clocks, a data command without the data path set up (or with
// the wrong block size or direction), the data path changed during a
// transfer, a register access with the bus clock off, and an internal DMA
// address the model cannot resolve are model faults. Probes the driver is
// expected to make get the device's own answer instead: CMD1 to an SD card,
// CMD8 to a version 1 card, CMD8/CMD55/ACMD41 to an MMC device in the idle
// state and CMD12 outside a transfer get no response. A removed card, or an
// empty slot, answers nothing at all.
//
// Power cuts (sim/device/sim_cut.h): every 512-byte block the card writes
// into its image is a cut point. A cut keeps the blocks written before it
// and loses the cut block and the rest of its transfer (they keep their old
// contents).
//
// Faults (sim/device/sim_fault.h): a planned bad block read or written makes
// the transfer that holds it end with a data CRC error; none of its blocks
// is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum SimSdCardKind : uint32_t {
    SimSdCardSdhc = 0,    // SD version 2, high capacity (block addressed)
    SimSdCardSdsc = 1,    // SD version 2, standard capacity (byte addressed)
    SimSdCardSdscV1 = 2,  // SD version 1 (no answer to CMD8), standard capacity
    SimSdCardMmcHigh = 3, // eMMC, sector addressed, capacity in EXT_CSD
    SimSdCardMmcLow = 4,  // MMC, byte addressed, capacity in the CSD
};

// The identification register's contents (stored in the SD or the MMC layout).
struct SimSdCardIdentity {
    uint8_t manufacturer_id = 0x1B;
    char oem_id[3] = "BR";          // SD: 2 characters
    char product_name[7] = "BRMBL"; // SD: 5 characters, MMC: 6
    uint8_t revision = 0x12;        // major nibble, minor nibble
    uint32_t serial = 0x0C0FFEE5;
    uint16_t year = 2024; // SD: 2000..2255
    uint8_t month = 2;
};

struct SimSdCardConfig {
    std::string image_path; // an existing file; its size sets the capacity
    SimSdCardKind kind = SimSdCardSdhc;
    SimSdCardIdentity identity;
    bool four_bit_bus = true;    // SD: the SCR offers a 4-bit bus
    uint8_t uhs_speed_grade = 0; // SD status field
    // Test side: register contents the card reports instead of its own
    // (empty: its own). CID and CSD take their first 15 bytes from here and
    // get their CRC7 as a card's do; the SCR takes 8 bytes, the SD status
    // 64, the EXT_CSD 512 (shorter contents leave the rest zero). The card
    // keeps behaving as the kind and image say: a register that claims
    // another capacity or bus only changes what the host reads.
    std::vector<uint8_t> cid_override;
    std::vector<uint8_t> csd_override;
    std::vector<uint8_t> scr_override;
    std::vector<uint8_t> sd_status_override;
    std::vector<uint8_t> ext_csd_override;
};

// One command the card received, for tests.
struct SimSdCardCommand {
    uint32_t index;
    uint32_t argument;
    bool app; // an application command (after CMD55)
    bool answered;
};

// Puts a card into the slot (before the firmware runs, or while it runs:
// the card then waits for its power-up). False with `error` when the image
// cannot be opened read-write or holds too few blocks for the kind.
bool sim_sdcard_insert(const SimSdCardConfig& config, std::string* error);
// The card leaves the slot; from then on nothing answers.
void sim_sdcard_remove();
bool sim_sdcard_is_inserted();
// The blocks the card reports (its CSD or EXT_CSD capacity).
uint32_t sim_sdcard_block_count();

// --- test side ---------------------------------------------------------------
// Every command since the last call, in order; clears the record.
std::vector<SimSdCardCommand> sim_sdcard_take_commands();
// Whether the card keeps that record (it does from the start). A program
// that never reads it turns it off: it grows with every block of a run.
void sim_sdcard_keep_commands(bool keep);
// The card takes data commands but never moves any data (the controller's
// data timeout ends the transfer).
void sim_sdcard_set_data_stall(bool stall);
// The card's bus width and the controller's card clock in Hz (0 while the
// clock is off), as last used.
uint32_t sim_sdcard_bus_width();
uint32_t sim_sdcard_card_clock_hz();

// Attaches the SDMMC1 register block and resets the controller (done at
// every boot of the virtual device; the card stays in the slot).
void sim_sdcard_attach();
