// Updates the size of a real one on the virtual device, on both card kinds.
//
// The package is generated (the same bytes every run): MCU firmware 1.5 MB,
// SiWx917 radio stack 1.8 MB, SiWx917 firmware 1.2 MB, resources of 5.7 MB in
// 505 files and 37 folders; it runs at 0.25, 1 and 4 times that size (sizes
// and file counts scaled; the firmware stops at what the writable 2 MB of flash takes),
// installed on a card folder and on a FAT32 card image made with sfdisk,
// mkfs.fat and mcopy. Each case runs bramble-sim several times and reports
// the virtual time, the wall time (best and median run), their ratio, the
// wall time of each stage (from the live log on the program's log terminal),
// the heap's peak use, the program's peak RSS, and GNU tar's time for
// `tar -xf` of the same resource archive measured in the same run. A second
// table extracts N files into one folder (N from 250 to 4,000) on a card
// folder: the wall cost per file should not grow with N.
//
// usage: bench_realistic_update [RUNS]   (3 runs a case by default)
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pack_package.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFirmwareBytes = 1'500'000;
constexpr uint64_t kRadioBytes = 1'800'000;
constexpr uint64_t kM4Bytes = 1'200'000;
constexpr uint64_t kResourceBytes = 5'700'000;
constexpr int kResourceFiles = 505;
constexpr int kResourceFolders = 37;
constexpr uint64_t kFlashRoom = 0x200000 - 0x10000; // what the writable 2 MB of flash takes, less a margin
constexpr const char* kSbinPath = "PATH=\"$PATH:/usr/sbin:/sbin\"; ";
constexpr uint64_t kImageStartSector = 2048;
constexpr uint64_t kBkpSectors = 32768;
constexpr double kTargetFolderSpeed = 300, kTargetImageSpeed = 200;
constexpr double kTargetExtractOverTar = 2.0;
constexpr double kTargetRssMb = 64;

// The stages as the table shows them.
struct StageColumn {
    const char* name;
    std::vector<int> stages;
};
const std::array<StageColumn, 5> kColumns = {{
    {"flash", {2, 3, 4}},
    {"radio", {5, 6}},
    {"m4", {7, 8}},
    {"cleanup", {9, 10}},
    {"extract", {11}},
}};
constexpr int kStageExtract = 11;
constexpr int kStageCount = 14;

// A deterministic byte source (xorshift64*).
struct Bytes {
    uint64_t state;
    uint8_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return uint8_t((state * 2685821657736338717ull) >> 56);
    }
};

bool write_file(const fs::path& path, uint64_t size, uint64_t seed) {
    fs::create_directories(path.parent_path());
    Bytes b{seed * 0x9E3779B97F4A7C15ull + 1};
    std::vector<char> data(size);
    // Half random, half runs: resources and images compress about so.
    for (uint64_t i = 0; i < size; i++) data[i] = (i / 64) % 2 ? char(b.next()) : char(i / 4096);
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), std::streamsize(size));
    return bool(out);
}

struct Package {
    double scale;
    uint64_t firmware, radio, m4, resources;
    int files, folders;
    fs::path dir;     // the package folder
    fs::path archive; // its resource archive
};

