// I2C master transactions: acquire/release around use, and transfers cut
// into chunks of at most 255 bytes (the byte counter's width), joined by
// reload.

#include "opal_hal_i2c.h"

#include "opal_hal_cortex.h"

#include "lib/opal/core/check.h"

namespace {

// Runs I2C master transfers by polling, on a bus that a handle must first acquire. The register
// and memory helpers build on the plain write and the write-then-read call, which lead through the
// extended calls into one shared transaction routine. That routine cuts the data into chunks,
// programs the control register for each and has the bytes moved one at a time. The begin and end
// choices let several calls form one bus transaction, and the handle must stay acquired across all
// of them. One timer covers all chunks of a call.
constexpr size_t kChunkMax = 255;

// The fields each chunk programs; the register's other bits are kept.
constexpr uint32_t kChunkFields =
    I2C_CR2_SADD_Msk | I2C_CR2_ADD10 | I2C_CR2_NBYTES_Msk | I2C_CR2_RELOAD | I2C_CR2_AUTOEND | I2C_CR2_STOP;
// Programmed with the first chunk only; later chunks keep the direction already in the register.
constexpr uint32_t kStartFields = I2C_CR2_START | I2C_CR2_RD_WRN | I2C_CR2_HEAD10R;

uint32_t start_signal(OpalHalI2cBegin begin, bool read, bool ten_bit) {
    switch (begin) {
    case OpalHalI2cBeginStart: return I2C_CR2_START | (read ? I2C_CR2_RD_WRN : 0u);
    case OpalHalI2cBeginRestart:
        // After a restart, a ten-bit read sends only the address head with the read bit, because
        // the device was already fully addressed in the write before it.
        return read ? (I2C_CR2_START | I2C_CR2_RD_WRN | (ten_bit ? I2C_CR2_HEAD10R : 0u)) : I2C_CR2_START;
    case OpalHalI2cBeginResume: return 0;
    }
    opal_check(false, "I2C: invalid begin");
    return 0;
}

uint32_t last_chunk_end(OpalHalI2cEnd end) {
    switch (end) {
    case OpalHalI2cEndStop: return I2C_CR2_AUTOEND;
    // Without automatic stop the hardware holds the bus after the last byte until the next start.
    case OpalHalI2cEndAwaitRestart: return 0; // software end: transfer complete
    // Reload keeps the transfer open, so a following call can continue with OpalHalI2cBeginResume
    // and no new address.
    case OpalHalI2cEndPause: return I2C_CR2_RELOAD;
    }
    opal_check(false, "I2C: invalid end");
    return 0;
}

// Moves one chunk and waits for its end condition.
bool transfer_chunk(
    I2C_TypeDef* i2c, uint8_t* rx, const uint8_t* tx, size_t length, bool stop_at_end, OpalHalCortexTimer timer) {
    size_t moved = 0;
    while (moved < length) {
        if (opal_hal_cortex_timer_is_expired(timer)) return false;
        const uint32_t isr = i2c->ISR;
        if ((isr & I2C_ISR_STOPF) && !(isr & (I2C_ISR_TC | I2C_ISR_TCR))) return false; // aborted
        if (rx != nullptr && (isr & I2C_ISR_RXNE)) {
            rx[moved++] = uint8_t(uint32_t(i2c->RXDR));
        } else if (tx != nullptr && (isr & I2C_ISR_TXIS)) {
            i2c->TXDR = tx[moved++];
        }
    }
    const uint32_t done = stop_at_end ? I2C_ISR_STOPF : (I2C_ISR_TC | I2C_ISR_TCR);
    while (true) {
        const uint32_t isr = i2c->ISR;
        if (isr & done) return true;
        if (!stop_at_end && (isr & I2C_ISR_STOPF)) return false; // stopped by a missing acknowledge
        if (opal_hal_cortex_timer_is_expired(timer)) return false;
    }
}

bool transaction(OpalHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* rx, const uint8_t* tx,
    size_t size, OpalHalI2cBegin begin, OpalHalI2cEnd end, uint32_t timeout) {
    opal_check(handle != nullptr && handle->bus->current_handle == handle, "I2C: handle does not hold the bus");
    opal_check(size == 0 || rx != nullptr || tx != nullptr);
    I2C_TypeDef* i2c = handle->bus->i2c;
    const bool read = rx != nullptr;
    const OpalHalCortexTimer timer = opal_hal_cortex_timer_get(timeout * 1000u);
    const uint32_t start = start_signal(begin, read, ten_bit);

    if (begin == OpalHalI2cBeginStart) {
        while (uint32_t(i2c->ISR) & I2C_ISR_BUSY) {
            if (opal_hal_cortex_timer_is_expired(timer)) return false;
        }
    }
    bool ok = true;
    size_t offset = 0;
    bool first = true;
    do {
        const size_t remaining = size - offset;
        const bool last = remaining <= kChunkMax;
        const size_t chunk = last ? remaining : kChunkMax;
        const uint32_t end_mode = last ? last_chunk_end(end) : I2C_CR2_RELOAD;
        uint32_t cr2 = uint32_t(i2c->CR2) & ~kChunkFields;
        if (first) cr2 = (cr2 & ~kStartFields) | start;
        cr2 |= (address & I2C_CR2_SADD_Msk) | (ten_bit ? I2C_CR2_ADD10 : 0u) | (uint32_t(chunk) << I2C_CR2_NBYTES_Pos) |
               end_mode;
        i2c->CR2 = cr2;
        first = false;
        ok = transfer_chunk(
            i2c, read ? rx + offset : nullptr, read ? nullptr : tx + offset, chunk, end_mode == I2C_CR2_AUTOEND, timer);
        // A missing acknowledge leaves its flag; the next transaction starts clean.
        i2c->ICR = I2C_ICR_STOPCF | I2C_ICR_NACKCF;
        offset += chunk;
    } while (ok && offset < size);
    return ok;
}

} // namespace

