// bramble-sim's backup file (--backup): the backup domain's registers, the
// RTC calendar and the backup SRAM as key = value lines. The models read it
// once they are attached, so the target boots the device and loads each
// input as the front end would load the file (from the host side; the
// firmware does not run meanwhile).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sim/models/mcu/sim_rtc.h"
#include "tests/fuzz/fuzz_device.h"

namespace {
std::string g_path;
}

void fuzz_device_setup(Storage*) { g_path = fuzz_card_ext_folder() + "/../backup.txt"; }

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) {
    {
        std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string error;
    if (sim_backup_load(g_path, &error)) {
        // What was read is written back and reads again.
        const std::string again = g_path + ".saved";
        if (!sim_backup_save(again, &error) || !sim_backup_load(again, &error)) {
            std::fprintf(stderr, "a backup file written from a loaded one does not load: %s\n", error.c_str());
            std::abort();
        }
        std::remove(again.c_str());
    }
}
