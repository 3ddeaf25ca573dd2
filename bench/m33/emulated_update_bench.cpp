// The demo update with the linked image on the emulated Cortex-M33: how fast
// it runs against real time and how many instructions a second the core
// executes.
//
// Makes the demo package with bramble-demo, installs it on a card folder, copies that onto a
// FAT16 card image (sfdisk, mkfs.fat, mcopy) in build/host/bench-out, runs
// `bramble-sim --core cortex-m33` on a fresh copy once per repetition and
// reports virtual time, wall time (best and median), their ratio and the
// instructions a second (result.json's count over the best wall time).
// Target: at least 2 times real time. Needs the device image
// (./bramble device).
//
// usage: bench_emulated_update [RUNS]   (3 runs by default)
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pack_package.h"

namespace fs = std::filesystem;

namespace {

constexpr double kTargetSpeedUp = 2.0;
constexpr uint64_t kBkpStart = 2048, kBkpSectors = 32768, kExtStart = kBkpStart + kBkpSectors;
constexpr uint64_t kSectors = 131072, kExtSectors = kSectors - kExtStart;

std::string quote(const std::string& s) { return "'" + s + "'"; }

double number_of(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

} // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path build = self.parent_path().parent_path();
    const fs::path work = build / "bench-out/emulated_update";
    const std::string sim = (build / "bin/bramble-sim").string();
    const fs::path elf = build.parent_path() / "device/bramble-updater.elf";
    if (!fs::exists(elf)) {
        fprintf(stderr, "bench_emulated_update: no device image at %s: run ./bramble device\n", elf.c_str());
        return 2;
    }
    fs::remove_all(work);
    fs::create_directories(work);
    // The demo's own package (bramble-demo makes it and runs it once on the
    // host-compiled image), installed on a fresh card folder.
    const std::string demo =
        (build / "bin/bramble-demo").string() + " --root " + quote(work.string()) + " >/dev/null 2>&1";
    std::string error;
    if (std::system(demo.c_str()) != 0 ||
        !pack_install((work / "out/demo/package").string(), (work / "card").string(), {}, &error)) {
        fprintf(stderr, "bench_emulated_update: cannot make the demo package: %s\n", error.c_str());
        return 2;
    }
    const std::string image = (work / "card.img").string();
    const std::string ext = "-i " + quote(image + "@@" + std::to_string(kExtStart * 512));
    const std::string make =
        "PATH=$PATH:/sbin:/usr/sbin; truncate -s " + std::to_string(kSectors * 512) + " " + quote(image) +
        " && printf 'label: dos\\nstart=" + std::to_string(kBkpStart) + ", size=" + std::to_string(kBkpSectors) +
        ", type=6\\nstart=" + std::to_string(kExtStart) + ", size=" + std::to_string(kExtSectors) +
        ", type=6\\n' | sfdisk -q --no-reread --no-tell-kernel " + quote(image) +
        " && mkfs.fat -F 16 -n BKP --offset " + std::to_string(kBkpStart) + " " + quote(image) + " " +
        std::to_string(kBkpSectors / 2) + " >/dev/null && mkfs.fat -F 16 -n 'BRAMBLE SD' --offset " +
        std::to_string(kExtStart) + " " + quote(image) + " " + std::to_string(kExtSectors / 2) + " >/dev/null && cd " +
        quote((work / "card/ext").string()) + " && mcopy -s " + ext +
        " .sys_update.txt .update_session.json * :: 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
        fprintf(stderr, "bench_emulated_update: cannot make the card image (sfdisk, mkfs.fat, mcopy)\n");
        return 2;
    }
    std::vector<double> walls;
    double virtual_ms = 0, instructions = 0;
    std::string outcome;
    for (int i = 0; i < repetitions; i++) {
        fs::copy_file(image, work / "run.img", fs::copy_options::overwrite_existing);
        const std::string command = sim + " --quiet --core cortex-m33 --elf " + quote(elf.string()) + " --card " +
                                    quote((work / "run.img").string()) + " --out " + quote((work / "out").string()) +
                                    " >/dev/null 2>&1";
        const auto start = std::chrono::steady_clock::now();
        std::system(command.c_str());
        walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::ifstream in(work / "out/result.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        cJSON* result = cJSON_Parse(text.c_str());
        if (result == nullptr) {
            fprintf(stderr, "bench_emulated_update: no result.json from %s\n", sim.c_str());
            return 2;
        }
        const cJSON* o = cJSON_GetObjectItemCaseSensitive(result, "outcome");
        outcome = cJSON_IsString(o) ? o->valuestring : "?";
        virtual_ms = number_of(result, "virtual_ms");
        instructions = number_of(result, "instructions");
        cJSON_Delete(result);
    }
    std::sort(walls.begin(), walls.end());
    const double best = walls.front(), median = walls[walls.size() / 2];
    printf("demo update on the emulated Cortex-M33: outcome %s (%d runs)\n", outcome.c_str(), repetitions);
    printf("  virtual time   %10.0f ms\n", virtual_ms);
    printf("  wall time      %10.1f ms best, %.1f ms median (whole bramble-sim process)\n", best, median);
    printf("  speed          %10.2f x real time (target >= %.0f x: %s)\n", virtual_ms / best, kTargetSpeedUp,
        virtual_ms / best >= kTargetSpeedUp ? "met" : "NOT met");
    printf("  instructions   %10.0f (%.1f million a second of wall time)\n", instructions, instructions / best / 1e3);
    return 0;
}
