// I2C bus model. See sim_i2c.h for the method.

#include "sim/models/buses/sim_i2c.h"

#include "opal_hal/regs/i2c.h"
#include "sim/core/sim_regs.h"
#include "sim/models/buses/sim_buses.h"
#include "sim/models/mcu/sim_mcu.h"

// Runs I2C1 transfers inside the firmware's own register accesses, with no timing of its own. A
// CR2 write with START addresses a device and opens a chunk of NBYTES bytes; a TXDR write or RXDR
// read then moves one byte through the device's callbacks, and the last byte sets TC, TCR or STOPF
// as CR2 asks. The steps share g_i2c, from which ISR is worked out at each read. CR1.PE has to be
// set before a transfer starts.
OPAL_REG_BLOCK_DEFINE(I2C_TypeDef, I2C1);

namespace {

constexpr uint32_t kOffCR1 = 0x00, kOffCR2 = 0x04, kOffISR = 0x18, kOffICR = 0x1C, kOffRXDR = 0x24, kOffTXDR = 0x28;

// With null ops nobody is at the address, and a start there is answered with a NACK.
struct Device {
    const SimI2cDeviceOps* ops = nullptr;
    void* context = nullptr;
};

// rx_full is set only during a read with remaining at least 1, so counting down on an RXDR read
// cannot wrap below 0.
struct I2cModel {
    Device devices[128];
    int current = -1; // the addressed device, -1 for none
    bool read = false;
    uint32_t remaining = 0; // bytes left of the chunk
    bool busy = false;
    uint32_t flags = 0; // NACKF, STOPF, TC, TCR
    bool rx_full = false;
    uint8_t rx = 0;
    std::vector<SimI2cChunk> chunks;
};
I2cModel g_i2c;

uint32_t cr2() { return *I2C1->CR2.raw(); }

// The device gets its stop while current still names it. When no device took the address, the bus
// is still released and STOPF raised.
void end_transfer() {
    if (g_i2c.current >= 0) {
        const Device& d = g_i2c.devices[g_i2c.current];
        if (d.ops != nullptr && d.ops->stop != nullptr) d.ops->stop(d.context);
    }
    g_i2c.current = -1;
    g_i2c.busy = false;
    g_i2c.remaining = 0;
    g_i2c.rx_full = false;
    g_i2c.flags |= I2C_ISR_STOPF;
}

// A refused address arrives here with current at -1, so no stop callback runs; after a refused
// data byte the device does get its stop.
void nack() {
    g_i2c.flags |= I2C_ISR_NACKF;
    end_transfer();
}

// Reads the device one byte ahead of the firmware, so RXNE is already set when the firmware looks.
void fetch_rx() {
    const Device& d = g_i2c.devices[g_i2c.current];
    g_i2c.rx = (d.ops != nullptr && d.ops->read != nullptr) ? d.ops->read(d.context) : 0xFF;
    g_i2c.rx_full = true;
}

// The chunk's bytes have all moved: the end the control register asks for.
void chunk_end() {
    const uint32_t c = cr2();
    // RELOAD wins over AUTOEND: 300 bytes can go as 255 with RELOAD, ending in TCR, then 45 with
    // AUTOEND, ending in STOPF.
    if (c & I2C_CR2_RELOAD)
        g_i2c.flags |= I2C_ISR_TCR;
    else if (c & I2C_CR2_AUTOEND)
        end_transfer();
    else
        g_i2c.flags |= I2C_ISR_TC;
}

void begin_chunk(uint32_t value, bool start) {
    g_i2c.remaining = (value & I2C_CR2_NBYTES_Msk) >> I2C_CR2_NBYTES_Pos;
    g_i2c.flags &= ~(I2C_ISR_TC | I2C_ISR_TCR);
    // SADD holds the 7-bit address shifted up by one: 0xA0 gives 0x50.
    const uint8_t address7 = uint8_t((value & I2C_CR2_SADD_Msk) >> 1) & 0x7Fu;
    // Recorded before the device answers, so a refused address is in the list too.
    g_i2c.chunks.push_back(SimI2cChunk{address7, (value & I2C_CR2_RD_WRN) != 0, start, g_i2c.remaining,
        (value & I2C_CR2_RELOAD) != 0, (value & I2C_CR2_AUTOEND) != 0});
    if (start) {
        if (g_i2c.current >= 0 && g_i2c.current != address7) end_transfer();
        g_i2c.busy = true;
        g_i2c.flags &= ~I2C_ISR_STOPF;
        g_i2c.read = (value & I2C_CR2_RD_WRN) != 0;
        const Device& d = g_i2c.devices[address7];
        const bool ack = d.ops != nullptr && (d.ops->start == nullptr || d.ops->start(d.context, g_i2c.read));
        if (!ack) {
            g_i2c.current = -1;
            nack();
            return;
        }
        g_i2c.current = address7;
    }
    // A start with NBYTES 0 and AUTOEND just probes the address: STOPF comes at once.
    if (g_i2c.remaining == 0)
        chunk_end();
    else if (g_i2c.read)
        fetch_rx();
}

uint32_t status() {
    uint32_t isr = g_i2c.flags;
    const bool transferring = g_i2c.current >= 0 && g_i2c.remaining > 0;
    if (!g_i2c.read && transferring) isr |= I2C_ISR_TXIS;
    if (!(transferring && !g_i2c.read)) isr |= I2C_ISR_TXE;
    if (g_i2c.read && g_i2c.rx_full) isr |= I2C_ISR_RXNE;
    if (g_i2c.busy) isr |= I2C_ISR_BUSY;
    return isr;
}

uint32_t i2c_read(void*, uint32_t offset, volatile uint32_t* backing) {
    switch (offset) {
    case kOffISR: return status();
    case kOffRXDR: {
        if (!g_i2c.rx_full) return *backing;
        // Copied out, and rx_full cleared, before fetch_rx fills both again. In a chunk of 2, the
        // first read fetches the second byte and the second read ends the chunk.
        const uint8_t byte = g_i2c.rx;
        *backing = byte;
        g_i2c.rx_full = false;
        if (--g_i2c.remaining > 0)
            fetch_rx();
        else
            chunk_end();
        return byte;
    }
    case kOffICR:
    case kOffTXDR: return 0;
    default: return *backing;
    }
}

void i2c_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    switch (offset) {
    case kOffCR1:
        *backing = value;
        if (!(value & I2C_CR1_PE)) {
            // Disabling the peripheral releases the bus and clears the flags.
            if (g_i2c.busy) end_transfer();
            // Has to follow end_transfer, which raises STOPF.
            g_i2c.flags = 0;
        }
        break;
    // The value is stored before begin_chunk because chunk_end reads RELOAD and AUTOEND back from
    // CR2, within this same write when NBYTES is 0.
    case kOffCR2: {
        *backing = value & ~(I2C_CR2_START | I2C_CR2_STOP);
        const bool start = value & I2C_CR2_START;
        // After a chunk that ended in TCR, a CR2 write without START loads the next chunk for the
        // same device and direction.
        const bool continuing = (g_i2c.flags & I2C_ISR_TCR) != 0;
        if (!start && !continuing) {
            if (value & I2C_CR2_STOP) {
                if (g_i2c.busy) end_transfer();
            }
            break;
        }
        if (!(*I2C1->CR1.raw() & I2C_CR1_PE)) {
            sim_mcu_fault("I2C1", "transfer with the peripheral disabled");
            break;
        }
        if (start && g_i2c.busy && !(g_i2c.flags & (I2C_ISR_TC | I2C_ISR_TCR))) {
            sim_mcu_fault("I2C1", "start while a transfer is in progress");
            break;
        }
        begin_chunk(value, start);
        break;
    }
    case kOffICR:
        if (value & I2C_ICR_STOPCF) g_i2c.flags &= ~I2C_ISR_STOPF;
        if (value & I2C_ICR_NACKCF) g_i2c.flags &= ~I2C_ISR_NACKF;
        if (value & I2C_ICR_BERRCF) g_i2c.flags &= ~I2C_ISR_BERR;
        if (value & I2C_ICR_ARLOCF) g_i2c.flags &= ~I2C_ISR_ARLO;
        break;
    case kOffTXDR: {
        // Accepts a byte under the same conditions that make status() show TXIS.
        if (g_i2c.read || g_i2c.current < 0 || g_i2c.remaining == 0) {
            sim_mcu_fault("I2C1", "TXDR written without TXIS (0x%02x)", value & 0xFFu);
            break;
        }
        *backing = value & 0xFFu;
        const Device& d = g_i2c.devices[g_i2c.current];
        const bool ack = d.ops->write == nullptr || d.ops->write(d.context, uint8_t(value));
        if (!ack) {
            nack();
            break;
        }
        if (--g_i2c.remaining == 0) chunk_end();
        break;
    }
    case kOffISR: break; // TXE may be written; nothing else
    default: *backing = value; break;
    }
}

