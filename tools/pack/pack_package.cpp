// Package creation, installation and checking on the host.
//
// Everything is read whole into memory: packages are a few megabytes.
#include "pack_package.h"

#include <cjson/cJSON.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "microtar.h"
#include "pack_md5.h"

namespace fs = std::filesystem;

namespace {

// Volume paths are "/ext/" plus the relative path; the card's file system
// takes at most 255 characters.
constexpr size_t kMaxVolumePath = 255;
constexpr size_t kTarNameMax = 100;
constexpr const char* kVolumePrefix = "/ext/";

struct ManifestKey {
    const char* key;
    const char* what;
};

// The five path keys, in the order the updater prefixes them.
constexpr ManifestKey kPathKeys[] = {
    {"updater_stage", "updater stage"},
    {"updater_resources", "resource archive"},
    {"updater_sil_fw", "SiWx917 firmware"},
    {"updater_sil_radio_fw", "SiWx917 radio stack"},
    {"updater_dfu", "DFU file"},
};

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in || fs::is_directory(path)) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    out.close();
    return bool(out);
}

bool write_text(const std::string& path, const std::string& text) { return write_file(path, text.data(), text.size()); }

std::string hex32(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%08X", v);
    return text;
}

// The updater's number rule: truncate toward zero, clamp to 32 bits.
uint32_t json_to_u32(const cJSON* item) {
    if (!cJSON_IsNumber(item)) {
        return 0;
    }
    const double v = item->valuedouble;
    if (!(v > 0)) {
        return 0;
    }
    if (v >= 4294967295.0) {
        return 0xFFFFFFFFu;
    }
    return uint32_t(std::trunc(v));
}

// The updater's path_append: surrounding whitespace and "/" removed.
std::string trim_path(const std::string& path) {
    const char* strip = " \t\r\n/";
    const size_t first = path.find_first_not_of(strip);
    if (first == std::string::npos) {
        return "";
    }
    return path.substr(first, path.find_last_not_of(strip) - first + 1);
}

// Memory stream for microtar.
struct MemoryStream {
    const std::vector<uint8_t>* data;
    size_t pos;
};

int memory_read(void* stream, void* data, unsigned size) {
    auto* s = static_cast<MemoryStream*>(stream);
    if (s->pos + size > s->data->size()) {
        return MTAR_EREADFAIL;
    }
    memcpy(data, s->data->data() + s->pos, size);
    s->pos += size;
    return int(size);
}

int memory_seek(void* stream, unsigned offset) {
    auto* s = static_cast<MemoryStream*>(stream);
    if (offset > s->data->size()) {
        return MTAR_ESEEKFAIL;
    }
    s->pos = offset;
    return 0;
}

int no_write(void*, const void*, unsigned) { return MTAR_EWRITEFAIL; }
int no_close(void*) { return 0; }

constexpr mtar_ops_t kMemoryReadOps = {memory_read, no_write, memory_seek, no_close};

int vector_write(void* stream, const void* data, unsigned size) {
    auto* out = static_cast<std::vector<uint8_t>*>(stream);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return int(size);
}

int no_read(void*, void*, unsigned) { return MTAR_EREADFAIL; }
int no_seek(void*, unsigned) { return MTAR_ESEEKFAIL; }

constexpr mtar_ops_t kVectorWriteOps = {no_read, vector_write, no_seek, no_close};

struct ResourceEntry {
    std::string name; // relative, "/" separated, no trailing "/"
    bool is_directory;
    std::vector<uint8_t> data;
};

