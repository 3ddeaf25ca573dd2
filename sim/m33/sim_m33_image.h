// The image the earlier boot stage loads: an ELF file for the Cortex-M33,
// copied into SRAM at 0x20000000, its vector table at the start.
//
// Checks before anything runs, each failure a one-line reason: the file
// must be a little-endian 32-bit ELF for ARM, with at least one loadable
// segment, every loadable byte inside SRAM (0x20000000 to 0x20270000, file
// and zero-filled parts alike), a vector table at 0x20000000 and a reset
// handler that is not null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kSimM33SramBase = 0x20000000u;
constexpr uint32_t kSimM33SramEnd = 0x20270000u;

struct SimM33Image {
    std::vector<uint8_t> sram;  // the whole SRAM as loaded (zeros where no segment lies)
    uint32_t initial_sp = 0;    // the vector table's first word
    uint32_t reset_handler = 0; // its second word (Thumb bit set)
    uint32_t image_end = 0;     // one past the highest loaded byte
    // Where the crash report stops the processor (the symbol
    // opal_crash_platform_halt), 0 when the image has no symbol table.
    uint32_t crash_halt = 0;
    // The rest of what a debugger finds in the symbol table (0 when absent):
    // the function that takes the update executor's every progress report
    // (status text, stage, overall percentage in r0..r2), the heap's free
    // and minimum-ever free byte counts (variables) and its size.
    uint32_t progress_report = 0;
    uint32_t heap_free = 0;
    uint32_t heap_min_free = 0;
    uint32_t heap_size = 0;
};

// Reads `path`. False with the reason in *error ("not an ELF file", ...).
bool sim_m33_image_load(const std::string& path, SimM33Image* image, std::string* error);
// The same check of bytes already in memory (tests).
bool sim_m33_image_parse(const std::vector<uint8_t>& file, SimM33Image* image, std::string* error);
