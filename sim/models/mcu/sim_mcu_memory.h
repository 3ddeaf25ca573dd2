// Host memory mapped at the device's fixed addresses (flash, the OTP/UID
// page, backup SRAM), so firmware reads them exactly as on the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Maps `size` bytes at `address`, filled with `fill`. With a `path`, the
// mapping is the file itself (shared), created and filled when missing or
// shorter. Remapping the same area replaces the previous mapping.
// Any failure is fatal: the virtual device cannot run without these areas.
uint8_t* sim_mcu_memory_map(uintptr_t address, size_t size, uint8_t fill, const std::string& path);
