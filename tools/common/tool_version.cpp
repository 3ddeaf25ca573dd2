// --version of the host programs.
#include "tool_version.h"

#include <cstdio>

#include "lib/version/version.h"

std::string tool_version_text(const char* program) {
    const Version* v = version_get();
    char text[512];
    snprintf(text, sizeof text,
        "%s (Bramble updater)\n\tFirmware version:\t%s\n\tBuild date:\t\t%s\n\tGit Commit:\t\t%s (%s)%s\n\tGit "
        "Branch:\t\t%s\n\tHardware target:\t%u\n",
        program, version_get_version(v), version_get_builddate(v), version_get_githash(v), version_get_gitbranchnum(),
        version_get_dirty_flag(v) ? " (dirty)" : "", version_get_gitbranch(v), unsigned{version_get_target(v)});
    return text;
}
