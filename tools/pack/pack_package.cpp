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

#include <stdlib.h>

#include "heatshrink_encoder.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "microtar.h"
#include "pack_card_image.h"
#include "pack_device.h"
#include "pack_md5.h"

namespace fs = std::filesystem;

namespace {

// Makes, installs and checks update packages, reporting a failure as text for the caller. Creation
// writes the component files and then the manifest naming them, runs the check on the finished
// folder, and deletes what it wrote if either step fails. The check copies the package to a
// temporary card, adds the pointer and session files, lets the virtual device judge it and turns
// the verdict into a report. Installation puts the package on a real card folder or image with the
// same two files, which tell the device where the manifest is and which components to take.
constexpr size_t kTarNameMax = 100;
constexpr const char* kVolumePrefix = "/ext/";

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    // Opening a folder as a stream can succeed on Linux, so folders are ruled out by name. An
    // empty file counts as success and leaves an empty vector.
    if (!in || fs::is_directory(path)) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    // Closing flushes the buffered bytes, so a full disk may show up only here. The stream state
    // tested afterwards covers a failed open, write or close alike.
    out.close();
    return bool(out);
}

bool write_text(const std::string& path, const std::string& text) { return write_file(path, text.data(), text.size()); }

// Heatshrink sizes of the archives create writes: a 4 KB window keeps the
// device's decoder small.
constexpr uint8_t kHeatshrinkWindow = 12;
// Both sizes are exponents: matches reach back 2^12 = 4096 bytes and run up to 2^4 = 16 bytes. The
// encoder and the container header must get the same pair, since the header tells a reader how the
// data was encoded.
constexpr uint8_t kHeatshrinkLookahead = 4;
constexpr uint8_t kHeatshrinkContainerVersion = 1;

std::vector<uint8_t> gzip_bytes(const std::vector<uint8_t>& in) {
    z_stream z = {};
    // Window bits 31: a gzip wrapper (its time stamp 0, so the bytes repeat).
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives an upper limit for the compressed size, so one deflate call with Z_FINISH
    // can complete without a loop. The vector is cut to the real length afterwards.
    std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<uint8_t> heatshrink_bytes(const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out(sizeof(HeatshrinkStreamHeader));
    const HeatshrinkStreamHeader header = {
        HEATSHRINK_STREAM_MAGIC, kHeatshrinkContainerVersion, kHeatshrinkWindow, kHeatshrinkLookahead};
    // The vector starts out exactly as long as the header, so the compressed bytes appended later
    // follow it directly.
    memcpy(out.data(), &header, sizeof header);
    heatshrink_encoder* hse = heatshrink_encoder_alloc(kHeatshrinkWindow, kHeatshrinkLookahead);
    uint8_t buffer[4096];
    // Moves out everything the encoder has ready, 4096 bytes at a time. It must run after every
    // sink and finish step, because the encoder takes no new input while it still has output to
    // deliver.
    const auto drain = [&] {
        HSE_poll_res res;
        do {
            size_t n = 0;
            res = heatshrink_encoder_poll(hse, buffer, sizeof buffer, &n);
            out.insert(out.end(), buffer, buffer + n);
        } while (res == HSER_POLL_MORE);
    };
    size_t fed = 0;
    while (fed < in.size()) {
        size_t n = 0;
        // The encoder takes no more than its input buffer holds, at most 4096 bytes with this
        // window. For a 10000-byte archive the first call leaves at least 5904 bytes, so progress
        // is counted by n and not by what was offered.
        heatshrink_encoder_sink(hse, in.data() + fed, in.size() - fed, &n);
        fed += n;
        drain();
    }
    while (heatshrink_encoder_finish(hse) == HSER_FINISH_MORE) drain();
    heatshrink_encoder_free(hse);
    return out;
}

// A card of folders in the temporary folder, removed with the object.
class ScratchCard {
public:
    ScratchCard() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bramble-pack-XXXXXX";
        // mkdtemp replaces the X characters inside the string itself, so the pattern holds the
        // real folder name afterwards. On failure root_ stays empty, which ok() reports and the
        // destructor respects. A constructor cannot return an error, so callers must ask ok()
        // before using the card.
        if (mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
            std::error_code ec;
            fs::create_directories(root_ / "bkp", ec);
            fs::create_directories(root_ / "ext", ec);
        }
    }
    ~ScratchCard() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    // The object owns its folder: with a copy, the first one destroyed would delete the card under
    // the other.
    ScratchCard(const ScratchCard&) = delete;
    ScratchCard& operator=(const ScratchCard&) = delete;

    bool ok(std::string* error) const {
        if (root_.empty() || !fs::is_directory(ext())) {
            *error = "cannot make a scratch card in the temporary folder";
            return false;
        }
        return true;
    }
    fs::path ext() const { return root_ / "ext"; }
    PackDeviceCard device_card() const { return {(root_ / "bkp").string(), ext().string(), ""}; }

private:
    fs::path root_;
};

