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
constexpr int kDemoBrightness = 100; // percent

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

// One picture a panel took, as bramble-sim names it:
// "<panel>-<seq>-<time>us.png", with its enlarged view "...-large.png".
struct Picture {
    std::string panel;
    uint64_t time_us = 0;
    std::string file;  // relative to the output folder
    std::string large; // enlarged view, relative to the output folder
};

bool parse_picture(const std::string& name, Picture* p) {
    const size_t dash = name.find('-');
    const size_t dash2 = dash == std::string::npos ? dash : name.find('-', dash + 1);
    const std::string suffix = "us.png";
    if (dash2 == std::string::npos || name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string time = name.substr(dash2 + 1, name.size() - suffix.size() - dash2 - 1);
    if (time.empty() || time.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    p->panel = name.substr(0, dash);
    p->time_us = std::stoull(time);
    p->file = "screens/" + name;
    p->large = "screens/" + name.substr(0, name.size() - 4) + "-large.png";
    return true;
}

// Every picture with its enlarged view, in order of time per panel.
std::vector<Picture> pictures_in(const fs::path& screens) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(screens, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<Picture> out;
    for (const std::string& n : names) {
        Picture p;
        if (parse_picture(n, &p) && fs::exists(screens.parent_path() / p.large)) {
            out.push_back(p);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Picture& a, const Picture& b) { return a.time_us < b.time_us; });
    return out;
}

std::vector<std::string> panels_of(const std::vector<Picture>& pictures) {
    std::vector<std::string> panels;
    for (const Picture& p : pictures) {
        if (std::find(panels.begin(), panels.end(), p.panel) == panels.end()) {
            panels.push_back(p.panel);
        }
    }
    std::sort(panels.begin(), panels.end());
    return panels;
}

// What a panel showed as a stage ended: its last picture before the next
// stage began (one from an earlier stage when this one changed nothing).
const Picture* picture_of_stage(const std::vector<Picture>& pictures, const std::string& panel, uint64_t until_us) {
    const Picture* shown = nullptr;
    for (const Picture& p : pictures) {
        if (p.panel == panel && p.time_us < until_us) {
            shown = &p;
        }
    }
    return shown;
}

std::string ms_of(uint64_t time_us) {
    char text[32];
    snprintf(text, sizeof text, "%.1f ms", double(time_us) / 1000.0);
    return text;
}

std::string figure(const Picture& p) {
    return "<figure><a href=\"" + html_escape(p.large) + "\"><img src=\"" + html_escape(p.large) + "\" alt=\"" +
           html_escape(p.panel) + " panel at " + ms_of(p.time_us) + "\" loading=\"lazy\"></a><figcaption>" +
           html_escape(p.panel) + ", " + ms_of(p.time_us) + "</figcaption></figure>";
}

struct Stage {
    uint64_t time_us;
    int stage;
    std::string status;
};

std::vector<Stage> timeline_of(const cJSON* result) {
    std::vector<Stage> stages;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(result, "timeline")) {
        const cJSON* ms = cJSON_GetObjectItemCaseSensitive(entry, "virtual_ms");
        const cJSON* stage = cJSON_GetObjectItemCaseSensitive(entry, "stage");
        const cJSON* status = cJSON_GetObjectItemCaseSensitive(entry, "status");
        if (cJSON_IsNumber(ms) && cJSON_IsNumber(stage) && cJSON_IsString(status)) {
            stages.push_back({uint64_t(ms->valuedouble) * 1000, stage->valueint, status->valuestring});
        }
    }
    return stages;
}

// A one-page report beside the results, self-contained in the output
// folder: its pictures are relative links into screens/.
void write_report(const fs::path& out) {
    const std::string log = read_text(out / "log.txt");
    const std::string result = read_text(out / "result.json");
    cJSON* json = cJSON_Parse(result.c_str());
    const std::vector<Stage> stages = timeline_of(json);
    const cJSON* outcome = cJSON_GetObjectItemCaseSensitive(json, "outcome");
    const cJSON* virtual_ms = cJSON_GetObjectItemCaseSensitive(json, "virtual_ms");
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(json, "status");
    std::ostringstream summary;
    summary << "<p>Outcome <b>" << html_escape(cJSON_IsString(outcome) ? outcome->valuestring : "unknown") << "</b>";
    if (cJSON_IsNumber(virtual_ms)) {
        summary << " after " << virtual_ms->valuedouble << " virtual ms";
    }
    if (cJSON_IsString(status)) {
        summary << "; last status: <q>" << html_escape(status->valuestring) << "</q>";
    }
    summary << ".</p>\n";
    cJSON_Delete(json);

    const std::vector<Picture> pictures = pictures_in(out / "screens");
    const std::vector<std::string> panels = panels_of(pictures);
    std::ostringstream timeline;
    if (stages.empty()) {
        timeline << "<p>The update executor reported no stage.</p>\n";
    } else {
        timeline << "<table><tr><th>virtual time</th><th>stage</th><th>status</th>";
        for (const std::string& panel : panels) {
            timeline << "<th>" << html_escape(panel) << " panel</th>";
        }
        timeline << "</tr>\n";
        for (size_t i = 0; i < stages.size(); i++) {
            const uint64_t until = i + 1 < stages.size() ? stages[i + 1].time_us : UINT64_MAX;
            timeline << "<tr><td>" << ms_of(stages[i].time_us) << "</td><td>" << stages[i].stage << "</td><td><pre>"
                     << html_escape(stages[i].status) << "</pre></td>";
            for (const std::string& panel : panels) {
                const Picture* p = picture_of_stage(pictures, panel, until);
                timeline << "<td>" << (p != nullptr ? figure(*p) : "") << "</td>";
            }
            timeline << "</tr>\n";
        }
        timeline << "</table>\n";
    }
    std::ostringstream screens;
    if (pictures.empty()) {
        screens << "<p>No pictures of the panels.</p>\n";
    } else {
        screens << "<details><summary>" << pictures.size() << " pictures, in order of time</summary>\n";
        for (const Picture& p : pictures) {
            screens << figure(p) << "\n";
        }
        screens << "</details>\n";
    }
    std::ofstream html(out / "report.html");
    html << "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Bramble update demo</title>\n"
         << "<style>body{font-family:sans-serif;margin:2em} td,th{padding:2px 12px;text-align:left;vertical-align:top}"
         << " pre{background:#f4f4f4;padding:1em;max-height:30em;overflow:auto} td "
            "pre{padding:0;margin:0;background:none}"
         << " figure{display:inline-block;margin:4px} img{image-rendering:pixelated;max-width:480px;background:#000}"
         << " figcaption{font-size:small}</style></head><body>\n"
         << "<h1>Bramble update demo</h1>\n<h2>Result</h2>\n"
         << summary.str() << "<pre>" << html_escape(result) << "</pre>\n<h2>Stage timeline</h2>\n"
         << timeline.str() << "<h2>Screens</h2>\n"
         << screens.str() << "<h2>Log</h2>\n<pre>" << html_escape(plain_log(log)) << "</pre>\n</body></html>\n";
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
            printf(
                "usage: bramble-demo [--root DIR]\n"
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
    // Both displays at full brightness: at the automatic level of a dark
    // room the pictures would be too dim to read in the report.
    for (const char* display : {"back_display", "front_display"}) {
        const fs::path config = out / "card/ext/apps_data" / display / "config.json";
        fs::create_directories(config.parent_path(), ec);
        std::ofstream(config) << "{\"brightness\": " << kDemoBrightness << "}\n";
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
                                        (out / "flash.img").string(), "--time-limit", kTimeLimitSeconds});
    write_report(out);
    printf("bramble-demo: report: %s\n", (out / "report.html").c_str());
    printf("bramble-demo: log %s, result %s, flash %s, card %s, screens %s\n", (out / "log.txt").c_str(),
        (out / "result.json").c_str(), (out / "flash.bin").c_str(), (out / "card").c_str(), (out / "screens").c_str());
    return status;
}