// Directories before their contents; names sorted so that the archive does
// not depend on the order the host lists a folder in.
bool collect_resources(const fs::path& root, const fs::path& dir, std::vector<ResourceEntry>* out, std::string* error) {
    std::vector<fs::directory_entry> children;
    std::error_code ec;
    for (const auto& child : fs::directory_iterator(dir, ec)) {
        children.push_back(child);
    }
    if (ec) {
        *error = dir.string() + ": cannot list the folder: " + ec.message();
        return false;
    }
    std::sort(children.begin(), children.end(),
        [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& child : children) {
        const std::string rel = fs::relative(child.path(), root).generic_string();
        if (child.is_directory()) {
            out->push_back({rel, true, {}});
            if (!collect_resources(root, child.path(), out, error)) {
                return false;
            }
        } else if (child.is_regular_file()) {
            ResourceEntry e{rel, false, {}};
            if (!read_file(child.path().string(), &e.data)) {
                *error = child.path().string() + ": cannot read the file";
                return false;
            }
            out->push_back(std::move(e));
        } else {
            *error = child.path().string() + ": neither a file nor a folder";
            return false;
        }
    }
    return true;
}

std::string resource_manifest_text(const std::vector<ResourceEntry>& entries, uint64_t timestamp) {
    std::string text = "V:1\nT:" + std::to_string(timestamp) + "\n";
    for (const ResourceEntry& e : entries) {
        if (e.is_directory) {
            text += "D:" + e.name + "\n";
        } else {
            text += "F:" + pack_md5_hex(e.data.data(), e.data.size()) + ":" + std::to_string(e.data.size()) + ":" +
                    e.name + "\n";
        }
    }
    return text;
}

bool build_resource_archive(const PackCreateOptions& options, std::vector<uint8_t>* archive, std::string* error) {
    std::vector<ResourceEntry> entries;
    if (!fs::is_directory(options.resources)) {
        *error = options.resources + ": not a readable folder";
        return false;
    }
    if (!collect_resources(options.resources, options.resources, &entries, error)) {
        return false;
    }
    for (const ResourceEntry& e : entries) {
        if (e.name == kPackResourceManifestName) {
            *error = options.resources + "/" + e.name + ": the name is taken by the resource manifest";
            return false;
        }
        const std::string problem = pack_name_problem(e.name, true, e.is_directory);
        if (!problem.empty()) {
            *error = options.resources + "/" + e.name + ": " + problem;
            return false;
        }
    }
    const std::string manifest = resource_manifest_text(entries, options.timestamp);
    mtar_t tar;
    mtar_init(&tar, 'w', &kVectorWriteOps, archive);
    // The manifest goes first: when an unpack stops half-way, the card
    // already lists every file of the new tree, so the next update's cleanup
    // still finds the ones that were written.
    mtar_write_file_header(&tar, kPackResourceManifestName, uint32_t(manifest.size()));
    mtar_write_data(&tar, manifest.data(), unsigned(manifest.size()));
    for (const ResourceEntry& e : entries) {
        if (e.is_directory) {
            mtar_write_dir_header(&tar, (e.name + "/").c_str());
        } else {
            mtar_write_file_header(&tar, e.name.c_str(), uint32_t(e.data.size()));
            if (!e.data.empty()) {
                mtar_write_data(&tar, e.data.data(), unsigned(e.data.size()));
            }
        }
    }
    mtar_finalize(&tar);
    return true;
}

bool copy_into_package(const std::string& source, const fs::path& out_dir, std::string* name, std::string* error) {
    std::vector<uint8_t> data;
    if (!read_file(source, &data)) {
        *error = source + ": cannot read the file";
        return false;
    }
    *name = fs::path(source).filename().string();
    const std::string problem = pack_name_problem(*name, false, false);
    if (!problem.empty()) {
        *error = source + ": " + problem;
        return false;
    }
    if (!write_file((out_dir / *name).string(), data.data(), data.size())) {
        *error = (out_dir / *name).string() + ": cannot write the file";
        return false;
    }
    return true;
}

bool check_package_file(const fs::path& folder, const std::string& value, const char* what, std::vector<uint8_t>* data,
    PackReport* report) {
    const std::string rel = trim_path(value);
    const std::string problem = pack_name_problem(rel, false, false);
    if (!problem.empty()) {
        report->problems.push_back(std::string(what) + " \"" + value + "\": " + problem);
        return false;
    }
    if (!read_file((folder / rel).string(), data)) {
        report->problems.push_back(std::string(what) + " \"" + value + "\" cannot be read: " + (folder / rel).string());
        return false;
    }
    return true;
}

void check_resource_manifest(const std::string& text, const std::map<std::string, const ResourceEntry*>& files,
    const std::set<std::string>& dirs, PackReport* report) {
    std::istringstream lines(text);
    std::string line;
    bool has_version = false;
    std::set<std::string> listed;
    while (std::getline(lines, line)) {
        const std::string trimmed = [&] {
            const size_t a = line.find_first_not_of(" \t\r\n");
            return a == std::string::npos ? std::string() : line.substr(a, line.find_last_not_of(" \t\r\n") - a + 1);
        }();
        if (trimmed.size() < 2) {
            continue;
        }
        const std::string value = trimmed.substr(2);
        switch (trimmed[0]) {
        case 'V': has_version = true; break;
        case 'D':
            if (dirs.count(trim_path(value)) == 0) {
                report->warnings.push_back("resource manifest lists folder \"" + value + "\" the archive lacks");
            }
            break;
        case 'F': {
            if (value.find(':') != 32) {
                report->problems.push_back(
                    "resource manifest line skipped by the device (hash is not 32 digits): " + trimmed);
                break;
            }
            const size_t size_end = value.find(':', 33);
            const std::string size_text =
                value.substr(33, size_end == std::string::npos ? std::string::npos : size_end - 33);
            if (size_text.empty() || size_text.find_first_not_of("0123456789") != std::string::npos ||
                size_end == std::string::npos) {
                report->problems.push_back("resource manifest line ends the device's walk (bad size): " + trimmed);
                return;
            }
            const std::string name = value.substr(size_end + 1);
            listed.insert(trim_path(name));
            const auto it = files.find(trim_path(name));
            if (it == files.end()) {
                report->warnings.push_back("resource manifest lists file \"" + name + "\" the archive lacks");
            } else if (pack_md5_hex(it->second->data.data(), it->second->data.size()) != value.substr(0, 32) ||
                       std::to_string(it->second->data.size()) != size_text) {
                report->problems.push_back(
                    "resource manifest hash or size of \"" + name + "\" does not match the archive");
            }
            break;
        }
        default: break;
        }
    }
    if (!has_version) {
        report->warnings.push_back("resource manifest has no V line");
    }
    for (const auto& [name, entry] : files) {
        if (name != kPackResourceManifestName && listed.count(name) == 0) {
            report->warnings.push_back(
                "\"" + name + "\" is not in the resource manifest: the next update will not remove it");
        }
    }
}

} // namespace

