// The manifest stage's checks and the progress each one stands at.
//
// Rule: one table for both sides. The worker reports a check's `step` before
// it runs the check, so a failure leaves that percentage as the stage's
// progress; the error table's rows for the manifest stage are these rows, so
// the screen names the check that failed. The static_asserts here and in the
// error table keep the two from drifting apart.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    UpdateManifestCheckTarget = 0,        // the device is the hardware this updater was built for
    UpdateManifestCheckPointer = 1,       // the pointer file names a manifest
    UpdateManifestCheckLoad = 2,          // the manifest opens and parses; its stage file is there with its CRC
    UpdateManifestCheckVersion = 3,       // the manifest's format version
    UpdateManifestCheckPackageTarget = 4, // the package is for this device's hardware target
    UpdateManifestCheckDfu = 5,           // the DFU file, when the firmware is selected
    UpdateManifestCheck917 = 6,           // the SiWx917 firmware image, when selected
    UpdateManifestCheck917Radio = 7,      // the SiWx917 radio stack image, when selected
    UpdateManifestCheckResources = 8,     // the resource archive, when selected
    UpdateManifestCheckCount = 9,
} UpdateManifestCheck;

typedef struct {
    uint8_t step;        // the stage's progress while the check runs
    uint8_t percent_min; // the error row the check fails in, inclusive
    uint8_t percent_max; // inclusive
    const char* descr;   // the row's text on the failure screen
} UpdateManifestCheckRow;

// Indexed by UpdateManifestCheck, in the order the stage runs the checks.
// The two SiWx917 images share one row.
inline constexpr UpdateManifestCheckRow update_manifest_checks[UpdateManifestCheckCount] = {
    {13, 0, 13, "Wrong Updater HW"},
    {20, 14, 20, "Manifest pointer error"},
    {30, 21, 30, "Manifest load error"},
    {40, 31, 40, "Wrong package version"},
    {50, 41, 50, "HW Target mismatch"},
    {60, 51, 60, "No DFU file"},
    {70, 61, 80, "No Radio file"},
    {80, 61, 80, "No Radio file"},
    {90, 81, 90, "No resources file"},
};

// Reported once every check has passed; inside no check's row.
inline constexpr uint8_t kUpdateManifestStepDone = 100;
// A check stopped by the card itself (it failed or went away) rather than by
// what a file holds: the stage fails here, in a row of its own.
inline constexpr uint8_t kUpdateManifestStepCardError = 95;

namespace update_manifest_checks_sanity {

// Each check's step lies in its own row, the steps rise in the order the
// checks run (progress never goes back), and two checks share a row only
// when they share all of it.
constexpr bool rows_are_sound() {
    for (uint32_t i = 0; i < UpdateManifestCheckCount; i++) {
        const UpdateManifestCheckRow& row = update_manifest_checks[i];
        if (row.step < row.percent_min || row.step > row.percent_max) return false;
        if (i > 0) {
            const UpdateManifestCheckRow& before = update_manifest_checks[i - 1];
            if (row.step <= before.step) return false;
            const bool same_row = row.percent_min == before.percent_min && row.percent_max == before.percent_max;
            if (!same_row && row.percent_min <= before.percent_max) return false;
        }
    }
    const uint8_t last = update_manifest_checks[UpdateManifestCheckCount - 1].percent_max;
    return kUpdateManifestStepDone > last && kUpdateManifestStepCardError > last &&
           kUpdateManifestStepCardError < kUpdateManifestStepDone;
}
static_assert(rows_are_sound(), "every manifest check needs its own error row, in the order the checks run");

} // namespace update_manifest_checks_sanity
