// GPIO ports A to J.
#pragma once

#include "opal_hal/regs/reg.h"

struct GPIO_TypeDef {
    OpalReg32 MODER;         // 0x00 mode, 2 bits a pin: 0 input, 1 output, 2 alternate, 3 analog
    OpalReg32 OTYPER;        // 0x04 output type, 1 = open drain
    OpalReg32 OSPEEDR;       // 0x08 output speed, 2 bits a pin
    OpalReg32 PUPDR;         // 0x0C pull, 2 bits a pin: 0 none, 1 up, 2 down
    OpalReg32 IDR;           // 0x10 input data
    OpalReg32 ODR;           // 0x14 output data
    OpalReg32 BSRR;          // 0x18 bit set (low half) / reset (high half), write only
    OpalReg32 LCKR;          // 0x1C lock
    OpalReg32 AFR[2];        // 0x20 alternate function, 4 bits a pin: pins 0-7, 8-15
    OpalReg32 BRR;           // 0x28 bit reset, write only
    OpalReg32 HSLVR;         // 0x2C high-speed low-voltage
    OpalReg32 SECCFGR;       // 0x30 secure configuration
    OpalReg32 RESERVED[243]; // up to the next port at +0x400
};
static_assert(sizeof(GPIO_TypeDef) == 0x400, "GPIO ports are 0x400 apart");

#define GPIOA_BASE 0x42020000u
#define GPIO_PORT_STRIDE 0x400u
#define GPIO_PORT_COUNT 10u

OPAL_REG_BLOCK(GPIO_TypeDef, GPIOA, GPIOA_BASE);
OPAL_REG_BLOCK(GPIO_TypeDef, GPIOB, GPIOA_BASE + 0x400u);
OPAL_REG_BLOCK(GPIO_TypeDef, GPIOC, GPIOA_BASE + 0x800u);
OPAL_REG_BLOCK(GPIO_TypeDef, GPIOD, GPIOA_BASE + 0xC00u);
OPAL_REG_BLOCK(GPIO_TypeDef, GPIOE, GPIOA_BASE + 0x1000u);
OPAL_REG_BLOCK(GPIO_TypeDef, GPIOF, GPIOA_BASE + 0x1400u);
OPAL_REG_BLOCK(GPIO_TypeDef, GPIOG, GPIOA_BASE + 0x1800u);
OPAL_REG_BLOCK(GPIO_TypeDef, GPIOH, GPIOA_BASE + 0x1C00u);
OPAL_REG_BLOCK(GPIO_TypeDef, GPIOI, GPIOA_BASE + 0x2000u);
OPAL_REG_BLOCK(GPIO_TypeDef, GPIOJ, GPIOA_BASE + 0x2400u);

#define GPIOA OPAL_REG_PTR(GPIO_TypeDef, GPIOA, GPIOA_BASE)
#define GPIOB OPAL_REG_PTR(GPIO_TypeDef, GPIOB, GPIOA_BASE + 0x400u)
#define GPIOC OPAL_REG_PTR(GPIO_TypeDef, GPIOC, GPIOA_BASE + 0x800u)
#define GPIOD OPAL_REG_PTR(GPIO_TypeDef, GPIOD, GPIOA_BASE + 0xC00u)
#define GPIOE OPAL_REG_PTR(GPIO_TypeDef, GPIOE, GPIOA_BASE + 0x1000u)
#define GPIOF OPAL_REG_PTR(GPIO_TypeDef, GPIOF, GPIOA_BASE + 0x1400u)
#define GPIOG OPAL_REG_PTR(GPIO_TypeDef, GPIOG, GPIOA_BASE + 0x1800u)
#define GPIOH OPAL_REG_PTR(GPIO_TypeDef, GPIOH, GPIOA_BASE + 0x1C00u)
#define GPIOI OPAL_REG_PTR(GPIO_TypeDef, GPIOI, GPIOA_BASE + 0x2000u)
#define GPIOJ OPAL_REG_PTR(GPIO_TypeDef, GPIOJ, GPIOA_BASE + 0x2400u)