std::string pack_name_problem(const std::string& relative, bool tar_name, bool is_directory) {
    if (relative.empty()) {
        return "empty name";
    }
    if (tar_name && relative.size() + (is_directory ? 1 : 0) > kTarNameMax) {
        return "name longer than the archive's 100 characters";
    }
    if (strlen(kVolumePrefix) + relative.size() > kMaxVolumePath) {
        return "path longer than the card's 255 characters";
    }
    std::string component;
    std::istringstream parts(relative);
    while (std::getline(parts, component, '/')) {
        if (component == "..") {
            return "\"..\" would leave the destination folder";
        }
        if (component.empty() || component == ".") {
            continue;
        }
        for (unsigned char c : component) {
            if (c < 0x20 || strchr("\"*:<>?\\|", c) != nullptr) {
                char text[64];
                snprintf(text, sizeof text, "character 0x%02X cannot be stored on the card", c);
                return text;
            }
        }
        if (component.back() == '.' || component.back() == ' ') {
            return "a name ending in \".\" or \" \" is changed by the card's file system";
        }
    }
    return "";
}

bool pack_create(const PackCreateOptions& options, std::string* error) {
    const fs::path out_dir(options.out_dir);
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec || !fs::is_directory(out_dir)) {
        *error = options.out_dir + ": cannot create the folder";
        return false;
    }
    cJSON* manifest = cJSON_CreateObject();
    cJSON_AddNumberToObject(manifest, "version", 1);
    cJSON_AddNumberToObject(manifest, "target", options.target);
    cJSON_AddStringToObject(manifest, "update_name", options.name.c_str());
    bool ok = true;
    std::string name;
    if (ok && !options.stage.empty()) {
        std::vector<uint8_t> stage;
        ok = copy_into_package(options.stage, out_dir, &name, error) && read_file(options.stage, &stage);
        if (ok) {
            cJSON_AddStringToObject(manifest, "updater_stage", name.c_str());
            cJSON_AddNumberToObject(
                manifest, "updater_stage_crc32", double(uint32_t(crc32(0, stage.data(), uInt(stage.size())))));
        }
    }
    if (ok && !options.firmware.empty()) {
        std::vector<PackDfuElement> elements;
        for (const PackFirmwareImage& image : options.firmware) {
            PackDfuElement e{image.address, {}};
            if (!read_file(image.path, &e.data)) {
                *error = image.path + ": cannot read the file";
                ok = false;
                break;
            }
            if (image.address % kPackFlashPageSize != 0 || image.address < kPackFlashBase ||
                uint64_t(image.address) + e.data.size() >= kPackFlashEnd) {
                *error = image.path + ": address 0x" + hex32(image.address) + " is not a flash page the device writes";
                ok = false;
                break;
            }
            elements.push_back(std::move(e));
        }
        if (ok) {
            const std::vector<uint8_t> dfu = pack_dfuse_build(elements);
            ok = write_file((out_dir / kPackDfuName).string(), dfu.data(), dfu.size());
            if (!ok) {
                *error = (out_dir / kPackDfuName).string() + ": cannot write the file";
            }
            cJSON_AddStringToObject(manifest, "updater_dfu", kPackDfuName);
        }
    }
    if (ok && !options.radio.empty()) {
        ok = copy_into_package(options.radio, out_dir, &name, error);
        cJSON_AddStringToObject(manifest, "updater_sil_radio_fw", name.c_str());
    }
    if (ok && !options.m4.empty()) {
        ok = copy_into_package(options.m4, out_dir, &name, error);
        cJSON_AddStringToObject(manifest, "updater_sil_fw", name.c_str());
    }
    if (ok && !options.resources.empty()) {
        std::vector<uint8_t> archive;
        ok = build_resource_archive(options, &archive, error);
        if (ok && !write_file((out_dir / kPackResourcesName).string(), archive.data(), archive.size())) {
            *error = (out_dir / kPackResourcesName).string() + ": cannot write the file";
            ok = false;
        }
        cJSON_AddStringToObject(manifest, "updater_resources", kPackResourcesName);
    }
    if (ok) {
        char* text = cJSON_Print(manifest);
        ok = write_text((out_dir / kPackManifestName).string(), std::string(text) + "\n");
        if (!ok) {
            *error = (out_dir / kPackManifestName).string() + ": cannot write the file";
        }
        cJSON_free(text);
    }
    cJSON_Delete(manifest);
    return ok;
}

