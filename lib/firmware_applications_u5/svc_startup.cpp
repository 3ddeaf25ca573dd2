// The service launcher: one service thread per table entry, in table order.

#include "applications.h"

#include "lib/opal/core/log.h"

namespace {

// Walks the fixed service table once; each entry gets a thread, then its application id, then its
// start, and no thread pointer is kept afterwards.
constexpr const char* kTag = "SvcStartup";

} // namespace

void bramble_init_services(void) {
    opal_log_print_format(OpalLogLevelInfo, kTag, "Starting %d services", static_cast<int>(BRAMBLE_SERVICES_COUNT));
    for (size_t i = 0; i < BRAMBLE_SERVICES_COUNT; i++) {
        const BrambleInternalApplication& service = BRAMBLE_SERVICES[i];
        opal_log_print_format(OpalLogLevelDebug, kTag, "Starting service %s", service.name);
        OpalThread* thread =
            opal_thread_alloc_service(service.name, static_cast<uint32_t>(service.stack_size), service.app, nullptr);
        // The id is set before the start, so the service's first instruction already runs under
        // it.
        opal_thread_set_appid(thread, service.appid);
        opal_thread_start(thread);
    }
}
