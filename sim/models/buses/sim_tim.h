// Models of the timers TIM5 (the front panel's scan line timer) and TIM8
// (its grey-scale clock bursts).
//
// Method: computed, not ticked. A running counter is a start time and a
// count period (timer clock / (PSC + 1), ARR + 1 counts a period); the
// counter value, the update flag (UIF) and the compare flags (CCxIF, set
// when the counter reaches CCRx) are worked out from the virtual time when
// the firmware reads them. A host event is scheduled only while the firmware
// waits for an interrupt it enabled (DIER) whose flag is not yet set: at the
// next such update or compare. Other models (the DMA trigger of the row
// selection, the GCLK burst) ask for the update times and burst lengths.
//
// Registers: PSC, ARR and RCR take effect at once while the counter is
// stopped (the firmware generates an update, EGR.UG, after setting them);
// UG restarts the counter from 0 and sets UIF unless CR1.URS. SR flags are
// cleared by writing 0. With CR1.OPM a counter the firmware starts stops
// after RCR + 1 periods (CEN reads 0). The trigger output (CR2.MMS = update)
// and TIM8's slave mode "trigger" on ITR4 (TIM5's trigger output) are not
// ticked: sim_tim_burst_ns gives what every TIM5 update starts on TIM8.
//
// Stricter than the device: changing PSC, ARR or RCR while the counter runs,
// enabling a TIM8 interrupt (none is modelled) and a compare value above ARR
// with its interrupt enabled are model faults.
#pragma once

#include <cstdint>

enum SimTimer : uint32_t {
    SimTim5 = 0,
    SimTim8 = 1,
    SimTimCount = 2,
};

void sim_tim_attach();
void sim_tim_reset();
// The timers' kernel clock (both APB timer clocks; default 160 MHz).
void sim_tim_set_clock_hz(uint64_t hz);

// Update events of a running counter: event k (k >= 1) is at
// start_ps + k * period_ps (picoseconds of virtual time).
struct SimTimTiming {
    bool running = false;
    uint64_t start_ps = 0;  // when the counter was (or would have been) 0 in period 0
    uint64_t tick_ps = 0;   // one count
    uint64_t period_ps = 0; // ARR + 1 counts
};
SimTimTiming sim_tim_timing(SimTimer timer);
// Number of update events of a running counter at or before `at_ns`.
uint64_t sim_tim_updates_by(const SimTimTiming& t, uint64_t at_ns);
// The virtual time (ns, rounded up) of update event k >= 1.
uint64_t sim_tim_update_ns(const SimTimTiming& t, uint64_t k);
// The value of CCRn (n = 1 to 4).
uint32_t sim_tim_compare(SimTimer timer, int channel);
// True when the trigger output is the update event (CR2.MMS = 2).
bool sim_tim_trigger_is_update(SimTimer timer);
// Length of the one-pulse burst a trigger starts, for a timer in one-pulse
// mode with slave mode "trigger": (RCR + 1) periods; 0 otherwise.
uint64_t sim_tim_burst_ns(SimTimer timer);
// True when TIM8 is a slave of TIM5's trigger output (slave mode trigger,
// ITR4) in one-pulse mode with channel 4's complementary output and the
// main output enabled: every scan line starts a GCLK burst.
bool sim_tim_gclk_follows_scan();

// Called before and after every firmware write to the timer's registers.
using SimTimWatcher = void (*)(void* context);
void sim_tim_set_watcher(SimTimer timer, SimTimWatcher watcher, void* context);