void opal_hal_i2c_acquire(OpalHalI2cBusHandle* handle) {
    opal_check(handle != nullptr);
    OpalHalI2cBus* bus = handle->bus;
    // The lock comes first, so the holder field is read and set only by the thread that owns the
    // bus. The bus is activated before the handle, and release undoes the steps in reverse.
    bus->callback(bus, OpalHalI2cBusEventLock);
    opal_check(bus->current_handle == nullptr, "I2C: bus held without its lock");
    bus->current_handle = handle;
    bus->callback(bus, OpalHalI2cBusEventActivate);
    handle->callback(handle, OpalHalI2cBusHandleEventActivate);
}

void opal_hal_i2c_release(OpalHalI2cBusHandle* handle) {
    opal_check(handle != nullptr);
    OpalHalI2cBus* bus = handle->bus;
    opal_check(bus->current_handle == handle, "I2C: release of a handle that does not hold the bus");
    handle->callback(handle, OpalHalI2cBusHandleEventDeactivate);
    bus->callback(bus, OpalHalI2cBusEventDeactivate);
    // Cleared before the unlock: a waiting thread may take the bus at once, and its acquire
    // requires an empty holder field.
    bus->current_handle = nullptr;
    bus->callback(bus, OpalHalI2cBusEventUnlock);
}

bool opal_hal_i2c_tx_ext(OpalHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data, size_t size,
    OpalHalI2cBegin begin, OpalHalI2cEnd end, uint32_t timeout) {
    static const uint8_t nothing = 0;
    return transaction(handle, address, ten_bit, nullptr, data != nullptr ? data : &nothing, size, begin, end, timeout);
}

bool opal_hal_i2c_rx_ext(OpalHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
    OpalHalI2cBegin begin, OpalHalI2cEnd end, uint32_t timeout) {
    // The shared routine recognises a read by its non-null receive buffer, so null is refused
    // here.
    opal_check(data != nullptr);
    return transaction(handle, address, ten_bit, data, nullptr, size, begin, end, timeout);
}

bool opal_hal_i2c_tx(OpalHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout) {
    opal_check(timeout != 0);
    return opal_hal_i2c_tx_ext(handle, address, false, data, size, OpalHalI2cBeginStart, OpalHalI2cEndStop, timeout);
}

// Sends a stop after the write and a new start for the read, not a repeated start. The read is
// skipped if the write fails. Each half gets the full timeout, so the call can take up to twice
// that long.
bool opal_hal_i2c_trx(OpalHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
    uint8_t* rx_data, size_t rx_size, uint32_t timeout) {
    if (!opal_hal_i2c_tx_ext(
            handle, address, false, tx_data, tx_size, OpalHalI2cBeginStart, OpalHalI2cEndStop, timeout)) {
        return false;
    }
    return opal_hal_i2c_rx_ext(
        handle, address, false, rx_data, rx_size, OpalHalI2cBeginStart, OpalHalI2cEndStop, timeout);
}

bool opal_hal_i2c_read_reg_8(
    OpalHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data, uint32_t timeout) {
    opal_check(handle != nullptr);
    return opal_hal_i2c_trx(handle, address, &reg, 1, data, 1, timeout);
}

bool opal_hal_i2c_read_mem(
    OpalHalI2cBusHandle* handle, uint8_t address, uint8_t start_reg, uint8_t* data, size_t length, uint32_t timeout) {
    opal_check(handle != nullptr);
    return opal_hal_i2c_trx(handle, address, &start_reg, 1, data, length, timeout);
}

bool opal_hal_i2c_write_reg_8(
    OpalHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t data, uint32_t timeout) {
    opal_check(handle != nullptr);
    const uint8_t bytes[2] = {reg, data};
    return opal_hal_i2c_tx(handle, address, bytes, sizeof(bytes), timeout);
}

bool opal_hal_i2c_write_reg_16(
    OpalHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t data, uint32_t timeout) {
    opal_check(handle != nullptr);
    const uint8_t bytes[3] = {reg, uint8_t(data >> 8), uint8_t(data & 0xFFu)};
    return opal_hal_i2c_tx(handle, address, bytes, sizeof(bytes), timeout);
}