bool pack_install(
    const std::string& package_dir, const std::string& card_dir, const PackComponents& only, std::string* error) {
    const fs::path package = fs::path(package_dir).lexically_normal();
    const fs::path manifest = package / kPackManifestName;
    if (!fs::is_regular_file(manifest)) {
        *error = manifest.string() + ": no package manifest";
        return false;
    }
    std::string name = package.filename().string();
    if (name.empty()) {
        name = package.parent_path().filename().string();
    }
    const std::string problem = pack_name_problem(name + "/" + kPackManifestName, false, false);
    if (!problem.empty()) {
        *error = package_dir + ": package folder name: " + problem;
        return false;
    }
    const fs::path ext = fs::path(card_dir) / "ext";
    const fs::path destination = ext / name;
    const fs::path source = fs::weakly_canonical(package);
    const fs::path target = fs::weakly_canonical(destination);
    if (source != target) {
        const auto [s_end, t_end] = std::mismatch(source.begin(), source.end(), target.begin(), target.end());
        if (s_end == source.end() || t_end == target.end()) {
            *error = package_dir + ": the package and its place on the card lie inside one another";
            return false;
        }
    }
    std::error_code ec;
    fs::create_directories(ext, ec);
    fs::create_directories(fs::path(card_dir) / "bkp", ec);
    if (ec || !fs::is_directory(ext)) {
        *error = card_dir + ": cannot create the card's volume folders";
        return false;
    }
    if (source != target) {
        // Copied beside the old copy first, so a failed copy leaves the card
        // as it was.
        const fs::path staging = ext / (name + ".installing");
        fs::remove_all(staging, ec);
        fs::copy(package, staging, fs::copy_options::recursive, ec);
        if (ec) {
            const std::string reason = ec.message();
            fs::remove_all(staging, ec);
            *error = destination.string() + ": cannot copy the package: " + reason;
            return false;
        }
        fs::remove_all(destination, ec);
        fs::rename(staging, destination, ec);
        if (ec) {
            *error = destination.string() + ": cannot put the package in place: " + ec.message();
            return false;
        }
    }
    const std::string pointer = std::string(kVolumePrefix) + name + "/" + kPackManifestName;
    cJSON* session = cJSON_CreateObject();
    cJSON_AddBoolToObject(session, "do_update_u5_firmware", only.firmware);
    cJSON_AddBoolToObject(session, "do_update_917_firmware", only.m4);
    cJSON_AddBoolToObject(session, "do_update_917_radio_stack", only.radio);
    cJSON_AddBoolToObject(session, "do_update_resources", only.resources);
    char* session_text = cJSON_Print(session);
    const bool ok = write_text((ext / kPackPointerName).string(), pointer) &&
                    write_text((ext / kPackSessionName).string(), session_text);
    cJSON_free(session_text);
    cJSON_Delete(session);
    if (!ok) {
        *error = ext.string() + ": cannot write the pointer or session file";
    }
    return ok;
}