constexpr SimRegOps i2c_ops = {i2c_read, i2c_write};

} // namespace

void sim_i2c_reset() {
    // The devices outlive the reset; a transfer under way is dropped without a stop callback, and
    // untaken chunks are lost.
    const I2cModel keep = g_i2c;
    g_i2c = I2cModel{};
    for (int i = 0; i < 128; i++) g_i2c.devices[i] = keep.devices[i];
    for (OpalReg32* r = reinterpret_cast<OpalReg32*>(I2C1); r < reinterpret_cast<OpalReg32*>(I2C1 + 1); r++) {
        *r->raw() = 0;
    }
}

void sim_i2c_attach() {
    sim_i2c_reset();
    sim_regs_attach(I2C1, sizeof(I2C_TypeDef), &i2c_ops, nullptr);
}

// Keeps the ops pointer itself, so the table must outlive the registration. A second device at the
// same address replaces the first.
void sim_i2c_add_device(uint8_t address7, const SimI2cDeviceOps* ops, void* context) {
    g_i2c.devices[address7 & 0x7Fu] = Device{ops, context};
}

void sim_i2c_remove_device(uint8_t address7) { g_i2c.devices[address7 & 0x7Fu] = Device{}; }

std::vector<SimI2cChunk> sim_i2c_take_chunks() {
    std::vector<SimI2cChunk> out;
    out.swap(g_i2c.chunks);
    return out;
}

namespace {
// Linking this model in sets it up at every boot.
[[maybe_unused]] const bool registered = (sim_buses_register_boot_hook(), true);
} // namespace
