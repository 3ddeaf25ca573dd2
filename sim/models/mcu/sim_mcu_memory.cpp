// Fixed-address host mappings. Method: mmap with MAP_FIXED_NOREPLACE at the
// device address (the low part of a 64-bit process's address space is free);
// an area mapped before by us is unmapped first.

#include "sim/models/mcu/sim_mcu_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

constexpr size_t kHugePageBytes = size_t(2) << 20;

std::map<uintptr_t, size_t>& mapped_areas() {
    static std::map<uintptr_t, size_t> areas;
    return areas;
}

[[noreturn]] void memory_fail(uintptr_t address, const char* what) {
    std::fprintf(stderr, "sim mcu: cannot map 0x%08lx: %s: %s\n", static_cast<unsigned long>(address), what,
        std::strerror(errno));
    std::abort();
}

} // namespace

uint8_t* sim_mcu_memory_map(uintptr_t address, size_t size, uint8_t fill, const std::string& path) {
    auto& areas = mapped_areas();
    if (auto it = areas.find(address); it != areas.end()) {
        munmap(reinterpret_cast<void*>(address), it->second);
        areas.erase(it);
    }
    void* want = reinterpret_cast<void*>(address);
    void* got = MAP_FAILED;
    if (path.empty()) {
        got = mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == MAP_FAILED) memory_fail(address, "anonymous mapping");
        // Large areas (the 4 MB flash array) are filled in 2 MB pages where
        // the host allows it: a thousand page faults fewer at every boot.
        if (size >= kHugePageBytes) (void)madvise(got, size, MADV_HUGEPAGE);
        std::memset(got, fill, size);
    } else {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0) memory_fail(address, path.c_str());
        struct stat st {};
        if (fstat(fd, &st) != 0) memory_fail(address, path.c_str());
        const size_t old_size = static_cast<size_t>(st.st_size);
        if (old_size < size && ftruncate(fd, static_cast<off_t>(size)) != 0) memory_fail(address, path.c_str());
        got = mmap(want, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        close(fd);
        if (got == MAP_FAILED) memory_fail(address, path.c_str());
        if (old_size < size) std::memset(static_cast<uint8_t*>(got) + old_size, fill, size - old_size);
    }
    if (got != want) {
        errno = EEXIST;
        memory_fail(address, "placed elsewhere");
    }
    areas[address] = size;
    return static_cast<uint8_t*>(got);
}
