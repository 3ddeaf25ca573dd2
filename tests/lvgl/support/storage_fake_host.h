// A stand-in of the storage client over a host folder, for the graphics
// library's file-system driver tests (see storage_fake_host.cpp).
#pragma once

#include <string>
#include <vector>

#include "applications/services/storage/storage.h"

struct StorageOpen {
    std::string path;
    FS_AccessMode access;
    FS_OpenMode open_mode;
};

struct Storage {
    explicit Storage(std::string root);
    std::string root;
    std::vector<StorageOpen> opens;
    std::vector<uint32_t> seeks;
    std::vector<uint16_t> name_lengths; // of every directory read
};
