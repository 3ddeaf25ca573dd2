#pragma once
// A stand-in of the storage client for the archive tests: the storage.h
// calls served directly on the calling thread over a host folder, which
// holds the card's "/ext" volume in <root>/ext. Like the real service it
// refuses "." and ".." path segments, needs parents to exist, keeps a handle
// "open" after a failed open and refuses to remove non-empty folders. Tests
// can also limit the bytes the card takes (a full card) and read back every
// file open with the virtual time it happened at.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "applications/services/storage/storage.h"

struct FakeOpen {
    std::string path;
    uint32_t tick; // opal_get_tick() at the attempt
    bool ok;
};

Storage* storage_fake_create(const std::filesystem::path& root);
void storage_fake_destroy(Storage* storage);
// Writes beyond this many bytes in total are cut short (the card is full).
void storage_fake_limit_writes(Storage* storage, uint64_t bytes);
const std::vector<FakeOpen>& storage_fake_opens(Storage* storage);
// Handles still open (leak check).
int storage_fake_open_handles(Storage* storage);