std::string session_text(const PackComponents& only) {
    cJSON* session = cJSON_CreateObject();
    cJSON_AddBoolToObject(session, "do_update_u5_firmware", only.firmware);
    // The names cross here: `m4` is the session's 917 firmware, while `firmware` is the U5 image.
    // Swapping them would switch the wrong component.
    cJSON_AddBoolToObject(session, "do_update_917_firmware", only.m4);
    cJSON_AddBoolToObject(session, "do_update_917_radio_stack", only.radio);
    cJSON_AddBoolToObject(session, "do_update_resources", only.resources);
    char* printed = cJSON_Print(session);
    const std::string text = printed;
    // cJSON_Print hands over a buffer that the caller must free, so the text is copied into the
    // string first.
    cJSON_free(printed);
    cJSON_Delete(session);
    return text;
}

// The pointer file (the manifest's path on the card, no line break) and the
// session file in the card's "ext" folder.
bool write_card_pointer(
    const fs::path& ext, const std::string& pointer, const PackComponents& only, std::string* error) {
    if (!write_text((ext / kPackPointerName).string(), pointer) ||
        !write_text((ext / kPackSessionName).string(), session_text(only))) {
        *error = ext.string() + ": cannot write the pointer or session file";
        return false;
    }
    return true;
}

// The stream is the vector given to mtar_init. An append takes all the bytes, so the full size is
// reported as written.
int vector_write(void* stream, const void* data, unsigned size) {
    auto* out = static_cast<std::vector<uint8_t>*>(stream);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return int(size);
}

// This stream can only be appended to, so reading and seeking answer with errors. Closing has
// nothing to release, as the vector belongs to the caller.
int no_read(void*, void*, unsigned) { return MTAR_EREADFAIL; }
int no_close(void*) { return 0; }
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
    // The listing is gathered completely before anything is read, because sorting needs all the
    // names and a listing error may come up midway.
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
        // Names are relative to the top folder, not to the one being listed. A folder `a` holding
        // `b.txt` thus gives the entries "a" and "a/b.txt", in that order.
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

// Follows the order of the entries, so a folder's line precedes those of its contents. A folder
// `a` with a 3-byte file `b.txt` gives "D:a" and then "F:", the 32 hash digits and ":3:a/b.txt".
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
    // All names are checked before the first byte is written, so a refusal leaves the archive
    // empty. A file name of 100 characters passes, but a folder name of 100 is refused because its
    // slash makes 101. The manifest's name is reserved at the top level only: "sub/Manifest" is a
    // different name and passes.
    for (const ResourceEntry& e : entries) {
        if (e.name == kPackResourceManifestName) {
            *error = options.resources + "/" + e.name + ": the name is taken by the resource manifest";
            return false;
        }
        // The ustar name field create writes holds 100 characters (a folder's
        // name counts its trailing "/"); the device's own name rules are
        // applied by the check of the finished package.
        if (e.name.size() + (e.is_directory ? 1 : 0) > kTarNameMax) {
            *error = options.resources + "/" + e.name + ": name longer than the archive's 100 characters";
            return false;
        }
    }
    // Made from the collected entries alone, so the manifest does not list itself.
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
            // The entry names carry no trailing slash, so it is added here for the archive; the
            // manifest's D lines go without it.
            mtar_write_dir_header(&tar, (e.name + "/").c_str());
        } else {
            mtar_write_file_header(&tar, e.name.c_str(), uint32_t(e.data.size()));
            if (!e.data.empty()) {
                mtar_write_data(&tar, e.data.data(), unsigned(e.data.size()));
            }
        }
    }
    // Writes the zero records that mark the end of a tar archive.
    mtar_finalize(&tar);
    return true;
}

