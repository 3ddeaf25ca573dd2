// GPIO: pin configuration, output and input, and the sixteen external
// interrupt lines with their callbacks.
//
// Rule: a line number (the pin number) is shared by all ports; only one pin
// of one port may own a line's callback at a time. Callbacks run in
// interrupt context and must only signal.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "opal_hal/regs/gpio.h"

// One pin: its port (A to J) and a mask with exactly one bit set.
typedef struct {
    GPIO_TypeDef* port;
    uint16_t pin;
} GpioPin;

typedef enum : uint8_t {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum : uint8_t {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum : uint8_t {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

// Alternate-function numbers, named by the peripherals this device uses them for.
typedef enum : uint8_t {
    GpioAltFn0MCO = 0,
    GpioAltFn0RTC = 0,
    GpioAltFn1TIM2 = 1,
    GpioAltFn1TIM5 = 1,
    GpioAltFn1LPTIM1 = 1,
    GpioAltFn2TIM3 = 2,
    GpioAltFn2TIM4 = 2,
    GpioAltFn2TIM5 = 2,
    GpioAltFn3TIM8 = 3,
    GpioAltFn3OCTOSPI1 = 3,
    GpioAltFn4I2C1 = 4,
    GpioAltFn4I2C2 = 4,
    GpioAltFn4I2C3 = 4,
    GpioAltFn5SPI1 = 5,
    GpioAltFn5SPI2 = 5,
    GpioAltFn6SPI3 = 6,
    GpioAltFn6MDF1 = 6,
    GpioAltFn7USART1 = 7,
    GpioAltFn7USART2 = 7,
    GpioAltFn7USART3 = 7,
    GpioAltFn7USART6 = 7,
    GpioAltFn8UART4 = 8,
    GpioAltFn8UART5 = 8,
    GpioAltFn8LPUART1 = 8,
    GpioAltFn8SDMMC1 = 8,
    GpioAltFn9FDCAN1 = 9,
    GpioAltFn10OCTOSPI1 = 10,
    GpioAltFn10USB = 10,
    GpioAltFn11UCPD1 = 11,
    GpioAltFn12SDMMC1 = 12,
    GpioAltFn13SAI1 = 13,
    GpioAltFn14TIM15 = 14,
    GpioAltFn14LPTIM2 = 14,
    GpioAltFn15EVENTOUT = 15,
    GpioAltFnUnused = 16, // for modes without an alternate function
} GpioAltFn;

typedef void (*GpioExtiCallback)(void* context);

// One slot per external interrupt line.
typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

#define GPIO_EXTI_LINE_COUNT 16u

// Full configuration, in one critical section.
// Stops the system with "Invalid argument" for a port outside A to J or a
// mask without exactly one bit, "Incorrect GpioPull" for an unknown pull,
// "Incorrect GpioMode" for an unknown mode. A speed above 3 leaves the
// speed unchanged.
void opal_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
// Without an alternate function: an alternate-function mode is a failed check.
void opal_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);
// No pull, low speed.
void opal_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode);

// Drives the output through the bit set/reset register.
static inline void opal_hal_gpio_write(const GpioPin* pin, bool level) {
    pin->port->BSRR = level ? uint32_t(pin->pin) : uint32_t(pin->pin) << 16;
}
// The input data bit.
static inline bool opal_hal_gpio_read(const GpioPin* pin) { return (pin->port->IDR & pin->pin) != 0; }

// Registers the line's callback and unmasks the line. A null pin or
// callback, or a line that already has a callback, is a failed check.
void opal_hal_gpio_add_int_callback(const GpioPin* pin, GpioExtiCallback callback, void* context);
// Unmask / mask the line, leaving the callback registered.
void opal_hal_gpio_enable_int_callback(const GpioPin* pin);
void opal_hal_gpio_disable_int_callback(const GpioPin* pin);
