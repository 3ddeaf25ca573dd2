// bramble-demo: a whole update on the virtual device, from nothing.
//
// Generates the sample inputs, builds a package of all four components with
// the package builder, installs it on a fresh card, runs bramble-sim on it
// (which writes report.html beside its results).
// Everything lands in <root>/out/demo/. The exit status is bramble-sim's.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_samples.h"
#include "pack_package.h"
#include "tool_version.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitUsage = 2;
constexpr uint32_t kDemoTarget = BRAMBLE_HW_TARGET;
constexpr uint64_t kDemoTimestamp = 1767225600; // fixed, so that every demo card is the same
constexpr const char* kTimeLimitSeconds = "600";
constexpr const char* kDemoBrightness = "100"; // percent

// The pointers in argv refer to the strings in program and args, which must stay unchanged until
// execv. By convention the first entry is the program itself, and a null pointer ends the list.
int run_sim(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // When stdout is a file or pipe, buffered lines would otherwise appear after the simulator's
    // output.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(program.c_str(), argv.data());
        fprintf(stderr, "bramble-demo: %s: cannot run: %s\n", program.c_str(), strerror(errno));
        // Reached only if execv failed. _exit ends the child at once; returning would let it carry
        // on through main as a second copy and write a report.
        _exit(kExitUsage);
    }
    int status = 0;
    // A failed fork must not reach waitpid, where a pid of -1 means any child.
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
        return kExitUsage;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    std::string root = ".";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printf(
                "usage: bramble-demo [--root DIR]\n"
                "Runs a whole update on the virtual device: sample inputs, a package of all four components,\n"
                "a fresh card, bramble-sim; results and report.html in DIR/out/demo/.\n"
                "  --root DIR    the folder that gets out/demo/ (default the current folder)\n"
                "  -h, --help    this help\n"
                "  --version     the build's version record\n"
                "exit status: bramble-sim's (0 reset after a successful update), 2 bad usage\n");
            return 0;
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("%s", tool_version_text("bramble-demo").c_str());
            return 0;
        } else {
            fprintf(stderr, "bramble-demo: unknown argument %s\n", argv[i]);
            return kExitUsage;
        }
    }
    const fs::path out = fs::path(root) / "out/demo";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out, ec);
    std::string error;
    DemoSamples samples;
    PackCreateOptions pack;
    pack.out_dir = (out / "package").string();
    pack.target = kDemoTarget;
    pack.name = "Bramble demo update";
    pack.timestamp = kDemoTimestamp;
    if (!demo_samples_write((out / "inputs").string(), &samples, &error)) {
        fprintf(stderr, "bramble-demo: %s\n", error.c_str());
        return kExitUsage;
    }
    pack.firmware = {{samples.firmware, 0x08000000}};
    pack.radio = samples.radio;
    pack.m4 = samples.m4;
    pack.resources = samples.resources;
    pack.stage = samples.stage;
    if (!pack_create(pack, &error) || !pack_install(pack.out_dir, (out / "card").string(), {}, &error)) {
        fprintf(stderr, "bramble-demo: %s\n", error.c_str());
        return kExitUsage;
    }
    // A device in the field holds the updater's own assets from its last
    // update; without them the scenes would show the load-error image until
    // the resource stage has put the new ones in place.
    fs::create_directories(out / "card/ext/apps_assets", ec);
    fs::copy(fs::path(samples.resources) / "apps_assets/updater", out / "card/ext/apps_assets/updater",
        fs::copy_options::recursive, ec);
    if (ec) {
        fprintf(stderr, "bramble-demo: %s: cannot copy the updater's assets: %s\n", samples.resources.c_str(),
            ec.message().c_str());
        return kExitUsage;
    }
    const PackReport report = pack_check(pack.out_dir, uint8_t(kDemoTarget));
    for (const std::string& p : report.problems) {
        fprintf(stderr, "bramble-demo: package problem: %s\n", p.c_str());
    }
    printf("bramble-demo: package in %s, installed on %s\n", pack.out_dir.c_str(), (out / "card").c_str());
    const std::string sim = (fs::read_symlink("/proc/self/exe").parent_path() / "bramble-sim").string();
    const int status = run_sim(sim, {"--card", (out / "card").string(), "--out", out.string(), "--flash",
                                        (out / "flash.img").string(), "--time-limit", kTimeLimitSeconds,
                                        // Both displays at full brightness: at the automatic level
                                        // of a dark room the panels are dim.
                                        "--brightness", kDemoBrightness});
    printf("bramble-demo: report: %s\n", (out / "report.html").c_str());
    printf("bramble-demo: log %s, result %s, flash %s, card %s, screens %s\n", (out / "log.txt").c_str(),
        (out / "result.json").c_str(), (out / "flash.bin").c_str(), (out / "card").c_str(), (out / "screens").c_str());
    return status;
}
