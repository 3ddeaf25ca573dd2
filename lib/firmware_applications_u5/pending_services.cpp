// Services that are not built into this image yet.
//
// Each entry below stands in for a service of the table until that service
// exists: it blocks forever without logging, so start-up proceeds and the
// service's thread simply waits. Whoever builds a service deletes its entry
// here in the same change.

#include "services.h"

#include "applications/services/gui/gui_display_services.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/thread.h"

namespace {

// A thread flag nobody sets: the thread waits without a deadline, so the
// device counts as idle rather than busy with a far-off wake-up.
constexpr uint32_t kNeverSetFlag = 1u << 30;

[[noreturn]] int32_t pending_service_wait_forever() {
    for (;;) opal_thread_flags_wait(kNeverSetFlag, OpalFlagWaitAny, OpalWaitForever);
}

} // namespace

// Not built into this image yet.
int32_t front_display_srv(void*) { pending_service_wait_forever(); }

// The front panel service's call the GUI makes. The GUI waits for its record,
// which this stand-in never publishes, so it is never reached.
void front_display_draw(FrontDisplaySrv*, const uint8_t*) { opal_crash("front display not built"); }
