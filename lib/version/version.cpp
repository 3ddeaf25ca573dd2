// The build's version record. The values come from version_info.h, which the
// build writes before compiling (see version_info.cmake).
#include "lib/version/version.h"

#include "version_info.h"

namespace {

// The initialisers must stay in the member order of Version, as C++ requires of designated
// initialisers, so a field added to the struct takes the same place here.
const Version version = {
    .magic = VERSION_MAGIC,
    .major = VERSION_MAJOR,
    .minor = VERSION_MINOR,
    .git_hash = VERSION_INFO_GIT_HASH,
    .git_branch = VERSION_INFO_GIT_BRANCH,
    .build_date = VERSION_INFO_BUILD_DATE,
    .version = VERSION_INFO_VERSION,
    .target = BRAMBLE_HW_TARGET,
    .build_is_dirty = VERSION_INFO_DIRTY,
    .firmware_origin = VERSION_INFO_FIRMWARE_ORIGIN,
    .git_origin = VERSION_INFO_GIT_ORIGIN,
};

const Version* version_or_running(const Version* v) { return v ? v : &version; }

} // namespace

const Version* version_get(void) { return &version; }

const char* version_get_githash(const Version* v) { return version_or_running(v)->git_hash; }

const char* version_get_gitbranch(const Version* v) { return version_or_running(v)->git_branch; }

const char* version_get_builddate(const Version* v) { return version_or_running(v)->build_date; }

const char* version_get_version(const Version* v) { return version_or_running(v)->version; }

uint8_t version_get_target(const Version* v) { return version_or_running(v)->target; }

bool version_get_dirty_flag(const Version* v) { return version_or_running(v)->build_is_dirty; }

const char* version_get_gitbranchnum(void) { return "0"; }
