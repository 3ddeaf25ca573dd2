// Installing onto a card image (an MBR with the "bkp" and "ext" partitions,
// as bramble-sim --card IMAGE reads it) with the device's own FAT back end.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Copies the package folder to "/ext/<name>" on the image (an old copy
// there is removed first), then writes `card_files` (device path and bytes:
// the pointer and session files). False with a one-line reason.
bool pack_card_image_install(const std::string& package_dir, const std::string& name, const std::string& image,
    const std::vector<std::pair<std::string, std::string>>& card_files, std::string* error);