void pack_check_resource_archive(const std::vector<uint8_t>& archive, PackReport* report) {
    if (archive.size() < 512 || memcmp(&archive[257],
                                    "ustar\0"
                                    "00",
                                    8) != 0) {
        report->problems.push_back("resource archive is not a plain ustar archive");
        return;
    }
    MemoryStream stream{&archive, 0};
    mtar_t tar;
    mtar_init(&tar, 'r', &kMemoryReadOps, &stream);
    std::vector<ResourceEntry> entries;
    std::set<std::string> dirs;
    std::map<std::string, const ResourceEntry*> files;
    mtar_header_t header;
    int err;
    while ((err = mtar_read_header(&tar, &header)) == MTAR_ESUCCESS) {
        const std::string raw = header.name;
        const std::string name = trim_path(raw);
        const bool is_dir = header.type == MTAR_TDIR;
        if ((raw == "/" || raw.empty()) && is_dir) { // the root folder ("/" or "./")
            mtar_next(&tar);
            continue;
        }
        const std::string problem = pack_name_problem(name, false, is_dir);
        if (!problem.empty()) {
            report->problems.push_back("archive entry \"" + raw + "\": " + problem);
        }
        if (is_dir || header.type == MTAR_TREG) {
            const size_t slash = name.rfind('/');
            const std::string parent = slash == std::string::npos ? "" : name.substr(0, slash);
            if (!parent.empty() && dirs.count(parent) == 0) {
                report->problems.push_back("archive entry \"" + raw + "\" comes before its folder \"" + parent +
                                           "\" (the device does not create missing folders)");
            }
        }
        if (is_dir) {
            dirs.insert(name);
        } else if (header.type == MTAR_TREG) {
            ResourceEntry e{name, false, std::vector<uint8_t>(header.size)};
            if (header.size > 0 && mtar_read_data(&tar, e.data.data(), header.size) != MTAR_ESUCCESS) {
                report->problems.push_back("archive entry \"" + raw + "\" is cut short");
                return;
            }
            entries.push_back(std::move(e));
        } else {
            report->warnings.push_back("archive entry \"" + raw + "\" is of a type the device does not extract");
        }
        err = mtar_next(&tar);
        if (err != MTAR_ESUCCESS) {
            break;
        }
    }
    if (err != MTAR_ENULLRECORD) {
        report->problems.push_back(std::string("resource archive unreadable: ") + mtar_strerror(err));
        return;
    }
    for (const ResourceEntry& e : entries) {
        files[e.name] = &e;
    }
    const auto manifest = files.find(kPackResourceManifestName);
    if (manifest == files.end()) {
        report->warnings.push_back("resource archive holds no \"Manifest\": the next update cannot clean up");
        return;
    }
    const std::vector<uint8_t>& text = manifest->second->data;
    check_resource_manifest(std::string(text.begin(), text.end()), files, dirs, report);
}

