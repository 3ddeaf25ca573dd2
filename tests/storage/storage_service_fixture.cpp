// Running the storage service on a fresh virtual device over a host card.
#include "tests/storage/storage_service_fixture.h"

#include "applications/services/storage/storage_i.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "opal_hal/opal_hal_bus.h"
#include "opal_hal/opal_hal_cortex.h"
#include "opal_hal/opal_hal_rtc.h"

namespace storage_test {

// What a started thread needs to run its body. The struct holds its own copy of the function, so
// the argument given to start_app may go away while the thread still runs. join_app deletes it.
struct AppThread {
    OpalThread* thread;
    std::function<void()> body;
};

namespace {

int32_t app_thread_body(void* context) {
    static_cast<AppThread*>(context)->body();
    return 0;
}

} // namespace

DeviceRun with_storage(const std::function<void(Storage*)>& body, DeviceRunOptions options) {
    // The body is captured by reference, so it has to outlive the run.
    return run_firmware(
        [&body] {
            // The image's early start-up steps the service relies on: it stamps
            // its volumes with the RTC's time.
            opal_hal_cortex_init_early();
            opal_hal_bus_init_early();
            opal_hal_rtc_init_early();
            opal_hal_rtc_init();
            // As the service table starts it.
            OpalThread* service = opal_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
            opal_thread_set_appid(service, "storage");
            opal_thread_set_priority(service, OpalThreadPriorityNormal);
            opal_thread_start(service);
            Storage* storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
            body(storage);
            opal_record_close(RECORD_STORAGE);
        },
        options);
}

AppThread* start_app(const char* appid, const std::function<void()>& body) {
    // The thread is allocated with a null context because the struct it should receive needs the
    // thread's handle first. The context is set below, before the start, as app_thread_body
    // dereferences it at once.
    AppThread* t = new AppThread{opal_thread_alloc_ex("App", 16384, app_thread_body, nullptr), body};
    opal_thread_set_context(t->thread, t);
    opal_thread_set_appid(t->thread, appid);
    opal_thread_set_priority(t->thread, OpalThreadPriorityNormal);
    opal_thread_start(t->thread);
    return t;
}

void join_app(AppThread* t) {
    // Joining comes first: the thread runs the function stored in this struct, so neither may be
    // freed before it ends.
    opal_thread_join(t->thread);
    opal_thread_free(t->thread);
    delete t;
}

// Since this returns after the body has ended, the body may capture the caller's locals by
// reference.
void run_as_app(const char* appid, const std::function<void()>& body) { join_app(start_app(appid, body)); }

uint32_t now_ticks() { return opal_get_tick(); }

} // namespace storage_test
