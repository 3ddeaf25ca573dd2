// The demo update with the linked image on the emulated Cortex-M33: how fast
// it runs against real time and how many instructions a second the core
// executes.
//
// Makes the demo package with bramble-demo, installs it on a card folder, copies that onto a
// FAT16 card image (sfdisk, mkfs.fat, mcopy) in build/host/bench-out, runs
// `bramble-sim --core cortex-m33` on a fresh copy once per repetition and
// reports virtual time, wall time (best and median), their ratio, and the
// instructions: those the clock counted, those Unicorn executed and those
// of idle passes the clock was advanced over (result.json's
// `instructions` and `instructions_fast_forwarded`), executed ones a
// second of the best wall time. Target: at least 2 times real time. Needs
// the device image (./bramble device).
//
// With --exact, one more run with the fast-forward off
// (BRAMBLE_M33_FAST_FORWARD=0): its wall time, and whether it ended the
// same (log with its time stamps, flash, card image, SiWx917 images,
// pictures, virtual time and instruction count).
//
// usage: bench_emulated_update [RUNS] [--exact]   (3 runs by default)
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

struct Result {
    std::string outcome;
    double virtual_ms = -1, instructions = -1, fast_forwarded = -1;
};

// Runs bramble-sim once on a fresh copy of the card image (NAME.img, out-NAME/).
bool run_once(const std::string& sim, const fs::path& elf, const std::string& image, const fs::path& work,
    const std::string& name, const std::string& environment, Result* result, double* wall_ms) {
    const fs::path card = work / (name + ".img"), out = work / ("out-" + name);
    fs::copy_file(image, card, fs::copy_options::overwrite_existing);
    fs::remove_all(out);
    const std::string command = environment + sim + " --quiet --core cortex-m33 --elf " + quote(elf.string()) +
                                " --card " + quote(card.string()) + " --out " + quote(out.string()) +
                                " >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    std::system(command.c_str());
    *wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::ifstream in(out / "result.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cJSON* json = cJSON_Parse(text.c_str());
    if (json == nullptr) {
        fprintf(stderr, "bench_emulated_update: no result.json from %s\n", sim.c_str());
        return false;
    }
    const cJSON* o = cJSON_GetObjectItemCaseSensitive(json, "outcome");
    result->outcome = cJSON_IsString(o) ? o->valuestring : "?";
    result->virtual_ms = number_of(json, "virtual_ms");
    result->instructions = number_of(json, "instructions");
    result->fast_forwarded = number_of(json, "instructions_fast_forwarded");
    cJSON_Delete(json);
    return true;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    return std::string((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>()) ==
           std::string((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
}

// Every file of tree a is in tree b with the same bytes and the other way
// round, but for the names in `skip` (which hold the fast-forward count).
bool same_tree(const fs::path& a, const fs::path& b, const std::vector<std::string>& skip) {
    auto files = [&](const fs::path& root) {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && std::find(skip.begin(), skip.end(), e.path().filename()) == skip.end())
                names.push_back(fs::relative(e.path(), root).string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> names = files(a);
    if (names.empty() || names != files(b)) return false;
    for (const std::string& n : names)
        if (!same_file(a / n, b / n)) return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int repetitions = 3;
    bool exact = false;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "--exact")
            exact = true;
        else
            repetitions = std::max(1, atoi(argv[i]));
    }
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
    Result result;
    for (int i = 0; i < repetitions; i++) {
        double wall = 0;
        if (!run_once(sim, elf, image, work, "run", "", &result, &wall)) return 2;
        walls.push_back(wall);
    }
    std::sort(walls.begin(), walls.end());
    const double best = walls.front(), median = walls[walls.size() / 2];
    const double executed = result.instructions - result.fast_forwarded;
    printf("demo update on the emulated Cortex-M33: outcome %s (%d runs)\n", result.outcome.c_str(), repetitions);
    printf("  virtual time   %10.0f ms\n", result.virtual_ms);
    printf("  wall time      %10.1f ms best, %.1f ms median (whole bramble-sim process)\n", best, median);
    printf("  speed          %10.2f x real time (target >= %.0f x: %s)\n", result.virtual_ms / best, kTargetSpeedUp,
        result.virtual_ms / best >= kTargetSpeedUp ? "met" : "NOT met");
    printf("  instructions   %10.0f counted by the clock\n", result.instructions);
    printf("    executed     %10.0f (%.1f million a second of wall time)\n", executed, executed / best / 1e3);
    printf("    idle passes  %10.0f fast-forwarded (%.1f%%)\n", result.fast_forwarded,
        result.instructions > 0 ? 100.0 * result.fast_forwarded / result.instructions : 0.0);
    if (exact) {
        Result slow;
        double wall = 0;
        if (!run_once(sim, elf, image, work, "exact", "BRAMBLE_M33_FAST_FORWARD=0 ", &slow, &wall)) return 2;
        const bool same = slow.outcome == result.outcome && slow.virtual_ms == result.virtual_ms &&
                          slow.instructions == result.instructions &&
                          same_tree(work / "out-run", work / "out-exact", {"result.json", "report.html"}) &&
                          same_file(work / "run.img", work / "exact.img");
        printf("every pass executed: %.1f ms wall, %.2f x real time, %.0f instructions: %s\n", wall,
            slow.virtual_ms / wall, slow.instructions,
            same ? "the same run (log, flash, card, SiWx917 images, pictures, clock)" : "DIFFERENT");
        if (!same) return 1;
    }
    return 0;
}
