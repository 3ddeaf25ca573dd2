// The device's own code on the host: a fresh virtual device boots with the
// storage service over a card, runs a body in a thread of its own, and hands
// back what its log said. bramble-pack judges and installs packages this way,
// so its rules are the updater's, compiled for the virtual device.
//
// Rule: each run boots in a child process of its own (firmware globals live
// once per process), so a program may run the device several times. The
// body runs in that child: what it wants to hand back goes into `results`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "applications/services/storage/storage.h"

// The card: host folders for the two volumes, or a disk image.
struct PackDeviceCard {
    std::string bkp_dir;
    std::string ext_dir;
    std::string image; // non-empty: the card is this image (MBR with bkp and ext)
};

struct PackDeviceRun {
    bool finished = false;             // the body ran to its end
    std::string failure;               // why not, when it did not (a crash, a card that cannot be used)
    std::vector<std::string> errors;   // the log's Error lines, "[Tag] message"
    std::vector<std::string> warnings; // its Warn lines
    std::vector<std::string> results;  // what the body handed back
};

// `hw_target` < 0: the build's hardware target.
PackDeviceRun pack_device_run(const PackDeviceCard& card, int hw_target,
    const std::function<void(Storage* storage, std::vector<std::string>* results)>& body);

// The updater's verdict on the package the card's pointer file names, with
// the session file on the card: the manifest stage whole (target, pointer,
// session, manifest, stage CRC, every selected file), the firmware stage's
// check of the DFU file, and the resource stage whole (the archive's check,
// cleanup and unpack: the card must be a scratch card). Nothing is written
// to flash; the SiWx917 stages do not run.
struct PackDeviceVerdict {
    bool accepted = false;
    std::string status;              // the failure screen's text and code on one line, "DFU file CRC mismatch #[2-100]"
    std::vector<std::string> errors; // the device's Error lines: the causes
    std::vector<std::string> warnings; // its Warn lines
    // Device paths ("/ext/...") of the selected components the manifest names.
    std::string resources_path;
    std::string radio_path;
    std::string m4_path;
};

PackDeviceVerdict pack_device_check(const PackDeviceCard& card, int hw_target);
