// The Init thread's start-up of the system.

#include "bramble.h"

#include "core/log.h"
#include "lib/firmware_applications_u5/applications.h"
#include "opal_hal/opal_hal_nvm.h"

namespace {

// Logs the build's identity and the boot mode before starting the services, so the log already
// names the build if a service stops the start-up.
constexpr const char* kTag = "Bramble";

} // namespace

void bramble_print_version(const char* target, const Version* version) {
    if (version != nullptr) {
        // The branch number takes no argument, so unlike the other fields it doesn't come from
        // `version`; a dirty build ends the commit line as "(12) (dirty)".
        opal_log_print_format(OpalLogLevelInfo, kTag,
            "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit "
            "Branch:\t\t%s",
            target, version_get_version(version), version_get_builddate(version), version_get_githash(version),
            version_get_gitbranchnum(), version_get_dirty_flag(version) ? " (dirty)" : "",
            version_get_gitbranch(version));
        return;
    }
    opal_log_print_format(OpalLogLevelInfo, kTag, "No build info for %s", target);
}

void bramble_init(void) {
    bramble_print_version("Firmware", version_get());
    opal_log_print_format(OpalLogLevelInfo, kTag, "Boot mode %d", static_cast<int>(opal_hal_nvm_get_boot_mode()));
    bramble_init_services();
    // Reached only once bramble_init_services returns.
    opal_log_print_format(OpalLogLevelInfo, kTag, "Startup complete");
}
