// The power service: charger, battery state, USB PD contracts, requests.
//
// Runs on "PowerSrv". Every charger access happens here, under the I2C bus
// handle (acquired and released around each group of transfers).
#include <stdlib.h>
#include <string.h>

#include "lib/drivers/bq25798/bq25798.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/event_flag.h"
#include "lib/opal/core/event_loop.h"
#include "lib/opal/core/event_loop_timer.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/pubsub.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/semaphore.h"
#include "lib/opal/core/thread.h"
#include "lib/toolbox/dsp.h"
#include "opal_hal/opal_hal.h"
#include "opal_hal/opal_hal_cortex.h"
#include "opal_hal/opal_hal_gpio.h"
#include "opal_hal/opal_hal_i2c_config.h"
#include "opal_hal/opal_hal_power.h"
#include "opal_hal/opal_hal_resources.h"
#include "power.h"
#include "power_usb_pd.h"

namespace {

// Runs the charger from one thread and one event loop. Four sources feed the loop: a tick that
// polls the measurements, a semaphore released by the charger's interrupt line, the queue of
// requests from other threads, and the queue of the USB PD part. Their handlers share the Power
// record without a lock, which works because they all run on the service thread. Other threads
// post a message and, where they need an answer, wait on an event flag that the handler sets last.
// State changes are published on the hub as bare event types.
constexpr const char* kTag = "Power";
constexpr uint32_t kQueueLength = 4;
constexpr uint32_t kPollMs = 1000;
constexpr uint32_t kChargeVoltageMv = 4200;
constexpr float kFilterAlpha = 0.9f;
// A stored voltage below this is not taken as filter history, and the next measurement replaces it
// outright.
constexpr float kFilterSeedBelowMv = 2500.0f;
constexpr uint32_t kUpgradeVoltageMv = 9000;
// The charger's system power reset takes effect within this time.
constexpr uint32_t kPowerCycleWaitMs = 100;

} // namespace

// Belongs to the service thread. The public calls on other threads read only message_queue, thread
// and event_pubsub directly, which power_alloc sets before the record is published; everything
// else has to go through a message.
struct Power {
    OpalEventLoop* event_loop;
    OpalMessageQueue* message_queue;
    OpalSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    OpalPubSub* event_pubsub;
    struct {
        // False makes the next poll look for the charger and configure it again.
        bool charger_alive;
        bool battery_ready;
        bool usb_connected;
        // Set by the first poll that allows PD and not cleared afterwards, so PD is started once.
        bool pd_initialized;
    } state;
    // Kept between polls: voltage_battery is also the memory of the low-pass filter, and
    // is_charging and charge are compared with the new readings.
    PowerInfo info;
    PowerPdInfo pd_info;
    // In mA. Follows the latest PD contract and is written to the charger again whenever VBUS
    // appears or the charger returns.
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    PowerBatteryState battery_state;
    OpalThreadId thread; // the service thread, for calls made on it
};

namespace {

OpalHalI2cBusHandle* bus() { return &opal_hal_i2c_handle_1; }

Power* of(void* context) {
    opal_check(context);
    return static_cast<Power*>(context);
}

// The event carries no values, only its type; subscribers that need figures have to ask for them.
void publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    opal_pubsub_publish(power->event_pubsub, &event);
}

void set_battery_ready(Power* power, bool present, const char* line) {
    power->state.battery_ready = present;
    publish(power, present ? PowerEventBatteryPresent : PowerEventBatteryNotPresent);
    OPAL_LOG_I(kTag, "%s", line);
}

// The configuration a charger gets when it first answers.
void charger_configure(Power* power) {
    // The reset comes first because the settings made after it must survive.
    bq25798_reset(bus());
    bq25798_set_cfg(bus());
    bq25798_set_charge_current_limit(bus(), power->charger_current_limit);
    bq25798_set_charge_voltage_limit(bus(), kChargeVoltageMv);
    // A contract may have moved the limit away from the initial 500 mA before the charger dropped
    // out; that limit is put back here.
    if (power->input_current_limit != 500) bq25798_set_input_current_limit(bus(), power->input_current_limit);
}

