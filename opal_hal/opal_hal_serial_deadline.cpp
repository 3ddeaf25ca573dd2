// Deadlines of the serial ports on the cycle counter.

#include "opal_hal_serial_deadline.h"

#include "lib/opal/core/base.h"

namespace {

// The longest part of a deadline one cycle-counter timer runs.
constexpr uint32_t kPartMs = 20000;

OpalHalCortexTimer next_part(OpalHalSerialDeadline* deadline) {
    const uint32_t part = deadline->remaining_ms < kPartMs ? deadline->remaining_ms : kPartMs;
    deadline->remaining_ms -= part;
    return opal_hal_cortex_timer_get(part * 1000u);
}

} // namespace

OpalHalSerialDeadline opal_hal_serial_deadline_start(uint32_t timeout_ms) {
    OpalHalSerialDeadline deadline{};
    deadline.forever = timeout_ms == OpalWaitForever;
    if (!deadline.forever) {
        deadline.remaining_ms = timeout_ms;
        deadline.current = next_part(&deadline);
    }
    return deadline;
}

bool opal_hal_serial_deadline_is_expired(OpalHalSerialDeadline* deadline) {
    if (deadline->forever) return false;
    if (!opal_hal_cortex_timer_is_expired(deadline->current)) return false;
    if (deadline->remaining_ms == 0) return true;
    deadline->current = next_part(deadline);
    return false;
}
