// A card folder (bkp/ and ext/, one host folder per volume) carried on a
// card image for a device that reaches its card only through the SD card
// model (the emulated core): the folder is checked and copied onto a fresh
// image before the run, and the image's volumes are brought back into the
// folder after it.
//
// The image is the card the host back end describes: an MBR with "/bkp"
// (256 MiB, FAT16) and "/ext" (3.75 GiB, FAT32) as a sparse file, made and
// read with Debian's sfdisk, mkfs.fat and mtools. Files keep their contents
// and modification times (to FAT's two seconds); access times and
// permissions are not carried.
#pragma once

#include <filesystem>
#include <string>

// Refuses what a FAT card cannot hold, or what could not come back as it
// went: a symbolic link or special file, a name FAT refuses or would change
// (forbidden characters, trailing dots or spaces, more than 255 bytes), a
// name outside ASCII, two names in one folder that differ only in case, more
// data than a volume holds. False with a one-line reason.
bool sim_card_folder_check(const std::filesystem::path& folder, std::string* error);

// Makes `image` (replacing a file there) and copies the folder's bkp/ and
// ext/ onto its volumes. A volume whose folder is missing is left without a
// file system, as the host back end has no volume there. False with a
// one-line reason.
bool sim_card_folder_to_image(
    const std::filesystem::path& folder, const std::filesystem::path& image, std::string* error);

// Brings every volume of `image` that has a file system back into the
// folder: each is read into a sibling folder first, and only when both are
// read are they swapped in for bkp/ and ext/. False with a one-line reason
// naming what was left where; the folder is then either as it was or, when a
// swap failed, says so in the reason.
bool sim_card_folder_from_image(
    const std::filesystem::path& image, const std::filesystem::path& folder, std::string* error);