PackReport pack_check(const std::string& package, std::optional<uint8_t> device_target) {
    PackReport report;
    fs::path manifest_path(package);
    if (fs::is_directory(manifest_path)) {
        manifest_path /= kPackManifestName;
    }
    const fs::path folder = manifest_path.parent_path();
    std::vector<uint8_t> text;
    if (!read_file(manifest_path.string(), &text)) {
        report.problems.push_back("manifest cannot be read: " + manifest_path.string());
        return report;
    }
    if (text.empty()) {
        report.problems.push_back("manifest is empty: " + manifest_path.string());
        return report;
    }
    cJSON* json = cJSON_ParseWithLength(reinterpret_cast<const char*>(text.data()), text.size());
    if (json == nullptr) {
        report.problems.push_back("manifest is not JSON: " + manifest_path.string());
        return report;
    }
    const uint32_t version = json_to_u32(cJSON_GetObjectItemCaseSensitive(json, "version"));
    const uint8_t target = uint8_t(json_to_u32(cJSON_GetObjectItemCaseSensitive(json, "target")));
    const uint32_t stage_crc = json_to_u32(cJSON_GetObjectItemCaseSensitive(json, "updater_stage_crc32"));
    std::string paths[std::size(kPathKeys)];
    for (size_t i = 0; i < std::size(kPathKeys); i++) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, kPathKeys[i].key);
        paths[i] = cJSON_IsString(item) ? item->valuestring : "";
    }
    cJSON_Delete(json);

    if (version != 1) {
        report.problems.push_back("manifest version " + std::to_string(version) + ", the device needs 1");
    }
    if (device_target && *device_target != target) {
        report.problems.push_back(
            "manifest target " + std::to_string(target) + ", device target " + std::to_string(*device_target));
    }
    std::vector<uint8_t> files[std::size(kPathKeys)];
    bool readable[std::size(kPathKeys)] = {};
    for (size_t i = 0; i < std::size(kPathKeys); i++) {
        if (!paths[i].empty()) {
            readable[i] = check_package_file(folder, paths[i], kPathKeys[i].what, &files[i], &report);
        }
    }
    if (paths[0].empty()) {
        report.problems.push_back("manifest names no updater stage");
    } else if (readable[0]) {
        const uint32_t crc = uint32_t(crc32(0, files[0].data(), uInt(files[0].size())));
        if (crc != stage_crc) {
            report.problems.push_back(
                "updater stage CRC mismatch: manifest " + hex32(stage_crc) + ", file " + hex32(crc));
        }
    }
    if (readable[1]) {
        pack_check_resource_archive(files[1], &report);
    }
    for (size_t i : {2, 3}) {
        if (readable[i] && files[i].empty()) {
            report.problems.push_back(std::string(kPathKeys[i].what) + " is empty");
        }
    }
    if (readable[4]) {
        const PackDfuCheck dfu = pack_dfuse_check(files[4]);
        report.problems.insert(report.problems.end(), dfu.problems.begin(), dfu.problems.end());
        report.warnings.insert(report.warnings.end(), dfu.warnings.begin(), dfu.warnings.end());
    }
    return report;
}