// Drops the source's folders: "build/radio.bin" is stored as "radio.bin", and *name gives that
// bare name back for the manifest, which names files in its own folder.
bool copy_into_package(const std::string& source, const fs::path& out_dir, std::string* name, std::string* error) {
    std::vector<uint8_t> data;
    if (!read_file(source, &data)) {
        *error = source + ": cannot read the file";
        return false;
    }
    *name = fs::path(source).filename().string();
    if (!write_file((out_dir / *name).string(), data.data(), data.size())) {
        *error = (out_dir / *name).string() + ": cannot write the file";
        return false;
    }
    return true;
}

} // namespace

namespace {

// Everything create writes, without the check; `written` collects the files.
bool write_package(const PackCreateOptions& options, std::vector<fs::path>* written, std::string* error) {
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
    // Each section below runs only while this holds. The first failure's message therefore stays
    // in *error, and control still reaches the cJSON_Delete at the end.
    bool ok = true;
    std::string name;
    if (ok && !options.stage.empty()) {
        std::vector<uint8_t> stage;
        ok = copy_into_package(options.stage, out_dir, &name, error) && read_file(options.stage, &stage);
        if (ok) {
            written->push_back(out_dir / name);
            cJSON_AddStringToObject(manifest, "updater_stage", name.c_str());
            // This is the ordinary CRC-32 with its final inversion, unlike the one in the DFU
            // suffix. JSON numbers are doubles here, and a double holds every 32-bit value
            // exactly.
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
            elements.push_back(std::move(e));
        }
        // The DFU file is written only after all images were read, so an unreadable image leaves
        // no partial set of elements on disk.
        if (ok) {
            const std::vector<uint8_t> dfu = pack_dfuse_build(elements);
            ok = write_file((out_dir / kPackDfuName).string(), dfu.data(), dfu.size());
            // Recorded even when the write failed, because a cut-off file may exist and
            // pack_create has to remove it.
            written->push_back(out_dir / kPackDfuName);
            if (!ok) {
                *error = (out_dir / kPackDfuName).string() + ": cannot write the file";
            }
            cJSON_AddStringToObject(manifest, "updater_dfu", kPackDfuName);
        }
    }
    if (ok && !options.radio.empty()) {
        ok = copy_into_package(options.radio, out_dir, &name, error);
        written->push_back(out_dir / name);
        cJSON_AddStringToObject(manifest, "updater_sil_radio_fw", name.c_str());
    }
    if (ok && !options.m4.empty()) {
        ok = copy_into_package(options.m4, out_dir, &name, error);
        written->push_back(out_dir / name);
        cJSON_AddStringToObject(manifest, "updater_sil_fw", name.c_str());
    }
    if (ok && !options.resources.empty()) {
        std::vector<uint8_t> archive;
        ok = build_resource_archive(options, &archive, error);
        std::string archive_name = kPackResourcesName;
        // The suffix is added along with the compression, so the file written and the name in the
        // manifest agree. If the archive could not be built, this still runs on the empty vector,
        // but neither the file nor the manifest is written.
        if (options.compress == PackCompress::Gzip) {
            archive = gzip_bytes(archive);
            archive_name += ".gz";
        } else if (options.compress == PackCompress::Heatshrink) {
            archive = heatshrink_bytes(archive);
            archive_name += ".hs";
        }
        if (ok) written->push_back(out_dir / archive_name);
        if (ok && !write_file((out_dir / archive_name).string(), archive.data(), archive.size())) {
            *error = (out_dir / archive_name).string() + ": cannot write the file";
            ok = false;
        }
        cJSON_AddStringToObject(manifest, "updater_resources", archive_name.c_str());
    }
    // The manifest comes last, so it is written only when every file it names is in place.
    if (ok) {
        char* text = cJSON_Print(manifest);
        ok = write_text((out_dir / kPackManifestName).string(), std::string(text) + "\n");
        written->push_back(out_dir / kPackManifestName);
        if (!ok) {
            *error = (out_dir / kPackManifestName).string() + ": cannot write the file";
        }
        cJSON_free(text);
    }
    cJSON_Delete(manifest);
    return ok;
}

} // namespace

