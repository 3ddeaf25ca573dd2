// USB OTG_HS PHY preparation.

#include "opal_hal_usb.h"

#include "opal_hal_bus.h"
#include "opal_hal_resources.h"
#include "opal_hal/regs/pwr.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/syscfg.h"
#include "opal_hal/regs/usb_otg.h"

void opal_hal_usb_init(void) {
    RCC->CCIPR2 &= ~RCC_CCIPR2_OTGHSSEL_Msk; // PHY reference from HSE
    SYSCFG->OTGHSPHYCR = (uint32_t(SYSCFG->OTGHSPHYCR) & ~SYSCFG_OTGHSPHYCR_CLKSEL_Msk) |
                         (SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ << SYSCFG_OTGHSPHYCR_CLKSEL_Pos);

    opal_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10USB);
    opal_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10USB);

    opal_hal_bus_enable(OpalHalBusOTG_HS);
    opal_hal_bus_enable(OpalHalBusUSBPHY);

    PWR->SVMCR |= PWR_SVMCR_USV;
    PWR->VOSR |= PWR_VOSR_USBPWREN | PWR_VOSR_USBBOOSTEN;
    SYSCFG->OTGHSPHYCR |= SYSCFG_OTGHSPHYCR_EN;

    USB_OTG_HS->GCCFG &= ~USB_OTG_GCCFG_VBDEN;
    USB_OTG_HS->GOTGCTL |= USB_OTG_GOTGCTL_VBVALOEN | USB_OTG_GOTGCTL_VBVALOVAL;
}
