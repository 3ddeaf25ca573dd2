// Update packages on the host: making one from raw images and a resource
// folder, installing one onto a card, and checking one with the updater's
// own code on the virtual device (pack_device.h).
//
// A package is a folder holding the manifest "update.json" and the files it
// names. A card folder holds one folder per volume ("bkp", "ext").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pack_dfuse.h"

constexpr const char* kPackManifestName = "update.json";
constexpr const char* kPackDfuName = "firmware.dfu";
constexpr const char* kPackResourcesName = "resources.tar";
constexpr const char* kPackResourceManifestName = "Manifest";
constexpr const char* kPackPointerName = ".sys_update.txt";
constexpr const char* kPackSessionName = ".update_session.json";

struct PackFirmwareImage {
    std::string path;
    uint32_t address;
};

// How the resource archive is stored; the device tells the forms apart by
// their first bytes.
enum class PackCompress {
    None,       // plain ustar, "resources.tar"
    Gzip,       // one gzip member, "resources.tar.gz"
    Heatshrink, // the heatshrink container ("HSDS" header), "resources.tar.hs"
};

struct PackCreateOptions {
    std::string out_dir;
    uint32_t target = 0;
    std::string name;
    std::vector<PackFirmwareImage> firmware; // DFU elements, in order
    std::string radio;                       // SiWx917 radio stack image
    std::string m4;                          // SiWx917 firmware image
    std::string resources;                   // folder packed into the resource archive
    std::string stage;                       // updater stage file
    uint64_t timestamp = 0;                  // the resource manifest's T line
    PackCompress compress = PackCompress::None;
};

// Components of a package, as the session file switches them.
struct PackComponents {
    bool firmware = true;
    bool radio = true;
    bool m4 = true;
    bool resources = true;
};

struct PackReport {
    std::vector<std::string> problems; // the device would refuse or fail on each
    std::vector<std::string> warnings; // worth a look, the update still runs
    std::string device_status;         // the device's failure screen ("text #[stage-percent]"), empty when it accepts
    bool ok() const { return problems.empty(); }
};

// Writes the package into out_dir (created when missing), then checks it
// (pack_check, the build's device). False with a one-line reason in *error
// when an input cannot be read or would make a package the device cannot
// install; the files it wrote are then removed again.
bool pack_create(const PackCreateOptions& options, std::string* error);

// Copies the package folder to <card>/ext/<package folder name>, writes the
// pointer file and the session file. `card_dir` is a card folder ("bkp" and
// "ext") or, when it is a regular file, a card image written through the
// device's own FAT back end. False with a one-line reason.
bool pack_install(
    const std::string& package_dir, const std::string& card_dir, const PackComponents& only, std::string* error);

// Checks a package folder (or its manifest file) on the virtual device with
// the updater's own code, on a copy of the package. The device's hardware
// target is `device_target` when given, else the one this updater is built
// for; `components` is the session file the device finds.
PackReport pack_check(
    const std::string& package, std::optional<uint8_t> device_target, const PackComponents& components = {});
