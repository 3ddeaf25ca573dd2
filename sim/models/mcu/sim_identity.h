// The device identity of the virtual device: the OTP area (four 128-byte
// blocks), the 96-bit unique id and the flash-size register, mapped
// read-only at their device addresses.
//
// Identity file (text, one "key = value" a line, '#' starts a comment):
//   flash_size_kb   = 4096                     flash-size register (decimal)
//   uid             = 0123456789abcdef01234567 unique id, 12 bytes as they lie
//                                              in memory, first byte first
//   otp1.model      = BRMB0001                 8 characters (shorter: padded with NUL)
//   otp1.mac        = 02:42:52:00:00:01
//   otp1.timestamp  = 1767225600               and otp1.version, .target,
//                                              .body, .connect (decimal)
//   otp2.timestamp_qc, otp2.color, otp2.region (decimal)
//   otpN.raw        = 13370100...              the whole block N as hex bytes
//                                              (up to 128; the rest stays 0xFF)
//   option.pa15_pupen = 1                      the PA15 pull-up option bit at reset
// A block that no line names stays erased (all 0xFF). Naming any field of
// block 1 or 2 writes that block's header (magic 0x3713, its index,
// version 1); otpN.raw writes exactly the given bytes.
// Without a file the default identity holds: a valid block 1 (model
// "BRAMBLE1", MAC 02:42:52:00:00:01, the build's hardware target), a valid
// block 2 (colour white), blocks 3 and 4 erased, a fixed unique id, 4096 KB.
#pragma once

#include <cstdint>
#include <string>

struct SimIdentity {
    uint8_t otp[512];
    uint8_t uid[12];
    uint16_t flash_size_kb;
    bool pa15_pupen;
};

// The default identity with `hw_target` in block 1.
SimIdentity sim_identity_default(int hw_target);
// Parses an identity file on top of an erased identity. False (with a
// message in `error`) for an unreadable file or a malformed line.
bool sim_identity_load(const std::string& path, SimIdentity* identity, std::string* error);
// Maps the identity at its device addresses.
void sim_identity_attach(const SimIdentity& identity);
