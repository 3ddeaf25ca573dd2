// Installing a package onto a card image with the device's own FAT code:
// the virtual device boots with the image as its card and writes the files
// through the storage service, as the updater's card would be written.
#include "pack_card_image.h"

#include <filesystem>
#include <fstream>

#include "pack_device.h"

namespace fs = std::filesystem;

namespace {

struct TreeEntry {
    std::string path; // on the card, "/ext/..."
    bool is_directory;
    std::string data;
};

// Removes `path` and everything below it; a missing path is fine.
bool remove_tree(Storage* storage, const std::string& path, std::string* error) {
    FileInfo info;
    if (storage_common_stat(storage, path.c_str(), &info) == FSE_NOT_EXIST) return true;
    if (file_info_is_dir(&info)) {
        std::vector<std::string> children;
        File* dir = storage_file_alloc(storage);
        if (storage_dir_open(dir, path.c_str())) {
            char name[256];
            while (storage_dir_read(dir, nullptr, name, sizeof name)) children.push_back(path + "/" + name);
        }
        storage_file_free(dir);
        for (const std::string& child : children) {
            if (!remove_tree(storage, child, error)) return false;
        }
    }
    const FS_Error err = storage_common_remove(storage, path.c_str());
    if (err != FSE_OK && err != FSE_NOT_EXIST) {
        *error = path + ": cannot remove the old copy: " + storage_error_get_desc(err);
        return false;
    }
    return true;
}

bool write_card_file(Storage* storage, const std::string& path, const std::string& data, std::string* error) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS);
    size_t done = 0;
    while (ok && done < data.size()) {
        const size_t n = storage_file_write(file, data.data() + done, data.size() - done);
        if (n == 0) ok = false;
        done += n;
    }
    const FS_Error err = storage_file_get_error(file);
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    if (!ok) *error = path + ": cannot write the file on the card image: " + storage_error_get_desc(err);
    return ok;
}

} // namespace

bool pack_card_image_install(const std::string& package_dir, const std::string& name, const std::string& image,
    const std::vector<std::pair<std::string, std::string>>& card_files, std::string* error) {
    // The package is read before the device starts: the device's body only
    // writes what it is handed.
    const std::string root = "/ext/" + name;
    std::vector<TreeEntry> tree = {{root, true, ""}};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(package_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = root + "/" + fs::relative(it->path(), package_dir).generic_string();
        if (it->is_directory()) {
            tree.push_back({path, true, ""});
        } else if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in && !in.eof()) {
                *error = it->path().string() + ": cannot read the file";
                return false;
            }
            tree.push_back({path, false, std::move(data)});
        } else {
            *error = it->path().string() + ": neither a file nor a folder";
            return false;
        }
    }
    if (ec) {
        *error = package_dir + ": cannot list the package: " + ec.message();
        return false;
    }
    for (const auto& [path, data] : card_files) tree.push_back({path, false, data});

    const PackDeviceCard card{"", "", image};
    const PackDeviceRun run = pack_device_run(card, -1, [&](Storage* storage, std::vector<std::string>* results) {
        std::string why;
        bool ok = remove_tree(storage, root, &why);
        for (size_t i = 0; ok && i < tree.size(); i++) {
            const TreeEntry& e = tree[i];
            if (e.is_directory) {
                const FS_Error err = storage_common_mkdir(storage, e.path.c_str());
                if (err != FSE_OK && err != FSE_EXIST) {
                    why = e.path + ": cannot create the folder on the card image: " + storage_error_get_desc(err);
                    ok = false;
                }
            } else {
                ok = write_card_file(storage, e.path, e.data, &why);
            }
        }
        results->push_back(ok ? "" : why);
    });
    if (!run.finished || run.results.size() != 1) {
        *error = image + ": " + (run.failure.empty() ? "the virtual device stopped early" : run.failure);
        for (const std::string& e : run.errors) *error += "; " + e;
        return false;
    }
    if (!run.results[0].empty()) {
        *error = run.results[0];
        return false;
    }
    return true;
}