bool pack_create(const PackCreateOptions& options, std::string* error) {
    std::vector<fs::path> written;
    bool ok = write_package(options, &written, error);
    if (ok) {
        // What the device would refuse is not made.
        const PackReport report = pack_check(options.out_dir, std::nullopt);
        // A report that is not ok holds at least one problem, so front() is valid. The others are
        // joined with semicolons to give the caller one message.
        if (!report.ok()) {
            *error = options.out_dir + ": the device would refuse this package: " + report.problems.front();
            for (size_t i = 1; i < report.problems.size(); i++) *error += "; " + report.problems[i];
            ok = false;
        }
    }
    // Covers a failed write and a refused package alike. The output folder itself stays, and
    // errors during removal are ignored so that *error keeps the original reason.
    if (!ok) {
        std::error_code ec;
        for (const fs::path& file : written) fs::remove(file, ec);
    }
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
    // A trailing slash makes filename() empty: for "out/pkg/" the parent path is "out/pkg", whose
    // last part gives the name "pkg".
    if (name.empty()) {
        name = package.parent_path().filename().string();
    }
    // The folder's own name goes under "ext": it must stay one folder there.
    if (name.empty() || name == "." || name == "..") {
        *error = package_dir + ": the package folder needs a name of its own";
        return false;
    }
    // A regular file is taken as a card image. It gets the same pointer text, such as
    // "/ext/pkg/update.json", and the same session text as a card folder would.
    if (fs::is_regular_file(card_dir)) {
        const std::string pointer = std::string(kVolumePrefix) + name + "/" + kPackManifestName;
        return pack_card_image_install(package.string(), name, card_dir,
            {{std::string(kVolumePrefix) + kPackPointerName, pointer},
                {std::string(kVolumePrefix) + kPackSessionName, session_text(only)}},
            error);
    }
    const fs::path ext = fs::path(card_dir) / "ext";
    const fs::path destination = ext / name;
    // weakly_canonical resolves links and also accepts a path that does not exist yet, as the
    // destination may not. If both paths come out equal, the package already lies in its place,
    // and only the pointer and session files are written.
    const fs::path source = fs::weakly_canonical(package);
    const fs::path target = fs::weakly_canonical(destination);
    if (source != target) {
        // Compares whole path components, so "/a/pkg" and "/a/pkg2" do not count as nested. If one
        // path runs out first, the other lies inside it: with the card inside the package the copy
        // would go into its own source, and with the package inside its destination, clearing the
        // destination would delete the source.
        const auto [s_end, t_end] = std::mismatch(source.begin(), source.end(), target.begin(), target.end());
        if (s_end == source.end() || t_end == target.end()) {
            *error = package_dir + ": the package and its place on the card lie inside one another";
            return false;
        }
    }
    std::error_code ec;
    fs::create_directories(ext, ec);
    fs::create_directories(fs::path(card_dir) / "bkp", ec);
    // The second create_directories call overwrites `ec`, so the code speaks for "bkp" alone; the
    // folder test is what covers "ext".
    if (ec || !fs::is_directory(ext)) {
        *error = card_dir + ": cannot create the card's volume folders";
        return false;
    }
    if (source != target) {
        // Copied beside the old copy first, so a failed copy leaves the card
        // as it was.
        const fs::path staging = ext / (name + ".installing");
        // Clears what an interrupted install may have left, so that old files do not mix with the
        // new copy.
        fs::remove_all(staging, ec);
        fs::copy(package, staging, fs::copy_options::recursive, ec);
        if (ec) {
            // The reason is saved first, because the cleanup call reuses `ec` and would replace
            // it.
            const std::string reason = ec.message();
            fs::remove_all(staging, ec);
            *error = destination.string() + ": cannot copy the package: " + reason;
            return false;
        }
        // A rename cannot replace a folder that still has contents, so the old copy goes first.
        // Staging lies in the same "ext" folder, so the rename itself copies no data.
        fs::remove_all(destination, ec);
        fs::rename(staging, destination, ec);
        if (ec) {
            *error = destination.string() + ": cannot put the package in place: " + ec.message();
            return false;
        }
    }
    const std::string pointer = std::string(kVolumePrefix) + name + "/" + kPackManifestName;
    // Written after the package stands in its place, so a failed copy does not leave the card
    // pointing at it.
    return write_card_pointer(ext, pointer, only, error);
}