void battery_state_transition(Power* power, PowerBatteryState next) {
    PowerBatteryState old = power->battery_state;
    // Called on every successful poll, so an unchanged state must not publish anything.
    if (next == old) return;
    OPAL_LOG_D(
        kTag, "Battery state transition: %s -> %s", power_battery_state_name(old), power_battery_state_name(next));
    // Indexed by PowerBatteryState, as is kStart, so both must keep the order of that enum. Going
    // from Normal to Low publishes BatteryNormalStop, then BatteryLowStart.
    static constexpr PowerEventType kStop[] = {
        PowerEventBatteryNormalStop, PowerEventBatteryLowStop, PowerEventBatteryCriticalStop};
    static constexpr PowerEventType kStart[] = {
        PowerEventBatteryNormalStart, PowerEventBatteryLowStart, PowerEventBatteryCriticalStart};
    publish(power, kStop[old]);
    power->battery_state = next;
    publish(power, kStart[next]);
}

// Reads everything the poll needs; false when the charger did not answer.
bool charger_read(Bq25798ChargerStatus* status, Bq25798ChargerFault* fault, Bq25798AdcValues* adc) {
    // Stops at the first transfer that fails, leaving the later outputs untouched; the caller has
    // to discard all three on false.
    return bq25798_get_charger_status(bus(), status) && bq25798_get_charger_fault(bus(), fault) &&
           bq25798_get_adc_values(bus(), adc);
}

// The tick handler. It revives a missing charger, reads it under the bus handle, and only after
// releasing the bus updates the record and publishes the changes.
void power_info_update(void* context) {
    Power* power = of(context);
    Bq25798ChargerStatus status{};
    Bq25798ChargerFault fault{};
    Bq25798AdcValues adc{};
    opal_hal_i2c_acquire(bus());
    // Taken before the read, so that a charger lost in this very poll is logged once and not again
    // on later ones.
    bool was_alive = power->state.charger_alive;
    // A charger that was absent or stopped answering is asked quietly at
    // every poll; only its return is logged, once.
    if (!was_alive && bq25798_is_present(bus())) {
        OPAL_LOG_I(kTag, "Charger is ready");
        charger_configure(power);
    }
    bool ok = charger_read(&status, &fault, &adc);
    opal_hal_i2c_release(bus());
    power->state.charger_alive = ok;
    if (!ok) {
        // Tried again on the next poll; the last measurements stand.
        if (was_alive) OPAL_LOG_E(kTag, "Charger is not answering");
        return;
    }
    // The copies are sized by the driver's structures, which must fit the 5 and 2 byte arrays in
    // PowerInfo.
    memcpy(power->info.debug.status, &status, sizeof(status));
    memcpy(power->info.debug.fault, &fault, sizeof(fault));

    if (!power->state.battery_ready && status.vbat_present_stat)
        set_battery_ready(power, true, "Battery is ready");
    else if (power->state.battery_ready && !status.vbat_present_stat)
        set_battery_ready(power, false, "Battery is not present");
    power->state.usb_connected = status.vbus_present;

    // Covers the first poll, where the stored voltage is 0: a first reading of 3800 is stored as
    // 3800 instead of climbing slowly from 0.
    if (power->info.voltage_battery < kFilterSeedBelowMv)
        power->info.voltage_battery = (float)adc.bat_v;
    else
        power->info.voltage_battery = dsp_low_pass((float)adc.bat_v, power->info.voltage_battery, kFilterAlpha);

    uint8_t chg_stat = (uint8_t)status.chg_stat;
    bool charging = power_charge_status_is_charging(chg_stat);
    if (charging != power->info.is_charging) publish(power, PowerEventChargingStateUpdate);
    if (power_get_battery_charge(adc.bat_v, adc.bat_i, charging) != power->info.charge)
        publish(power, PowerEventChargeAmountUpdate);

    // The charge stored below and the battery state both use this smoothed value, so a short dip
    // under load has less effect on them.
    uint32_t filtered = (uint32_t)power->info.voltage_battery;
    power->info.is_full_charged = chg_stat == Bq25798ChargerStatusChargeStatTermination;
    power->info.current_battery = adc.bat_i;
    power->info.current_usb = adc.usb_i;
    power->info.voltage_usb = (float)adc.usb_v;
    power->info.temperature_charger = adc.temp_charger;
    power->info.temperature_battery = adc.temp_bat_pct;
    power->info.is_charging = charging;
    power->info.charge = power_get_battery_charge(filtered, adc.bat_i, charging);
    // These three are the service's own settings, not values read back from the charger.
    power->info.charge_ilim_usb = power->input_current_limit;
    power->info.charge_ilim_battery = power->charger_current_limit;
    power->info.charge_enabled = power->charger_enabled;

    if (power_charge_status_allows_pd(chg_stat) && !power->state.pd_initialized) {
        OPAL_LOG_I(kTag, "Initializing USB PD");
        // Set before the start so that a contract reported during that call would already find PD
        // marked as initialised in pd_update.
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }
    // Runs once info is filled. While charging this always leads to Normal, whatever the voltage.
    battery_state_transition(power, power_battery_state_next(power->battery_state, filtered, charging));
}

