// The command line of bramble-sim: every input of a virtual device run, with
// the default that makes `bramble-sim --card DIR --out DIR` a complete run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device/sim_cut.h"
#include "sim/device/sim_fault.h"

// The image ./bramble device links, which --core cortex-m33 runs by default.
const char* sim_program_default_elf();

struct SimProgramOptions {
    std::string card_dir; // empty: a blank card in <out>/card
    std::string out_dir = "out/sim";
    std::string flash_path;    // empty: an erased flash, written to out/flash.bin
    std::string identity_path; // empty: the default identity
    std::string backup_path;   // empty: a blank backup domain, not kept
    std::string siwx917_state; // empty: the SiWx917 starts without stored images, not kept
    bool cut = false;          // --cut-at given
    SimCutPoint cut_point;
    bool count_cuts = false;
    SimFaultPlan faults;                      // --card-read-error, --flash-error, --usart2-noise, ...
    uint64_t card_removed_at_us = UINT64_MAX; // --card-removed-at; UINT64_MAX: never
    int boot_mode = 0;
    bool debug = false;
    int hw_target = -1; // -1: the build's hardware target
    std::string siwx917 = "normal";
    std::string usb_source = "none";
    std::string battery = "normal";
    uint64_t time_limit_s = 600; // virtual seconds
    bool log_pty = false;
    bool quiet = false;
    bool report = true;        // report.html after the run
    int brightness = -2;       // both displays' setting written before boot: 0..100, -1 automatic, -2 left alone
    std::string core = "host"; // "host" (the host-compiled image) or "cortex-m33" (the linked ELF, emulated)
    std::string elf_path = sim_program_default_elf(); // --elf: the image the device build made
    bool help = false;
    bool version = false;
    std::string siwx917_port; // empty: the SiWx917 model; "pty" or a serial device path
};

// Parses argv[1..]. False with a one-line reason in *error (bad usage, or an
// input file or folder that cannot be read, named in the reason).
bool sim_program_options_parse(int argc, const char* const* argv, SimProgramOptions* options, std::string* error);

const char* sim_program_usage();
