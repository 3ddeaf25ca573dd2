// Model of the embedded flash: the FLASH register block and the main array.
//
// Method: an operation takes effect on the array when it starts and keeps
// BSY set for its duration in virtual time (the array cannot be read while
// busy on the device, so nobody sees the difference). Programming collects
// words in the write buffer: four words make a quad-word, thirty-two a burst
// (BWR); WDW is set while the buffer is partly filled. Stricter than the
// device: every misuse it flags with an error bit is also printed, and
// misuse the device would ignore is reported as a fault.
//
// Power cuts (sim/device/sim_cut.h): the flash counts a page erase (STRT
// with PER) and a page program (the first quad-word or burst that goes to a
// page after an erase or after programming another page) as one event each.
// A cut during an erase leaves the page half erased: its first 4 KB read
// 0xFF, its second 4 KB keep their old contents. A cut during a program
// falls in the page's first write: the first half of a burst (four
// quad-words) is written, a single quad-word is lost; the rest of the page
// stays erased.
//
// Faults (sim/device/sim_fault.h): a planned erase error leaves the page as
// it was and sets OPERR; a planned program error writes nothing of the
// page's first quad-word or burst and sets PROGERR.
#pragma once

#include <cstdint>
#include <string>

struct SimFlashTiming {
    uint64_t erase_page_ns = 1500000;      // one 8 KB page
    uint64_t program_quad_word_ns = 80000; // one 16-byte quad-word; a burst costs 8
    uint64_t option_program_ns = 10000000;
    uint64_t busy_poll_ns = 5000; // what one status read costs while busy or stuck
};

// When an injected stuck flag starts to read set.
enum class SimFlashStuckFrom {
    Now,         // at once
    NextErase,   // from the start of the next page erase
    NextProgram, // from the next completed quad-word or burst
};

struct SimFlashCounters {
    uint32_t page_erases;
    uint32_t bursts;
    uint32_t quad_words;
    uint32_t refused_writes; // quad-words or bursts over unerased double words
    uint32_t option_programs;
};

// Called by sim_mcu_init: maps the array (size from the flash-size register,
// 4 MB when it reads 0 or 0xFFFF) over `image_path` or memory.
void sim_flash_attach(uint32_t size_kb, const std::string& image_path, uint32_t optr_reset);
void sim_flash_system_reset();

// Test-facing side.
void sim_flash_set_timing(const SimFlashTiming& timing);
// Makes the NSSR bits in `bits` (BSY, WDW) read set from `from` on.
void sim_flash_inject_stuck(uint32_t bits, SimFlashStuckFrom from);
SimFlashCounters sim_flash_counters();
// The array, as the firmware reads it.
const uint8_t* sim_flash_data();
uint32_t sim_flash_size();
// The option register value that was last programmed (OPTSTRT).
uint32_t sim_flash_programmed_optr();
// Set when the firmware launched an option-byte reload.
bool sim_flash_option_reload_requested();
