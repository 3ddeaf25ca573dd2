// Device identity: file parser and the read-only mapping.

#include "sim/models/mcu/sim_identity.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "opal_hal/regs/flash.h"
#include "sim/models/mcu/sim_mcu_memory.h"
#include "sim/models/mcu/sim_mcu_text.h"

namespace {

// Builds a device identity and places it at the device's information-area addresses. The built-in
// defaults and the lines of an identity file both go through apply_line, which turns a key and its
// text into bytes of an OTP block, the unique id or a plain field, so the same range checks hold
// for both. sim_identity_attach copies the finished identity into the mapped area and then makes
// it read-only, so later changes to the struct do not show there.
constexpr size_t otp_block_size = 128;
constexpr size_t uid_offset = UID_BASE - FLASH_INFO_AREA_BASE;
constexpr size_t flash_size_offset = FLASHSIZE_BASE - FLASH_INFO_AREA_BASE;

// Field offsets inside blocks 1 and 2.
struct Field {
    const char* key;
    // Counts from 1, as block() expects.
    int block;
    size_t offset;
    // Also picks the accepted range: 4 allows a full 32-bit value, while other sizes stop at 0xFF.
    size_t size;
};
constexpr Field identity_fields[] = {
    {"otp1.timestamp", 1, 4, 4},
    {"otp1.version", 1, 22, 1},
    {"otp1.target", 1, 23, 1},
    {"otp1.body", 1, 24, 1},
    {"otp1.connect", 1, 25, 1},
    {"otp2.timestamp_qc", 2, 4, 4},
    {"otp2.color", 2, 8, 1},
    {"otp2.region", 2, 9, 1},
};

// Numbers start at 1, so block 2 begins at byte 128; callers must keep to 1 to 4.
uint8_t* block(SimIdentity* identity, int number) { return identity->otp + (number - 1) * otp_block_size; }

// Touches bytes 0 to 3 only, so repeating it for each field leaves the fields already written in
// place.
void write_header(SimIdentity* identity, int number) {
    uint8_t* b = block(identity, number);
    b[0] = 0x13;
    b[1] = 0x37;
    b[2] = uint8_t(number);
    b[3] = 1;
}

// Least significant byte first: 4096 in two bytes becomes 00 10.
void put_le(uint8_t* at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; i++) at[i] = uint8_t(value >> (8 * i));
}

// False means an unknown key or a value that does not fit.
bool apply_line(SimIdentity* identity, const std::string& key, const std::string& value) {
    uint64_t number = 0;
    size_t count = 0;
    if (key == "flash_size_kb") {
        if (!sim_mcu_parse_number(value, 0xFFFF, &number)) return false;
        identity->flash_size_kb = uint16_t(number);
        return true;
    }
    // The count must be checked as well, since the buffer size only sets an upper limit.
    if (key == "uid") return sim_mcu_parse_hex(value, identity->uid, sizeof(identity->uid), &count) && count == 12;
    if (key == "option.pa15_pupen") {
        if (!sim_mcu_parse_number(value, 1, &number)) return false;
        identity->pa15_pupen = number != 0;
        return true;
    }
    if (key == "otp1.model") {
        if (value.size() > 8) return false;
        write_header(identity, 1);
        // Zeroing first pads a short name and removes the tail of a longer one from an earlier
        // line.
        std::memset(block(identity, 1) + 14, 0, 8);
        std::memcpy(block(identity, 1) + 14, value.data(), value.size());
        return true;
    }
    if (key == "otp1.mac") {
        // Parsed into a local, so a bad address leaves the block without a header or partial
        // bytes.
        uint8_t mac[6];
        if (!sim_mcu_parse_hex(value, mac, sizeof(mac), &count) || count != 6) return false;
        write_header(identity, 1);
        std::memcpy(block(identity, 1) + 8, mac, 6);
        return true;
    }
    // The length test comes first, which makes key[3] the block digit.
    if (key.size() == 8 && key.compare(0, 3, "otp") == 0 && key.compare(4, 4, ".raw") == 0) {
        const int n = key[3] - '0';
        if (n < 1 || n > 4) return false;
        uint8_t* b = block(identity, n);
        // Wipes what earlier lines put in this block, so field lines meant to adjust a raw block
        // have to follow it.
        std::memset(b, 0xFF, otp_block_size);
        return sim_mcu_parse_hex(value, b, otp_block_size, &count);
    }
    for (const Field& field : identity_fields) {
        if (key != field.key) continue;
        if (!sim_mcu_parse_number(value, field.size == 4 ? 0xFFFFFFFFull : 0xFF, &number)) return false;
        write_header(identity, field.block);
        put_le(block(identity, field.block) + field.offset, number, field.size);
        return true;
    }
    return false;
}

} // namespace

SimIdentity sim_identity_default(int hw_target) {
    SimIdentity identity{};
    std::memset(identity.otp, 0xFF, sizeof(identity.otp));
    static constexpr uint8_t default_uid[12] = {0x21, 0x00, 0x3B, 0x00, 0x13, 0x51, 0x33, 0x32, 0x38, 0x37, 0x30, 0x34};
    std::memcpy(identity.uid, default_uid, sizeof(default_uid));
    identity.flash_size_kb = 4096;
    identity.pa15_pupen = false;
    apply_line(&identity, "otp1.model", "BRAMBLE1");
    apply_line(&identity, "otp1.mac", "02:42:52:00:00:01");
    apply_line(&identity, "otp1.timestamp", "1767225600");
    apply_line(&identity, "otp1.version", "1");
    // `hw_target` must lie in 0 to 255, the range accepted for a one-byte field.
    apply_line(&identity, "otp1.target", std::to_string(hw_target));
    apply_line(&identity, "otp1.body", "0");
    apply_line(&identity, "otp1.connect", "0");
    apply_line(&identity, "otp2.timestamp_qc", "1767225600");
    apply_line(&identity, "otp2.color", "1");
    apply_line(&identity, "otp2.region", "0");
    return identity;
}

bool sim_identity_load(const std::string& path, SimIdentity* identity, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read identity file " + path;
        return false;
    }
    *identity = SimIdentity{};
    std::memset(identity->otp, 0xFF, sizeof(identity->otp));
    std::memset(identity->uid, 0, sizeof(identity->uid));
    identity->flash_size_kb = 4096;
    return sim_mcu_read_settings(
        in, path, "identity",
        [identity](const std::string& key, const std::string& value) { return apply_line(identity, key, value); },
        error);
}

void sim_identity_attach(const SimIdentity& identity) {
    uint8_t* area = sim_mcu_memory_map(FLASH_INFO_AREA_BASE, FLASH_INFO_AREA_SIZE, 0xFF, "");
    std::memcpy(area, identity.otp, sizeof(identity.otp));
    std::memcpy(area + uid_offset, identity.uid, sizeof(identity.uid));
    // Has to come before the protection below, like the other copies, or the store itself would
    // fault.
    put_le(area + flash_size_offset, identity.flash_size_kb, 2);
    // The firmware only ever reads this area; a write faults at once.
    mprotect(area, FLASH_INFO_AREA_SIZE, PROT_READ);
}
