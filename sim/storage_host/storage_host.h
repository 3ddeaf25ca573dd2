// The card's back end on the virtual device: a disk image (below) or, by
// default, host directories. With directories each volume is a host
// directory (the card's "bkp" and "ext" partitions), served behind the same
// operation table as the FAT back end.
//
// Where a caller could tell, it behaves like the FAT back end: names are
// looked up case-insensitively and stored as given, "." and ".." segments and
// the characters FAT forbids are refused (FSE_INVALID_NAME), trailing dots and
// spaces of a name are dropped, directory listings come in a stable (sorted)
// order, and each volume reports the size it is configured with. Nothing can
// leave a volume's directory: symbolic links and other special host files are
// refused (FSE_INVALID_NAME) and left out of listings.
//
// Power cuts (sim/device/sim_cut.h): with directories, every change of the
// card is a cut point: a file created or emptied (an open that creates or
// truncates), a write, a truncation or growth, a removal, a new folder. A cut
// change is lost, except a write, which is torn: the whole 512-byte blocks
// of its first half reach the file, the rest does not.
//
// Faults (sim/device/sim_fault.h): with directories a planned read or write
// error fails the N-th file read or write as the host's EIO would.
//
// This is the test-facing side: which directories form the card and how big
// the volumes claim to be. Configure before the storage service starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Default sizes: a 256 MiB backup volume and a 3.75 GiB main volume.
constexpr uint64_t STORAGE_HOST_BKP_SIZE_DEFAULT = 256ull << 20;
constexpr uint64_t STORAGE_HOST_EXT_SIZE_DEFAULT = (4ull << 30) - (256ull << 20);

// Volume 0 is "/bkp", volume 1 "/ext". The directory must exist when the
// service mounts the volume (otherwise the mount fails as on a card without
// a file system). Configuring a volume inserts the card.
void storage_host_set_volume(uint8_t volume, const std::string& directory, uint64_t size_bytes);
// Removes (false) or inserts (true) the card: without it the card does not
// come up, and once it is pulled every operation on a mounted volume answers
// FSE_NOT_READY, as the card's disk would.
void storage_host_set_card_present(bool present);
// Makes the next file open, read or write fail as the host call would with
// `host_error` (an errno value, for example EIO), once.
void storage_host_inject_error(int host_error);
// The byte counts of the file read requests served since the last call, in
// order (each request of the storage service is one back-end read).
std::vector<uint16_t> storage_host_take_read_requests(void);
// The card is the disk image at `path` (an MBR with the two partitions, or
// blank), served by the FAT back end over the SD card model as on the
// device; the directory settings above are then not used. Puts a default
// SD card with that image into the slot unless the caller inserted one
// already. False with `error` when the card cannot be inserted.
bool storage_host_set_card_image(const std::string& path, std::string* error = nullptr);
// The image given, empty while the card is host directories.
const std::string& storage_host_card_image(void);
// Pulls the image card out of the slot (the image file stays as it is).
void storage_host_eject_card_image(void);
// Forgets every setting (no card, no volumes, no image).
void storage_host_reset(void);

// Without any setting the card is the directory named by the environment
// variable BRAMBLE_SD_DIR, with the volumes in its "bkp" and "ext" folders.
