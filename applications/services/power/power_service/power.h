// The power service: battery charger, battery state and USB-C power.
//
// Rule: the service thread alone touches the charger and the USB-C port;
// other threads ask through the calls below, which block until the service
// has answered. Events go out on the service's hub (`power_get_pubsub`).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "power_battery.h"

typedef struct Power Power;
typedef struct OpalPubSub OpalPubSub;

typedef enum : uint8_t {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

typedef struct {
    PowerEventType type;
} PowerEvent;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;               // percent
    int32_t current_battery;      // mA, positive while charging
    uint32_t current_usb;         // mA
    float voltage_battery;        // mV, filtered
    float voltage_usb;            // mV
    float temperature_charger;    // degrees C
    float temperature_battery;    // the charger's TS input, percent
    uint32_t charge_ilim_usb;     // mA
    uint32_t charge_ilim_battery; // mA
    struct {
        uint8_t status[5]; // charger status registers as read
        uint8_t fault[2];  // charger fault registers as read
    } debug;
} PowerInfo;
static_assert(sizeof(PowerInfo) == 44);

typedef struct {
    uint32_t voltage_min;
    uint32_t voltage_max;
    uint32_t current_max;
    uint8_t pdo_id;
    bool is_fixed;
} PowerPdInfoCap;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;
    uint8_t cap_id;
    uint32_t voltage_set;          // mV
    uint32_t current_max;          // mA
    uint32_t passive_mode_current; // mA
    PowerPdInfoCap cap[7];
} PowerPdInfo;
static_assert(sizeof(PowerPdInfo) == 128);

typedef enum : uint8_t {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

typedef enum : uint8_t {
    PowerRebootHardware = 0,
    PowerRebootNormal = 1,
    PowerRebootNormalU5 = 2,
    PowerRebootNormal917 = 3,
    PowerRebootDfuU5 = 4,
    PowerRebootDfu917 = 5,
} PowerRebootMode;

typedef struct OpalEventFlag OpalEventFlag;

typedef struct {
    PowerMessageType type;
    OpalEventFlag* lock; // bit 1 set when handled, or null
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } pd;
        PowerInfo* info;
        PowerPdInfo* pd_info;
        bool* flag;
        int32_t* value;
    };
} PowerMessage;

// The service thread's entry.
int32_t power_srv_app(void* argument);

// Whether a battery is present. Blocks until the service answers.
bool power_is_battery_ready(Power* power);
// Reboots as `mode` says (blocks until the service has acted):
// - PowerRebootHardware: the charger power-cycles the whole system;
// - PowerRebootNormal: the SiWx917 is reset, then the microcontroller;
// - PowerRebootNormalU5: the microcontroller is reset;
// - PowerRebootNormal917: the SiWx917 alone is reset (returns);
// - PowerRebootDfuU5: the microcontroller enters its system bootloader (DFU);
// - PowerRebootDfu917: the SiWx917 is reset into its bootloader (returns).
// Only the two SiWx917 modes return. Not from the service's own thread.
void power_reboot(Power* power, PowerRebootMode mode);
// A new USB PD contract. From the service's own thread it is applied at once
// (the thread cannot wait for its own queue); from others it is queued.
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);
OpalPubSub* power_get_pubsub(Power* power);
