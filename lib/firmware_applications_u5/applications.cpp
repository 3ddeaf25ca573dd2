// The service table of the updater image.

#include "applications.h"

#include "services.h"

// Lists the service threads for the launcher, which walks the rows from top to bottom, so moving a
// row changes when its service starts: storage comes first, the update executor last.
const BrambleInternalApplication BRAMBLE_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, BrambleInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, BrambleInternalApplicationFlagDefault},
    {back_display_srv, "BackDisplaySrv", "back_display", 4096, BrambleInternalApplicationFlagDefault},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096, BrambleInternalApplicationFlagDefault},
    {gui_srv, "Gui", "gui", 8192, BrambleInternalApplicationFlagDefault},
    {update_executor_srv, "UpdateExecutorSvc", "update_executor", 2048, BrambleInternalApplicationFlagDefault},
};

// Derived from the array, so a new row is counted automatically.
const size_t BRAMBLE_SERVICES_COUNT = sizeof(BRAMBLE_SERVICES) / sizeof(BRAMBLE_SERVICES[0]);
