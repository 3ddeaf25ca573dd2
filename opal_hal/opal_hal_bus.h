// Peripheral clock gating and reset.
//
// Rule: an APB peripheral moves strictly between two states, off and held in
// reset, or on and running; enabling it twice or disabling it twice is a
// failed check. AHB peripherals carry no such check. A value whose mask is 0
// (a group entry or an absent peripheral) makes every operation do nothing.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    OpalHalBusAHB1_GRP1 = 0,
    OpalHalBusGPDMA1 = 1,
    OpalHalBusCORDIC = 2,
    OpalHalBusFMAC = 3,
    OpalHalBusMDF1 = 4,
    OpalHalBusFLASH = 5,
    OpalHalBusCRC = 6,
    OpalHalBusTSC = 7,
    OpalHalBusRAMCFG = 8,
    OpalHalBusDMA2D = 9,
    OpalHalBusGTZC1 = 10,
    OpalHalBusBKPSRAM = 11,
    OpalHalBusICACHE1 = 12,
    OpalHalBusDCACHE1 = 13,
    OpalHalBusSRAM1 = 14,
    OpalHalBusAHB2_GRP1 = 15,
    OpalHalBusGPIOA = 16,
    OpalHalBusGPIOB = 17,
    OpalHalBusGPIOC = 18,
    OpalHalBusGPIOD = 19,
    OpalHalBusGPIOE = 20,
    OpalHalBusGPIOF = 21,
    OpalHalBusGPIOG = 22,
    OpalHalBusGPIOH = 23,
    OpalHalBusGPIOI = 24,
    OpalHalBusGPIOJ = 25,
    OpalHalBusADC12 = 26,
    OpalHalBusDCMI_PSSI = 27,
    OpalHalBusOTG_HS = 28,
    OpalHalBusUSBHS = 29,
    OpalHalBusUSBPHY = 30,
    OpalHalBusRNG = 31,
    OpalHalBusPKA = 32,
    OpalHalBusOCTOSPIM = 33,
    OpalHalBusOTFDEC1 = 34,
    OpalHalBusSDMMC1 = 35,
    OpalHalBusSDMMC2 = 36,
    OpalHalBusSRAM2 = 37,
    OpalHalBusSRAM3 = 38,
    OpalHalBusAHB3_GRP1 = 39,
    OpalHalBusLPGPIO1 = 40,
    OpalHalBusPWR = 41,
    OpalHalBusADC4 = 42,
    OpalHalBusDAC1 = 43,
    OpalHalBusLPDMA1 = 44,
    OpalHalBusADF1 = 45,
    OpalHalBusGTZC2 = 46,
    OpalHalBusSRAM4 = 47,
    OpalHalBusAHB2_GRP2 = 48,
    OpalHalBusFSMC = 49,
    OpalHalBusOCTOSPI1 = 50,
    OpalHalBusOCTOSPI2 = 51,
    OpalHalBusHSPI1 = 52,
    OpalHalBusSRAM5 = 53,
    OpalHalBusAPB1_GRP1 = 54,
    OpalHalBusTIM2 = 55,
    OpalHalBusTIM3 = 56,
    OpalHalBusTIM4 = 57,
    OpalHalBusTIM5 = 58,
    OpalHalBusTIM6 = 59,
    OpalHalBusTIM7 = 60,
    OpalHalBusWWDG = 61,
    OpalHalBusSPI2 = 62,
    OpalHalBusUSART2 = 63,
    OpalHalBusUSART3 = 64,
    OpalHalBusUART4 = 65,
    OpalHalBusUART5 = 66,
    OpalHalBusI2C1 = 67,
    OpalHalBusI2C2 = 68,
    OpalHalBusCRS = 69,
    OpalHalBusUSART6 = 70,
    OpalHalBusAPB1_GRP2 = 71,
    OpalHalBusI2C4 = 72,
    OpalHalBusLPTIM2 = 73,
    OpalHalBusFDCAN1 = 74,
    OpalHalBusUCPD1 = 75,
    OpalHalBusI2C5 = 76,
    OpalHalBusI2C6 = 77,
    OpalHalBusAPB2_GRP1 = 78,
    OpalHalBusTIM1 = 79,
    OpalHalBusSPI1 = 80,
    OpalHalBusTIM8 = 81,
    OpalHalBusUSART1 = 82,
    OpalHalBusTIM15 = 83,
    OpalHalBusTIM16 = 84,
    OpalHalBusTIM17 = 85,
    OpalHalBusSAI1 = 86,
    OpalHalBusSAI2 = 87,
    OpalHalBusAPB3_GRP1 = 88,
    OpalHalBusSYSCFG = 89,
    OpalHalBusSPI3 = 90,
    OpalHalBusLPUART1 = 91,
    OpalHalBusI2C3 = 92,
    OpalHalBusLPTIM1 = 93,
    OpalHalBusLPTIM3 = 94,
    OpalHalBusLPTIM4 = 95,
    OpalHalBusOPAMP = 96,
    OpalHalBusCOMP = 97,
    OpalHalBusVREF = 98,
    OpalHalBusRTCAPB = 99,
    OpalHalBusMAX = 100,
} OpalHalBus;

// The enable (and reset) bit of each value in its register pair.
extern const uint32_t opal_hal_bus[OpalHalBusMAX];

// Every APB peripheral held in reset with its clock stopped; AHB untouched.
void opal_hal_bus_init_early(void);
// Every APB clock enabled and every APB reset released (hand-over state).
void opal_hal_bus_deinit_early(void);

// All three run in a critical section; a value above 99 is a failed check.
// APB: enable requires the peripheral off and in reset; disable and reset
// require it on and out of reset (failed checks otherwise).
void opal_hal_bus_enable(OpalHalBus bus);
void opal_hal_bus_disable(OpalHalBus bus);
void opal_hal_bus_reset(OpalHalBus bus);