struct FlagLine {
    uint32_t bit;
    const char* text;
};
// Bits without an entry here, such as 0x800, show up only in the hexadecimal value logged first.
constexpr FlagLine kFlagLines[] = {
    {0x1, "\tVbus present"},
    {0x2, "\tAC1 present"},
    {0x4, "\tAC2 present"},
    {0x8, "\tPower good"},
    {0x10, "\tPoor source"},
    {0x20, "\tWatchdog"},
    {0x40, "\tVindpm Votg"},
    {0x80, "\tIindpm Iotg"},
    {0x100, "\tBC1.2 done"},
    {0x200, "\tVbat present"},
    {0x400, "\tThermal regulation"},
    {0x1000, "\tVbus status"},
    {0x4000, "\tICO status"},
    {0x8000, "\tCharge status"},
    {0x10000, "\tTop off timer"},
    {0x20000, "\tPre charge timer"},
    {0x40000, "\tTrickle charge timer"},
    {0x80000, "\tFast charge timer"},
    {0x100000, "\tVsys min regulation"},
    {0x200000, "\tADC done"},
    {0x400000, "\tDP DM done"},
    {0x1000000, "\tThermal shutdown"},
    {0x2000000, "\tThermal warm"},
    {0x4000000, "\tThermal cool"},
    {0x8000000, "\tThermal cold"},
    {0x10000000, "\tVbat OTG low"},
};

void power_print_interrupt_flags(uint32_t flags) {
    OPAL_LOG_D(kTag, "Charger Interrupt flags: %08lX", (unsigned long)flags);
    for (const FlagLine& line : kFlagLines)
        if (flags & line.bit) OPAL_LOG_D(kTag, "%s", line.text);
}

// Runs on the service thread after gpio_irq has released the semaphore, since the I2C transfers
// cannot be done in the interrupt itself.
void power_interrupt(OpalEventLoopObject* object, void* context) {
    Power* power = of(context);
    opal_check(object == reinterpret_cast<OpalEventLoopObject*>(power->gpio_semaphore));
    // The loop calls this only when the semaphore is available, so a wait of 0 must succeed.
    // Taking it is what stops the loop from calling again for the same interrupt.
    opal_check(opal_semaphore_acquire(power->gpio_semaphore, 0) == OpalStatusOk);
    opal_hal_i2c_acquire(bus());
    uint32_t flags = 0;
    Bq25798ChargerStatus status{};
    if (bq25798_get_charger_irq_flags(bus(), &flags) && bq25798_get_charger_status(bus(), &status)) {
        power_print_interrupt_flags(flags);
        // The flag says only that VBUS changed; the status read after it tells in which direction.
        if (flags & Bq25798ChargerFlagVbusPresent) {
            bool present = status.vbus_present;
            if (present) bq25798_set_input_current_limit(bus(), power->input_current_limit);
            // Compared with the last known state, so repeated interrupts without a real change
            // publish nothing.
            if (present != power->state.usb_connected) publish(power, PowerEventUsbConnectionStateUpdate);
            power->state.usb_connected = present;
        }
    } else if (power->state.charger_alive) {
        // The loss is logged once; the poll logs the charger's return.
        OPAL_LOG_E(kTag, "Charger is not answering");
        // Makes the next poll probe for the charger and, if it is present, configure it from
        // scratch.
        power->state.charger_alive = false;
    }
    bq25798_adc_enable(bus(), true);
    opal_hal_i2c_release(bus());
}

void gpio_irq(void* context) {
    opal_check(context);
    // The semaphore holds at most one token, so several edges before the service runs merge into a
    // single power_interrupt call.
    opal_semaphore_release(static_cast<OpalSemaphore*>(context));
}

