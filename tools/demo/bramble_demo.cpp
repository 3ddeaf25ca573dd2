// bramble-demo: a whole update on the virtual device, from nothing.
//
// Generates the sample inputs, builds a package of all four components with
// the package builder, installs it on a fresh card, runs bramble-sim on it
// and writes a one-page report.html with the stage timeline and the screens.
// Everything lands in <root>/out/demo/. The exit status is bramble-sim's.
#include <cjson/cJSON.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demo_samples.h"
#include "pack_package.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitUsage = 2;
constexpr uint32_t kDemoTarget = BRAMBLE_HW_TARGET;
constexpr uint64_t kDemoTimestamp = 1767225600; // fixed, so that every demo card is the same
constexpr const char* kTimeLimitSeconds = "600";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The log without its colour escapes, for reading in a browser.
std::string plain_log(const std::string& log) {
    std::string out;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\x1b') {
            const size_t m = log.find('m', i);
            i = m == std::string::npos ? log.size() : m;
        } else if (log[i] != '\r') {
            out += log[i];
        }
    }
    return out;
}

void write_report(const fs::path& out) {
    const std::string log = read_text(out / "log.txt");
    const std::string result = read_text(out / "result.json");
    // The stage timeline as bramble-sim recorded the executor's reports.
    std::ostringstream timeline;
    int stages = 0;
    cJSON* json = cJSON_Parse(result.c_str());
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(json, "timeline")) {
        const cJSON* ms = cJSON_GetObjectItemCaseSensitive(entry, "virtual_ms");
        const cJSON* stage = cJSON_GetObjectItemCaseSensitive(entry, "stage");
        const cJSON* status = cJSON_GetObjectItemCaseSensitive(entry, "status");
        if (!cJSON_IsNumber(ms) || !cJSON_IsNumber(stage) || !cJSON_IsString(status)) {
            continue;
        }
        stages++;
        timeline << "<tr><td>" << ms->valuedouble << "</td><td>" << stage->valueint << "</td><td>"
                 << html_escape(status->valuestring) << "</td></tr>\n";
    }
    cJSON_Delete(json);
    std::ostringstream screens;
    if (fs::is_directory(out / "screens")) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out / "screens")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            screens << "<figure><img src=\"screens/" << html_escape(n)
                    << "\" style=\"image-rendering: pixelated; width: 480px\"><figcaption>" << html_escape(n)
                    << "</figcaption></figure>\n";
        }
    }
    std::ofstream html(out / "report.html");
    html << "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Bramble update demo</title>\n"
         << "<style>body{font-family:sans-serif;margin:2em} td,th{padding:2px 12px;text-align:left}"
         << " pre{background:#f4f4f4;padding:1em;max-height:30em;overflow:auto}</style></head><body>\n"
         << "<h1>Bramble update demo</h1>\n<h2>Result</h2>\n<pre>" << html_escape(result) << "</pre>\n"
         << "<h2>Stage timeline</h2>\n";
    if (stages == 0) {
        html << "<p>The update executor reported no stage.</p>\n";
    } else {
        html << "<table><tr><th>virtual time (ms)</th><th>stage</th><th>status</th></tr>\n" << timeline.str() << "</table>\n";
    }
    html << "<h2>Screens</h2>\n" << (screens.str().empty() ? "<p>No pictures of the panels.</p>\n" : screens.str())
         << "<h2>Log</h2>\n<pre>" << html_escape(plain_log(log)) << "</pre>\n</body></html>\n";
}

int run_sim(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(program.c_str(), argv.data());
        fprintf(stderr, "bramble-demo: %s: cannot run: %s\n", program.c_str(), strerror(errno));
        _exit(kExitUsage);
    }
    int status = 0;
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
        } else if (strcmp(argv[i], "--help") == 0) {
            printf("usage: bramble-demo [--root DIR]\n"
                   "Runs a whole update on the virtual device; results in DIR/out/demo/.\n");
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
    const PackReport report = pack_check(pack.out_dir, uint8_t(kDemoTarget));
    for (const std::string& p : report.problems) {
        fprintf(stderr, "bramble-demo: package problem: %s\n", p.c_str());
    }
    printf("bramble-demo: package in %s, installed on %s\n", pack.out_dir.c_str(), (out / "card").c_str());
    const std::string sim = (fs::read_symlink("/proc/self/exe").parent_path() / "bramble-sim").string();
    const int status = run_sim(sim, {"--card", (out / "card").string(), "--out", out.string(), "--flash",
                                     (out / "flash.img").string(), "--time-limit", kTimeLimitSeconds});
    write_report(out);
    printf("bramble-demo: report: %s\n", (out / "report.html").c_str());
    printf("bramble-demo: log %s, result %s, flash %s, card %s, screens %s\n", (out / "log.txt").c_str(),
           (out / "result.json").c_str(), (out / "flash.bin").c_str(), (out / "card").c_str(),
           (out / "screens").c_str());
    return status;
}