// Writes the inputs and makes the package with the package builder.
bool make_package(const fs::path& work, double scale, int one_folder_files, Package* p, std::string* error) {
    fs::remove_all(work);
    p->scale = scale;
    p->firmware = std::min<uint64_t>(uint64_t(kFirmwareBytes * scale) & ~uint64_t(3), kFlashRoom);
    p->radio = uint64_t(kRadioBytes * scale);
    p->m4 = uint64_t(kM4Bytes * scale);
    const fs::path in = work / "inputs";
    bool ok = write_file(in / "firmware.bin", p->firmware, 1) && write_file(in / "radio.rps", p->radio, 2) &&
              write_file(in / "m4.rps", p->m4, 3) && write_file(in / "stage.bin", 4096, 4);
    p->resources = 0;
    if (one_folder_files > 0) {
        p->files = one_folder_files;
        p->folders = 1;
        for (int i = 0; i < p->files && ok; i++) {
            char name[64];
            snprintf(name, sizeof(name), "many/item_%05d.bin", i);
            const uint64_t size = 512 + (i * 37) % 1024;
            ok = write_file(in / "res" / name, size, 1000 + i);
            p->resources += size;
        }
    } else {
        p->files = std::max(1, int(kResourceFiles * scale + 0.5));
        p->folders = std::max(1, int(kResourceFolders * scale + 0.5));
        const uint64_t average = kResourceBytes / kResourceFiles;
        for (int i = 0; i < p->files && ok; i++) {
            // Folders two deep: group_G/set_S, files spread over them in turn.
            const int folder = i % p->folders;
            char name[96];
            snprintf(name, sizeof(name), "group_%02d/set_%03d/asset_%04d.bin", folder / 8, folder, i);
            const uint64_t size = average / 2 + (uint64_t(i) * 7919) % average;
            ok = write_file(in / "res" / name, size, 1000 + i);
            p->resources += size;
        }
    }
    if (!ok) {
        *error = "cannot write the inputs under " + in.string();
        return false;
    }
    PackCreateOptions pack;
    pack.out_dir = (work / "package").string();
    pack.target = BRAMBLE_HW_TARGET;
    pack.name = "bench";
    pack.timestamp = 1767225600;
    pack.firmware = {{(in / "firmware.bin").string(), 0x08000000}};
    pack.radio = (in / "radio.rps").string();
    pack.m4 = (in / "m4.rps").string();
    pack.resources = (in / "res").string();
    pack.stage = (in / "stage.bin").string();
    if (!pack_create(pack, error)) return false;
    p->dir = pack.out_dir;
    p->archive = p->dir / kPackResourcesName;
    return true;
}