PackReport pack_check(
    const std::string& package, std::optional<uint8_t> device_target, const PackComponents& components) {
    PackReport report;
    fs::path manifest_path(package);
    // A folder stands for the manifest of the usual name inside it; a file is taken as the
    // manifest itself, whatever it is called.
    if (fs::is_directory(manifest_path)) {
        manifest_path /= kPackManifestName;
    }
    if (!fs::is_regular_file(manifest_path)) {
        report.problems.push_back("manifest cannot be read: " + manifest_path.string());
        return report;
    }
    // The path is made absolute so that the folder has a name even for a bare "update.json": run
    // in "/work/pkg", it gives "/work/pkg" and the name "pkg" used on the scratch card.
    const fs::path folder = fs::absolute(manifest_path).lexically_normal().parent_path();
    // The device reads the package on a card of its own: a copy, so that the
    // check only reads what it was given (the device completes the session
    // file it finds).
    std::string error;
    const ScratchCard card;
    if (!card.ok(&error)) {
        report.problems.push_back(error);
        return report;
    }
    const std::string name = folder.filename().string();
    std::error_code ec;
    fs::copy(folder, card.ext() / name, fs::copy_options::recursive, ec);
    if (ec) {
        report.problems.push_back(folder.string() + ": cannot read the package: " + ec.message());
        return report;
    }
    // An empty resource manifest: the resource stage's cleanup finds nothing
    // to remove, and says nothing about a card that has none.
    if (!write_text((card.ext() / kPackResourceManifestName).string(), "") ||
        !write_card_pointer(card.ext(), "/ext/" + name + "/" + manifest_path.filename().string(), components, &error)) {
        // write_text sets no message, unlike write_card_pointer, so an empty error means the
        // resource manifest could not be written.
        if (error.empty()) error = card.ext().string() + ": cannot write the scratch card";
        report.problems.push_back(error);
        return report;
    }
    // A missing target is passed as -1, which selects the build's own. Given targets are unsigned
    // 8-bit values, so none of them can be mistaken for it.
    const PackDeviceVerdict verdict = pack_device_check(card.device_card(), device_target ? int(*device_target) : -1);
    // The log's Error lines come before the stop status, so the causes lead the message
    // pack_create builds. Any Error line makes the report fail, even when the verdict itself is
    // accepted.
    report.problems.insert(report.problems.end(), verdict.errors.begin(), verdict.errors.end());
    report.warnings.insert(report.warnings.end(), verdict.warnings.begin(), verdict.warnings.end());
    if (!verdict.accepted) {
        report.problems.push_back("the device stops with \"" + verdict.status + "\"");
    }
    report.device_status = verdict.status;
    // What the device's later stages find wrong, where its checks do not reach.
    const auto card_file = [&card](const std::string& device_path) {
        // Maps "/ext/pkg/radio.bin" to "pkg/radio.bin" below the scratch card. The prefix has to
        // go first, because joining an absolute path would discard the card's folder and point at
        // the host's root.
        return card.ext() / fs::path(device_path).lexically_relative("/ext");
    };
    for (const auto& [path, what] :
        {std::pair{verdict.radio_path, "SiWx917 radio stack"}, std::pair{verdict.m4_path, "SiWx917 firmware"}}) {
        std::error_code size_ec;
        // An empty path means there is no such component to look at. On failure file_size returns
        // the largest value and sets the error code, so a file that cannot be measured is not
        // reported as empty.
        if (!path.empty() && fs::file_size(card_file(path), size_ec) == 0 && !size_ec) {
            report.problems.push_back(std::string(what) + " is empty: " + path);
        }
    }
    return report;
}
