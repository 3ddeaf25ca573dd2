// I2C1: the bus and handle events of the charger's bus.

#include "opal_hal_i2c_config.h"

#include "opal_hal_bus.h"
#include "opal_hal_gpio.h"
#include "opal_hal_resources.h"
#include "opal_hal/regs/rcc.h"

#include "lib/opal/core/base.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/mutex.h"

namespace {

constexpr const char* kTag = "OpalHalI2c";
constexpr uint32_t kTiming = 0x10F02A89u;
// RCC_CCIPR1.I2C1SEL: 2 bits at 10, 00 = PCLK1.
constexpr uint32_t kI2c1SelPos = 10;

OpalMutex* i2c_bus_1_mutex;

void bus_1_event(OpalHalI2cBus* bus, OpalHalI2cBusEvent event) {
    switch (event) {
    case OpalHalI2cBusEventInit:
        i2c_bus_1_mutex = opal_mutex_alloc(OpalMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case OpalHalI2cBusEventDeinit:
        opal_mutex_free(i2c_bus_1_mutex);
        i2c_bus_1_mutex = nullptr;
        break;
    case OpalHalI2cBusEventLock:
        opal_check(opal_mutex_acquire(i2c_bus_1_mutex, OpalWaitForever) == OpalStatusOk);
        break;
    case OpalHalI2cBusEventUnlock: opal_check(opal_mutex_release(i2c_bus_1_mutex) == OpalStatusOk); break;
    case OpalHalI2cBusEventActivate: {
        // CCIPR1 also holds the clock selectors of other peripherals, so its read-modify-write
        // must not be interleaved with another one. Clearing the mask 3 << 10 (0xC00) selects
        // PCLK1 and leaves the other selectors as they were.
        OPAL_CRITICAL_ENTER();
        opal_hal_bus_enable(OpalHalBusI2C1);
        RCC->CCIPR1 = uint32_t(RCC->CCIPR1) & ~(3u << kI2c1SelPos);
        OPAL_CRITICAL_EXIT();
        break;
    }
    case OpalHalI2cBusEventDeactivate: opal_hal_bus_disable(OpalHalBusI2C1); break;
    }
}

void handle_1_event(OpalHalI2cBusHandle* handle, OpalHalI2cBusHandleEvent event) {
    I2C_TypeDef* i2c = handle->bus->i2c;
    switch (event) {
    case OpalHalI2cBusHandleEventActivate:
        opal_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
        opal_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
        // Master, analog filter on, digital filter off, own address 0 (7-bit),
        // acknowledge on; automatic end, no second address, no general call,
        // clock stretching kept.
        i2c->CR1 = uint32_t(i2c->CR1) & ~I2C_CR1_PE;
        // The timing register and the filter bits may only change while PE is 0, so both writes
        // sit between the PE clear above and the PE set below.
        i2c->TIMINGR = kTiming;
        i2c->CR1 = uint32_t(i2c->CR1) & ~(I2C_CR1_ANFOFF | I2C_CR1_DNF_Msk);
        // The own-address bits can be written only while OA1EN is 0, hence two writes.
        i2c->OAR1 = uint32_t(i2c->OAR1) & ~I2C_OAR1_OA1EN;
        i2c->OAR1 = 0;
        i2c->CR1 = uint32_t(i2c->CR1) | I2C_CR1_PE;
        i2c->CR2 = (uint32_t(i2c->CR2) & ~I2C_CR2_NACK) | I2C_CR2_AUTOEND;
        i2c->OAR2 = uint32_t(i2c->OAR2) & ~I2C_OAR2_OA2EN;
        i2c->CR1 = uint32_t(i2c->CR1) & ~(I2C_CR1_GCEN | I2C_CR1_NOSTRETCH);
        break;
    case OpalHalI2cBusHandleEventDeactivate:
        // Clearing PE makes the controller let go of both lines and resets its internal state
        // before the pins change mode.
        i2c->CR1 = uint32_t(i2c->CR1) & ~I2C_CR1_PE;
        opal_hal_gpio_write(&gpio_i2c_sda, true);
        opal_hal_gpio_write(&gpio_i2c_scl, true);
        opal_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        opal_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
        break;
    }
}

} // namespace

OpalHalI2cBus opal_hal_i2c_bus_1 = {I2C1, nullptr, bus_1_event};
OpalHalI2cBusHandle opal_hal_i2c_handle_1 = {&opal_hal_i2c_bus_1, handle_1_event};

void opal_hal_i2c_init_early(void) { opal_hal_i2c_bus_1.callback(&opal_hal_i2c_bus_1, OpalHalI2cBusEventInit); }

void opal_hal_i2c_deinit_early(void) { opal_hal_i2c_bus_1.callback(&opal_hal_i2c_bus_1, OpalHalI2cBusEventDeinit); }

void opal_hal_i2c_init(void) { OPAL_LOG_I(kTag, "Init OK"); }
