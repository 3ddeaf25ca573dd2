// A version record that never changes, for the run whose outputs are
// compared byte for byte: the log port's time for the version block would
// otherwise follow the branch name and the dirty flag into every later
// tick, picture name and result.
#pragma once
#define VERSION_INFO_GIT_HASH "00000000"
#define VERSION_INFO_GIT_BRANCH "main"
#define VERSION_INFO_GIT_ORIGIN "unknown"
#define VERSION_INFO_DIRTY false
#define VERSION_INFO_BUILD_DATE "2026-01-01"
#define VERSION_INFO_VERSION "0.1.0"
#define VERSION_INFO_FIRMWARE_ORIGIN "Bramble"
