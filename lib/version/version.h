// The build's version record: a constant placed in the image, its texts and
// flags filled in by the build (source revision, branch, date, target).
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

#define VERSION_MAGIC 0xBE40
#define VERSION_MAJOR 1
#define VERSION_MINOR 1

typedef struct {
    uint16_t magic;              // VERSION_MAGIC
    uint8_t major;               // record layout major version
    uint8_t minor;               // record layout minor version
    const char* git_hash;        // source revision ("unknown" without git)
    const char* git_branch;      // source branch ("unknown" without git)
    const char* build_date;      // YYYY-MM-DD
    const char* version;         // release text
    uint8_t target;              // hardware target number of the build
    bool build_is_dirty;         // built from a modified source tree
    const char* firmware_origin; // origin label of the firmware
    const char* git_origin;      // origin of the source repository
} Version;

// The running build's record.
const Version* version_get(void);

// Each getter answers the field of `version`, or of the running build's record
// when `version` is null.
const char* version_get_githash(const Version* version);
const char* version_get_gitbranch(const Version* version);
const char* version_get_builddate(const Version* version);
const char* version_get_version(const Version* version);
uint8_t version_get_target(const Version* version);
bool version_get_dirty_flag(const Version* version);

// Branches are not numbered in this build: always "0".
const char* version_get_gitbranchnum(void);
