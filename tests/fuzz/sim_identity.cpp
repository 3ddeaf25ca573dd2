// bramble-sim's identity file (--identity): key = value lines parsed onto an
// erased identity. Host code that needs no device: the input is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/models/mcu/sim_identity.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    // Scratch beside the program: build/fuzz/work/.
    const std::filesystem::path work = std::filesystem::absolute((*argv)[0]).parent_path().parent_path() / "work";
    std::filesystem::create_directories(work);
    g_path = (work / ("sim_identity-" + std::to_string(getpid()) + ".txt")).string();
    std::atexit([] { std::remove(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    SimIdentity identity = sim_identity_default(7);
    std::string error;
    (void)sim_identity_load(g_path, &identity, &error);
    return 0;
}