int shell(const std::string& command) {
    const int status = system((std::string(kSbinPath) + "{ " + command + "; } >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A card as a person makes one: an MBR, a small FAT16 "/bkp" partition and
// a FAT32 "/ext", the installed package copied on with mtools.
bool make_card_image(const fs::path& image, const fs::path& folder, uint64_t package_bytes, std::string* error) {
    // Room for the package and the extracted tree, and at least 1 GiB
    // (FAT32 needs 65,525 clusters; mkfs.fat takes 4 KiB ones at that size).
    const uint64_t ext_sectors = std::max<uint64_t>(2097152, (package_bytes * 3 / 512 + 2047) / 2048 * 2048);
    const uint64_t ext_start = kImageStartSector + kBkpSectors;
    const uint64_t sectors = ext_start + ext_sectors;
    fs::remove(image);
    const std::string img = quoted(image);
    const std::string table =
        "label: dos\\nstart=" + std::to_string(kImageStartSector) + ", size=" + std::to_string(kBkpSectors) +
        ", type=6\\nstart=" + std::to_string(ext_start) + ", size=" + std::to_string(ext_sectors) + ", type=c\\n";
    const std::string ext = "-i " + image.string() + "@@" + std::to_string(ext_start * 512);
    const std::vector<std::string> steps = {
        "truncate -s " + std::to_string(sectors * 512) + " " + img,
        "printf '" + table + "' | sfdisk -q --no-reread --no-tell-kernel " + img,
        "mkfs.fat -F 16 -n BKP --offset " + std::to_string(kImageStartSector) + " " + img + " " +
            std::to_string(kBkpSectors / 2),
        "mkfs.fat -F 32 -n 'BRAMBLE SD' --offset " + std::to_string(ext_start) + " " + img + " " +
            std::to_string(ext_sectors / 2),
        "cd " + quoted(folder / "ext") + " && mcopy -s " + ext + " .sys_update.txt .update_session.json * ::",
    };
    for (const std::string& step : steps) {
        if (shell(step) != 0) {
            *error = "card image step failed: " + step;
            return false;
        }
    }
    return true;
}

struct Run {
    int status = -1;
    double wall_ms = 0;
    double max_rss_mb = 0;
    std::vector<std::pair<double, std::string>> statuses; // wall ms at each new status the progress bar showed
    std::array<double, kStageCount> stage_wall_ms{};      // from a stage's start to the next stage's
};

// The benchmark started again as `SELF --peak-rss-file FILE PROGRAM ARGS...`
// runs PROGRAM and writes its peak RSS (KB) into FILE. A child's peak as
// wait4 reports it includes the memory its parent had when it was started
// (posix_spawn shares the parent's memory until the exec, and the parent's
// high-water mark becomes the child's), which for this benchmark, holding a
// package it has just made, is more than bramble-sim's own: the program is
// measured from a fresh process that has next to nothing.
constexpr const char* kPeakRssOption = "--peak-rss-file";

int run_measured(char** argv) {
    const pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        execv(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 127;
    }
    FILE* out = fopen(argv[2], "w");
    if (out != nullptr) {
        fprintf(out, "%ld\n", usage.ru_maxrss);
        fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs bramble-sim with its standard error on a terminal of the benchmark's
// own, where it draws its progress bar: each new status text is timed as it
// arrives (the stages are told apart afterwards from result.json's timeline).
Run run_sim(const std::vector<std::string>& sim_args, const fs::path& rss_file) {
    Run run;
    std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(), kPeakRssOption, rss_file.string()};
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    fs::remove(rss_file);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 400; // room for every status text
    ioctl(master, TIOCSWINSZ, &size);
    const std::string slave = ptsname(master);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        close(master);
        return run;
    }
    std::string text;
    for (;;) {
        char buffer[65536];
        const ssize_t n = read(master, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // EIO: the program has closed the terminal
        const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        text.append(buffer, size_t(n));
        // Each redraw: "\r[###...] NN% status\x1b[K".
        size_t end;
        while ((end = text.find("\x1b[K")) != std::string::npos) {
            const std::string line = text.substr(0, end);
            text.erase(0, end + 3);
            const size_t figure = line.find("% ");
            if (figure == std::string::npos) continue;
            const std::string status = line.substr(figure + 2);
            if (run.statuses.empty() || run.statuses.back().second != status) run.statuses.push_back({at, status});
        }
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return run;
    }
    run.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.status = status;
    std::ifstream rss(rss_file);
    long kb = 0;
    if (!(rss >> kb)) run.status = -1;
    run.max_rss_mb = double(kb) / 1024.0;
    return run;
}

double time_ms(const std::string& command) {
    const auto start = Clock::now();
    if (shell(command) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Result {
    std::string outcome;
    double virtual_ms = 0, peak_heap = 0;
    std::vector<std::pair<int, std::string>> timeline; // each stage as it began, with its status text
};

Result read_result(const fs::path& out) {
    Result r;
    std::ifstream in(out / "result.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cJSON* json = cJSON_Parse(text.c_str());
    if (json == nullptr) return r;
    const cJSON* o = cJSON_GetObjectItemCaseSensitive(json, "outcome");
    r.outcome = cJSON_IsString(o) ? o->valuestring : "?";
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(json, "virtual_ms");
    r.virtual_ms = cJSON_IsNumber(v) ? v->valuedouble : 0;
    const cJSON* heap = cJSON_GetObjectItemCaseSensitive(json, "heap");
    const cJSON* total = cJSON_GetObjectItemCaseSensitive(heap, "total");
    const cJSON* min_free = cJSON_GetObjectItemCaseSensitive(heap, "min_free");
    if (cJSON_IsNumber(total) && cJSON_IsNumber(min_free)) r.peak_heap = total->valuedouble - min_free->valuedouble;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(json, "timeline")) {
        const cJSON* stage = cJSON_GetObjectItemCaseSensitive(entry, "stage");
        const cJSON* status = cJSON_GetObjectItemCaseSensitive(entry, "status");
        if (cJSON_IsNumber(stage) && cJSON_IsString(status))
            r.timeline.push_back({stage->valueint, status->valuestring});
    }
    cJSON_Delete(json);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Case {
    Result result;
    std::vector<Run> runs;
    std::vector<double> tar_ms;
    const Run& best() const {
        return *std::min_element(
            runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.wall_ms < b.wall_ms; });
    }
};

// Each stage's wall time: its start is the first time the bar showed the
// status the stage began with (the timeline's order), its end the next
// stage's start or the program's exit.
void stage_times(const Result& result, Run* run) {
    size_t next = 0;
    int stage = -1;
    double since = 0;
    for (const auto& [stage_number, status] : result.timeline) {
        size_t k = next;
        while (k < run->statuses.size() && run->statuses[k].second != status) k++;
        if (k == run->statuses.size()) continue; // never drawn: counted with the stage before
        if (stage >= 0 && stage < kStageCount) run->stage_wall_ms[stage] += run->statuses[k].first - since;
        stage = stage_number;
        since = run->statuses[k].first;
        next = k;
    }
    if (stage >= 0 && stage < kStageCount) run->stage_wall_ms[stage] += run->wall_ms - since;
}

// One package on one card kind, `runs` times.
bool run_case(const fs::path& work, const Package& p, bool image, PackComponents only, int runs, const std::string& sim,
    Case* c, std::string* error) {
    for (int i = 0; i < runs; i++) {
        fs::remove_all(work / "card");
        fs::remove_all(work / "out");
        if (!pack_install(p.dir.string(), (work / "card").string(), only, error)) return false;
        fs::path card = work / "card";
        if (image) {
            if (!make_card_image(work / "card.img", work / "card",
                    fs::file_size(p.archive) * 2 + p.firmware + p.radio + p.m4, error))
                return false;
            card = work / "card.img";
        }
        Run run = run_sim({sim, "--time-limit", "3600", "--card", card.string(), "--out", (work / "out").string()},
            work / "peak_rss.txt");
        if (run.status == -1) {
            *error = "cannot run " + sim;
            return false;
        }
        c->result = read_result(work / "out");
        stage_times(c->result, &run);
        c->runs.push_back(run);
        // GNU tar on the same archive, on the same disk, in the same run.
        fs::remove_all(work / "tar");
        fs::create_directories(work / "tar");
        c->tar_ms.push_back(time_ms("tar -xf " + quoted(p.archive) + " -C " + quoted(work / "tar")));
    }
    return true;
}

double column_ms(const Run& r, const StageColumn& column) {
    double ms = 0;
    for (int s : column.stages) ms += r.stage_wall_ms[s];
    return ms;
}

// Everything outside the stage columns: start-up, the stages before the
// flash and after the extraction, and writing the outputs at the end.
double other_ms(const Run& r) {
    double ms = r.wall_ms;
    for (const StageColumn& column : kColumns) ms -= column_ms(r, column);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 3 && strcmp(argv[1], kPeakRssOption) == 0) return run_measured(argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path work = self.parent_path().parent_path() / "bench-out/realistic_update";
    const std::string sim = (self.parent_path().parent_path() / "bin/bramble-sim").string();
    if (shell("command -v sfdisk && command -v mkfs.fat && command -v mcopy && command -v tar") != 0) {
        fprintf(stderr, "bench_realistic_update: needs sfdisk, mkfs.fat, mcopy and tar (tools/apt.d/sdcard.txt)\n");
        return 2;
    }
    std::string error;
    printf("realistic update: best and median of %d runs a case; stage columns are the best run's wall ms\n", runs);
    printf("%-6s %-6s %9s %9s %9s %7s", "scale", "card", "virt [s]", "best[ms]", "med [ms]", "x real");
    for (const StageColumn& column : kColumns) printf(" %8s", column.name);
    printf(" %8s", "other");
    printf(" %8s %6s %7s %8s %8s\n", "tar [ms]", "x tar", "heap KB", "RSS MB", "outcome");
    bool met = true;
    std::map<bool, std::vector<std::pair<double, Run>>> per_kind; // for the per-byte growth
    std::map<bool, std::vector<Package>> packages;
    for (const double scale : {0.25, 1.0, 4.0}) {
        Package p;
        if (!make_package(work / "package", scale, 0, &p, &error)) {
            fprintf(stderr, "bench_realistic_update: %s\n", error.c_str());
            return 2;
        }
        for (const bool image : {false, true}) {
            Case c;
            if (!run_case(work / "run", p, image, {}, runs, sim, &c, &error)) {
                fprintf(stderr, "bench_realistic_update: %s\n", error.c_str());
                return 2;
            }
            const Run& best = c.best();
            std::vector<double> walls;
            double rss = 0;
            for (const Run& r : c.runs) {
                walls.push_back(r.wall_ms);
                rss = std::max(rss, r.max_rss_mb);
            }
            const double ratio = c.result.virtual_ms / best.wall_ms;
            const double tar = *std::min_element(c.tar_ms.begin(), c.tar_ms.end());
            const double over_tar = best.stage_wall_ms[kStageExtract] / tar;
            printf("%-6.2f %-6s %9.1f %9.1f %9.1f %7.1f", scale, image ? "image" : "folder", c.result.virtual_ms / 1e3,
                best.wall_ms, median(walls), ratio);
            for (const StageColumn& column : kColumns) printf(" %8.1f", column_ms(best, column));
            printf(" %8.1f", other_ms(best));
            printf(" %8.1f %6.2f %7.1f %8.1f %8s\n", tar, over_tar, c.result.peak_heap / 1024, rss,
                c.result.outcome.c_str());
            if (scale == 1.0) met = met && ratio >= (image ? kTargetImageSpeed : kTargetFolderSpeed);
            if (scale == 1.0 && !image) met = met && over_tar <= kTargetExtractOverTar;
            if (scale == 4.0) met = met && rss < kTargetRssMb;
            met = met && c.result.outcome == "reset";
            per_kind[image].push_back({scale, best});
        }
        packages[false].push_back(p);
    }
    printf(
        "sizes (1x): firmware %llu, radio %llu, m4 %llu, resources %llu bytes in %d files, %d folders"
        " (4x firmware stops at %llu)\n",
        (unsigned long long)packages[false][1].firmware, (unsigned long long)packages[false][1].radio,
        (unsigned long long)packages[false][1].m4, (unsigned long long)packages[false][1].resources,
        packages[false][1].files, packages[false][1].folders, (unsigned long long)kFlashRoom);
    // Wall time per byte of each stage, 4x against 0.25x.
    printf(
        "per-byte growth of each stage's wall time, 4x over 0.25x (target <= 1.2; other: per byte of the whole"
        " package):\n");
    const std::vector<Package>& ps = packages[false];
    const std::array<double, 5> bytes_small = {double(ps[0].firmware), double(ps[0].radio), double(ps[0].m4),
        double(ps[0].resources), double(ps[0].resources)};
    const std::array<double, 5> bytes_big = {double(ps[2].firmware), double(ps[2].radio), double(ps[2].m4),
        double(ps[2].resources), double(ps[2].resources)};
    for (const bool image : {false, true}) {
        printf("  %-6s", image ? "image" : "folder");
        const Run& small = per_kind[image][0].second;
        const Run& big = per_kind[image][2].second;
        for (size_t k = 0; k < kColumns.size(); k++) {
            const double growth =
                (column_ms(big, kColumns[k]) / bytes_big[k]) / (column_ms(small, kColumns[k]) / bytes_small[k]);
            printf(" %s %.2f", kColumns[k].name, growth);
        }
        // The rest against the whole package.
        const double total_small = bytes_small[0] + bytes_small[1] + bytes_small[2] + bytes_small[3];
        const double total_big = bytes_big[0] + bytes_big[1] + bytes_big[2] + bytes_big[3];
        printf(" other %.2f\n", (other_ms(big) / total_big) / (other_ms(small) / total_small));
    }

    // N files in one folder, resources only, on a card folder.
    printf("one folder of N files, resources only, card folder (best of %d):\n", runs);
    printf("  %6s %10s %10s %12s %10s %8s\n", "files", "virt [ms]", "extract", "us per file", "tar [ms]", "x tar");
    double first_per_file = 0, last_per_file = 0;
    for (const int files : {250, 1000, 4000}) {
        Package p;
        Case c;
        if (!make_package(work / "package", 0.01, files, &p, &error) ||
            !run_case(work / "run", p, false, {false, false, false, true}, runs, sim, &c, &error)) {
            fprintf(stderr, "bench_realistic_update: %s\n", error.c_str());
            return 2;
        }
        const Run& best = c.best();
        const double extract = best.stage_wall_ms[kStageExtract];
        const double tar = *std::min_element(c.tar_ms.begin(), c.tar_ms.end());
        const double per_file = extract * 1e3 / files;
        if (files == 250) first_per_file = per_file;
        last_per_file = per_file;
        printf("  %6d %10.0f %10.1f %12.1f %10.1f %8.2f\n", files, c.result.virtual_ms, extract, per_file, tar,
            extract / tar);
    }
    const double growth = last_per_file / first_per_file;
    printf("  per-file wall cost, 4000 over 250: %.2f (target <= 1.5)\n", growth);
    met = met && growth <= 1.5;
    printf(
        "targets (1x >= %.0fx on a folder, >= %.0fx on an image, extraction <= %.0fx tar, RSS < %.0f MB at 4x,"
        " per-file growth <= 1.5): %s\n",
        kTargetFolderSpeed, kTargetImageSpeed, kTargetExtractOverTar, kTargetRssMb, met ? "met" : "NOT met");
    return 0;
}