// Must run on the service thread: either power_message calls it for a queued contract, or
// power_on_usb_pd_update does so directly. It records the contract for PowerMessageTypePdGetInfo,
// may ask for a higher voltage, and sets the charger's input limit to the contract's current.
void pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    OPAL_LOG_I(kTag, "USB PD Mode: %.3fV %.3fA", voltage_mv / 1000.0, current_ma / 1000.0);
    PowerUsbPdCapability caps{};
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    OPAL_LOG_I(
        kTag, "PD Capabilities: %u (default %.3fA)", (unsigned)caps.cap_number, caps.passive_mode_current / 1000.0);
    // Bounded by the array size as well as by the reported count.
    for (size_t i = 0; i < caps.cap_number && i < kPdCapabilitiesMax; i++) {
        const PowerUsbPdCapabilityEntry& c = caps.cap[i];
        if (c.is_fixed)
            OPAL_LOG_I(
                kTag, "[%u] fixed %.3fV %.3fA", (unsigned)c.pdo_id, c.voltage_max / 1000.0, c.current_max / 1000.0);
        else
            OPAL_LOG_I(kTag, "[%u] PPS %.3f-%.3fV %.3fA", (unsigned)c.pdo_id, c.voltage_min / 1000.0,
                c.voltage_max / 1000.0, c.current_max / 1000.0);
    }
    PowerPdInfo& info = power->pd_info;
    info.voltage_set = voltage_mv;
    info.current_max = current_ma;
    info.cc_line = caps.cc_line;
    info.cap_id = caps.cap_id_current;
    info.passive_mode_current = caps.passive_mode_current;
    info.cap_number = (uint8_t)caps.cap_number;
    // Copies every slot, not just cap_number of them: the unused ones hold zeros from the
    // initialiser above and wipe entries left by an earlier source with a longer list.
    for (size_t i = 0; i < kPdCapabilitiesMax; i++) {
        info.cap[i] = PowerPdInfoCap{caps.cap[i].voltage_min, caps.cap[i].voltage_max, caps.cap[i].current_max,
            caps.cap[i].pdo_id, caps.cap[i].is_fixed};
    }
    // A 5 V contract from a source that offers more leads to a request for 9 V. If that is
    // granted, this function runs again with 9000, the condition fails, and no further request is
    // made.
    if (voltage_mv == 5000 && caps.cap_number > 1 && power->state.pd_initialized)
        power_usb_pd_request_power(power->usb_pd, kUpgradeVoltageMv, 0);
    // Stored as well as written, because power_interrupt and charger_configure apply it again
    // later. A contract of 5000 mV and 3000 mA leaves 3000 here.
    power->input_current_limit = current_ma;
    opal_hal_i2c_acquire(bus());
    bq25798_set_input_current_limit(bus(), power->input_current_limit);
    opal_hal_i2c_release(bus());
}

// The reboot modes. Those that reset the microcontroller or hand it to
// another image never return.
void power_handle_reboot(PowerRebootMode mode) {
    switch (mode) {
    case PowerRebootHardware:
        // The whole system, through the charger's power switch.
        opal_hal_i2c_acquire(bus());
        bq25798_power_switch(bus(), Bq25798PowerReset);
        opal_hal_i2c_release(bus());
        // The reset is not immediate, so the thread waits it out here; still running afterwards is
        // treated as fatal.
        opal_delay_ms(kPowerCycleWaitMs);
        opal_crash("Should never happen");
    // The SiWx917 goes first, because nothing runs here once the microcontroller is reset. This
    // case and the next have no break and rely on opal_hal_power_reset not returning.
    case PowerRebootNormal: opal_hal_power_reset_917(false); opal_hal_power_reset();
    case PowerRebootNormalU5: opal_hal_power_reset();
    // Returns, so power_message goes on to set the lock and the thread waiting in power_reboot is
    // released.
    case PowerRebootNormal917: opal_hal_power_reset_917(false); break;
    case PowerRebootDfuU5:
        opal_hal_deinit_early();
        opal_hal_cortex_jump(OpalHalCortexJumpDFU);
        break;
    case PowerRebootDfu917: opal_hal_power_reset_917(true); break;
    default: opal_check(false, "Unknown reboot mode");
    }
}

