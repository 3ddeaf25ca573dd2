// The demo update on the virtual device: how much faster than real time it
// runs and how much of the heap it needs at its peak.
//
// Builds the demo package, installs it on a fresh card in build/host/bench-out,
// runs bramble-sim on it once per repetition and reports virtual time, wall
// time, their ratio, the heap's minimum-ever free figure and the peak use
// (total minus that minimum: everything the image held at its busiest,
// start-up included). Targets: at least 100 times real time; peak use under
// 210 KB.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_samples.h"
#include "pack_package.h"

namespace fs = std::filesystem;

namespace {

constexpr double kTargetSpeedUp = 100.0;
constexpr double kTargetPeakHeapBytes = 210.0 * 1024;

// Runs the program with its output thrown away and waits for it; no shell
// in between, so the time measured is the program's own.
// `cpu_ms` gets the processor time of all its threads.
int run_quietly(const std::vector<std::string>& args, double* cpu_ms) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return -1;
    }
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    *cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    return status;
}

double number_of(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

} // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path work = self.parent_path().parent_path() / "bench-out/demo_update";
    const std::string sim = (self.parent_path().parent_path() / "bin/bramble-sim").string();
    fs::remove_all(work);
    std::string error;
    DemoSamples samples;
    PackCreateOptions pack;
    pack.out_dir = (work / "package").string();
    pack.target = BRAMBLE_HW_TARGET;
    pack.name = "bench";
    if (!demo_samples_write((work / "inputs").string(), &samples, &error)) {
        fprintf(stderr, "bench_demo_update: %s\n", error.c_str());
        return 2;
    }
    pack.firmware = {{samples.firmware, 0x08000000}};
    pack.radio = samples.radio;
    pack.m4 = samples.m4;
    pack.resources = samples.resources;
    pack.stage = samples.stage;
    if (!pack_create(pack, &error)) {
        fprintf(stderr, "bench_demo_update: %s\n", error.c_str());
        return 2;
    }
    double best_wall_ms = 1e300;
    std::vector<double> walls;
    double best_cpu_ms = 1e300;
    double virtual_ms = 0;
    double total = 0;
    double min_free = 0;
    std::string outcome;
    for (int i = 0; i < repetitions; i++) {
        fs::remove_all(work / "card");
        if (!pack_install(pack.out_dir, (work / "card").string(), {}, &error)) {
            fprintf(stderr, "bench_demo_update: %s\n", error.c_str());
            return 2;
        }
        const std::vector<std::string> command = {
            sim, "--quiet", "--card", (work / "card").string(), "--out", (work / "out").string()};
        const auto start = std::chrono::steady_clock::now();
        double cpu_ms = 0;
        const int status = run_quietly(command, &cpu_ms);
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (status == -1) {
            fprintf(stderr, "bench_demo_update: cannot run %s\n", sim.c_str());
            return 2;
        }
        best_wall_ms = std::min(best_wall_ms, wall_ms);
        walls.push_back(wall_ms);
        best_cpu_ms = std::min(best_cpu_ms, cpu_ms);
        std::ifstream in(work / "out/result.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        cJSON* result = cJSON_Parse(text.c_str());
        if (result == nullptr) {
            fprintf(stderr, "bench_demo_update: no result.json from %s\n", sim.c_str());
            return 2;
        }
        const cJSON* o = cJSON_GetObjectItemCaseSensitive(result, "outcome");
        outcome = cJSON_IsString(o) ? o->valuestring : "?";
        virtual_ms = number_of(result, "virtual_ms");
        const cJSON* heap = cJSON_GetObjectItemCaseSensitive(result, "heap");
        total = number_of(heap, "total");
        min_free = number_of(heap, "min_free");
        cJSON_Delete(result);
    }
    const double ratio = virtual_ms / best_wall_ms;
    const double peak = total - min_free;
    printf("demo update: outcome %s (best of %d runs)\n", outcome.c_str(), repetitions);
    printf("  virtual time   %10.0f ms\n", virtual_ms);
    std::sort(walls.begin(), walls.end());
    const double median_wall_ms = walls[walls.size() / 2];
    printf("  wall time      %10.1f ms (whole bramble-sim process, best run)\n", best_wall_ms);
    printf("  median wall    %10.1f ms (%.1f x real time; a busy host reads slower)\n", median_wall_ms,
        virtual_ms / median_wall_ms);
    printf("  cpu time       %10.1f ms (all its threads: the firmware's, the picture encoders')\n", best_cpu_ms);
    printf("  speed          %10.1f x real time (target >= %.0f x: %s)\n", ratio, kTargetSpeedUp,
        ratio >= kTargetSpeedUp ? "met" : "NOT met");
    printf("  heap min free  %10.0f of %.0f bytes\n", min_free, total);
    printf("  heap peak use  %10.0f bytes (target < %.0f: %s)\n", peak, kTargetPeakHeapBytes,
        peak < kTargetPeakHeapBytes ? "met" : "NOT met");
    if (outcome != "reset") {
        printf("  note: the update did not complete (see %s), so these figures cover only part of it\n",
            (work / "out/log.txt").c_str());
    }
    return 0;
}
