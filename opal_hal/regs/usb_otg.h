// USB OTG_HS core: only the global registers the PHY preparation touches.
#pragma once

#include "opal_hal/regs/reg.h"

struct USB_OTG_GlobalTypeDef {
    OpalReg32 GOTGCTL;      // 0x00 OTG control and status
    OpalReg32 GOTGINT;      // 0x04
    OpalReg32 GAHBCFG;      // 0x08
    OpalReg32 GUSBCFG;      // 0x0C
    OpalReg32 GRSTCTL;      // 0x10
    OpalReg32 GINTSTS;      // 0x14
    OpalReg32 GINTMSK;      // 0x18
    OpalReg32 GRXSTSR;      // 0x1C
    OpalReg32 GRXSTSP;      // 0x20
    OpalReg32 GRXFSIZ;      // 0x24
    OpalReg32 DIEPTXF0;     // 0x28
    OpalReg32 HNPTXSTS;     // 0x2C
    OpalReg32 RESERVED0[2]; // 0x30
    OpalReg32 GCCFG;        // 0x38 general core configuration
};

#define USB_OTG_HS_BASE 0x42040000u
OPAL_REG_BLOCK(USB_OTG_GlobalTypeDef, USB_OTG_HS, USB_OTG_HS_BASE);
#define USB_OTG_HS OPAL_REG_PTR(USB_OTG_GlobalTypeDef, USB_OTG_HS, USB_OTG_HS_BASE)

#define USB_OTG_GOTGCTL_VBVALOEN (1u << 2)
#define USB_OTG_GOTGCTL_VBVALOVAL (1u << 3)
#define USB_OTG_GCCFG_VBDEN (1u << 21)