// Handles one request per call. Answers are written through pointers into the requesting thread's
// memory, which stays valid only because that thread waits for the lock.
void power_message(OpalEventLoopObject* object, void* context) {
    Power* power = of(context);
    opal_check(object == reinterpret_cast<OpalEventLoopObject*>(power->message_queue));
    PowerMessage m{};
    opal_check(opal_message_queue_get(power->message_queue, &m, 0) == OpalStatusOk);
    switch (m.type) {
    case PowerMessageTypeOff:
        opal_hal_i2c_acquire(bus());
        bq25798_power_switch(bus(), Bq25798PowerOff);
        opal_hal_i2c_release(bus());
        break;
    case PowerMessageTypeReboot: power_handle_reboot(m.reboot_mode); break;
    case PowerMessageTypeGetInfo:
        opal_check(m.info);
        *m.info = power->info;
        break;
    case PowerMessageTypeIsUsbConnected:
        opal_check(m.flag);
        *m.flag = power->state.usb_connected;
        break;
    case PowerMessageTypeIsBatteryReady:
        opal_check(m.flag);
        *m.flag = power->state.battery_ready;
        break;
    case PowerMessageTypeChargeEnable:
        opal_check(m.flag);
        // Remembered as well as applied, so that the next poll can report it in
        // info.charge_enabled.
        power->charger_enabled = *m.flag;
        opal_hal_i2c_acquire(bus());
        bq25798_charge_enable(bus(), power->charger_enabled);
        opal_hal_i2c_release(bus());
        break;
    case PowerMessageTypeSetChargeCurrent:
        // A negative value must be stopped before the cast: -1 would become a limit of 4294967295
        // mA.
        opal_check(m.value && *m.value >= 0);
        power->charger_current_limit = (uint32_t)*m.value;
        opal_hal_i2c_acquire(bus());
        bq25798_set_charge_current_limit(bus(), power->charger_current_limit);
        opal_hal_i2c_release(bus());
        break;
    case PowerMessageTypePdGetInfo:
        opal_check(m.pd_info);
        *m.pd_info = power->pd_info;
        break;
    case PowerMessageTypePdRequest:
        opal_check(m.value);
        // A request for a voltage in mV. Without a battery, before PD has started, or with a value
        // that is not positive it is dropped silently, and the requester is still released.
        if (power->state.battery_ready && power->state.pd_initialized && *m.value > 0)
            power_usb_pd_request_power(power->usb_pd, (uint32_t)*m.value, 0);
        break;
    case PowerMessageTypeUsbPdUpdate: pd_update(power, m.pd.voltage_mv, m.pd.current_ma); break;
    default: opal_check(false, "Unknown power message");
    }
    // Has to be the last step. Once the flag is set, the waiting thread may free it and leave the
    // function whose variables the message points to.
    if (m.lock) opal_event_flag_set(m.lock, 1);
}

// Must be called on the service thread, whose id it stores for the check in
// power_on_usb_pd_update. The zeroed allocation provides the initial false flags and the 0 voltage
// that makes the first poll seed the filter.
Power* power_alloc() {
    Power* power = static_cast<Power*>(calloc(1, sizeof(Power)));
    power->thread = opal_thread_get_current_id();
    power->event_loop = opal_event_loop_alloc();
    power->gpio_semaphore = opal_semaphore_alloc(1, 0);
    power->message_queue = opal_message_queue_alloc(kQueueLength, sizeof(PowerMessage));
    power->input_current_limit = 500;
    power->charger_current_limit = 1500;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    opal_event_loop_subscribe_message_queue(
        power->event_loop, power->message_queue, OpalEventLoopEventIn, power_message, power);
    // The PD part creates its own queue and hands it back to be served by this loop. Its handler
    // therefore runs on the service thread too and may report contracts from there.
    OpalMessageQueue* pd_queue = nullptr;
    power->usb_pd = power_usb_pd_alloc(&pd_queue);
    opal_event_loop_subscribe_message_queue(
        power->event_loop, pd_queue, OpalEventLoopEventIn, power_usb_pd_msg_handler, power->usb_pd);
    opal_event_loop_tick_set(power->event_loop, kPollMs, power_info_update, power);
    // Has to exist before power_run, which publishes the battery state during start-up.
    power->event_pubsub = opal_pubsub_alloc();
    return power;
}

void power_run(Power* power) {
    OPAL_LOG_I(kTag, "Configuring interrupt source");
    opal_event_loop_subscribe_semaphore(
        power->event_loop, power->gpio_semaphore, OpalEventLoopEventIn, power_interrupt, power);
    opal_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    // Active before the charger is set up: an edge during the set-up only releases the semaphore
    // and is handled once the loop runs.
    opal_hal_gpio_add_int_callback(&gpio_bq25798_irq, gpio_irq, power->gpio_semaphore);

    OPAL_LOG_I(kTag, "Initializing charger");
    opal_hal_i2c_acquire(bus());
    power->state.charger_alive = bq25798_init(bus());
    if (power->state.charger_alive) {
        OPAL_LOG_I(kTag, "Charger is ready");
        bq25798_reset(bus());
        bq25798_set_cfg(bus());
    } else {
        OPAL_LOG_E(kTag, "Charger is absent");
    }
    Bq25798ChargerStatus status{};
    // Tried even when the charger is absent; a failed read counts as no USB and no battery, and
    // later polls correct that.
    bool read = bq25798_get_charger_status(bus(), &status);
    power->state.usb_connected = read && status.vbus_present;
    if (read && status.vbat_present_stat)
        set_battery_ready(power, true, "Battery is present");
    else
        set_battery_ready(power, false, "Battery is not present");
    power->state.pd_initialized = false;
    power->info.voltage_battery = 0;
    if (power->state.charger_alive) {
        bq25798_set_charge_current_limit(bus(), power->charger_current_limit);
        bq25798_set_charge_voltage_limit(bus(), kChargeVoltageMv);
    }
    opal_hal_i2c_release(bus());

    // Published only now, when the state is filled in. Threads that get the service through this
    // record have missed the battery event sent above and must ask for the current state; their
    // requests queue up until the loop starts.
    opal_record_create("power", power);
    OPAL_LOG_I(kTag, "Running event loop");
    opal_event_loop_run(power->event_loop);
}

// Blocks while the queue is full. On the service thread that would be a wait for itself, as nobody
// else empties the queue.
void post(Power* power, const PowerMessage* message) {
    opal_check(opal_message_queue_put(power->message_queue, message, OpalWaitForever) == OpalStatusOk);
}

} // namespace

int32_t power_srv_app(void*) {
    Power* power = power_alloc();
    power_run(power);
    return 0;
}

// The handler writes to `ready` on this stack and then sets the flag, so the wait must have no
// timeout. Calling this on the service thread would never return, because that thread has to
// produce the answer.
bool power_is_battery_ready(Power* power) {
    opal_check(power);
    bool ready = false;
    PowerMessage m{};
    m.type = PowerMessageTypeIsBatteryReady;
    m.lock = opal_event_flag_alloc();
    m.flag = &ready;
    post(power, &m);
    opal_event_flag_wait(m.lock, 1, OpalFlagWaitAny, OpalWaitForever);
    opal_event_flag_free(m.lock);
    return ready;
}

void power_reboot(Power* power, PowerRebootMode mode) {
    opal_check(power);
    PowerMessage m{};
    m.type = PowerMessageTypeReboot;
    m.lock = opal_event_flag_alloc();
    m.reboot_mode = mode;
    post(power, &m);
    // For the modes that restart the microcontroller the flag is never set and the reset ends this
    // wait.
    opal_event_flag_wait(m.lock, 1, OpalFlagWaitAny, OpalWaitForever);
    opal_event_flag_free(m.lock);
}

void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    opal_check(power);
    if (opal_thread_get_current_id() == power->thread) {
        // The sink runs on this thread: a post to the own (4-message) queue
        // could wait for ever, so the contract is applied at once.
        pd_update(power, voltage_mv, current_ma);
        return;
    }
    // No lock is attached, so the call returns once the message is queued, possibly before the
    // contract is applied. The values travel inside the message and need no memory of the caller
    // afterwards.
    PowerMessage m{};
    m.type = PowerMessageTypeUsbPdUpdate;
    m.pd.voltage_mv = voltage_mv;
    m.pd.current_ma = current_ma;
    post(power, &m);
}

OpalPubSub* power_get_pubsub(Power* power) {
    opal_check(power);
    // Read without a message, because the pointer does not change after power_alloc. The hub stays
    // owned by the service.
    return power->event_pubsub;
}
