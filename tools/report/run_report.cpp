// The run report: report.html from result.json, log.txt and screens/.
#include "run_report.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "run_log.h"

namespace fs = std::filesystem;

namespace {

// How each outcome is shown: its colour at the top of the page and what it
// means for the device.
struct OutcomeLook {
    const char* outcome;
    const char* colour;
    const char* meaning;
};

// The names are the ones bramble-sim writes as "outcome" in result.json. They are compared as
// exact text, so a new outcome there needs a row here, or it gets the unknown look.
constexpr OutcomeLook kOutcomes[] = {
    {"reset", "#1b7f3b", "The update completed and the device reset."},
    {"failed", "#b3261e", "The update failed; the device waits on the failure screen."},
    {"crashed", "#6a1b9a", "The device crashed."},
    {"timeout", "#9a5b00", "The virtual time limit passed."},
    {"idle", "#9a5b00", "Every thread of the image waits for ever."},
    {"cut", "#1f5fa8", "The power was cut."},
    {"interrupted", "#1f5fa8", "The run was interrupted."},
    {"dfu", "#1f5fa8", "The device jumped to its system bootloader."},
    {"power-cycle", "#1f5fa8", "The charger cut and restored the device's power."},
};
constexpr OutcomeLook kUnknownOutcome = {"unknown", "#555555", "The run ended in an outcome this page does not know."};

// Returns a reference into the constant tables, so it stays valid after the call. An empty name,
// from a result.json without an outcome, ends at the fallback too.
const OutcomeLook& look_of(const std::string& outcome) {
    for (const OutcomeLook& l : kOutcomes) {
        if (outcome == l.outcome) return l;
    }
    return kUnknownOutcome;
}

// The error stage's bar; the others take the run's neutral blue-grey.
constexpr int kStageError = 13;
constexpr int kStageCompleted = 12;

// The page's builders depend on these selectors: timeline_section writes "bar s" and the stage
// number, end_mark writes "mark" or "mark late", log_section writes "err" and "stage". Bars, marks
// and ticks are positioned absolutely inside their track, so their percentages are shares of the
// whole run. The minimum width keeps a very short stage visible.
constexpr const char* kStyle = R"css(
body{font-family:system-ui,sans-serif;margin:0;color:#1d1d1f;background:#fafafa}
main{padding:0 1.5em 2em}
header.outcome{color:#fff;padding:1em 1.5em}
header.outcome h1{margin:0 0 .3em;font-size:1.6em}
header.outcome .reason{font-size:1.25em;margin:.2em 0;white-space:pre-line}
header.outcome .logline{font-family:monospace;background:rgba(0,0,0,.25);padding:.2em .5em;display:inline-block}
header.outcome a{color:#fff}
dl.facts{display:grid;grid-template-columns:max-content auto;gap:.1em 1em;margin:.6em 0 0}
dl.facts dt{opacity:.85}dl.facts dd{margin:0}
h2{margin:1.2em 0 .4em;font-size:1.2em}
.track{position:relative;height:30px;background:#e8e8ec;border-radius:3px}
.track.stages{margin-top:1.6em}
.bar{position:absolute;top:0;bottom:0;min-width:2px;background:#5b7083;border-right:1px solid #fff;color:#fff;
 font-size:12px;line-height:30px;overflow:hidden;white-space:nowrap;text-decoration:none;padding-left:3px;box-sizing:border-box}
.bar.s1{background:#7a8a99}.bar.s2,.bar.s3,.bar.s4{background:#3d6f99}.bar.s5,.bar.s6,.bar.s7,.bar.s8{background:#5a5aa8}
.bar.s9,.bar.s10,.bar.s11{background:#3f8a7a}.bar.s12{background:#1b7f3b}.bar.s13{background:#b3261e}
.mark{position:absolute;top:-4px;bottom:-4px;width:3px;background:#000}
.mark span{position:absolute;top:-1.4em;left:4px;font-size:12px;white-space:nowrap}
.mark.late span{left:auto;right:5px}
.axis{position:relative;height:1.4em;font-size:11px;color:#555}
.axis span{position:absolute;border-left:1px solid #999;padding-left:2px}
.ticks{height:14px;background:#f0f0f3}
.tick{position:absolute;top:0;bottom:0;width:2px;background:#333}
table.stages td,table.stages th{padding:1px 10px;text-align:left;vertical-align:top;font-size:14px}
table.stages pre{margin:0;font:inherit}
table.stages img{image-rendering:pixelated;background:#000;height:40px;display:block}
.strip h3{margin:.8em 0 .3em;font-size:1em}
.film{display:flex;gap:6px;overflow-x:auto;padding:4px 0 8px}
.film figure{margin:0;flex:none;text-align:center}
.film img{display:block;image-rendering:pixelated;background:#000;height:80px}
#strip-front .film img{height:48px}
.film figcaption{font-size:11px;color:#444}
.log{font-family:monospace;font-size:12.5px;background:#fff;border:1px solid #ddd;padding:.6em;white-space:pre;overflow:auto;max-height:40em}
.log .err{background:#fde2e0;color:#8c1d18;font-weight:bold}
.log .stage{background:#e6eefb}
.log :target{outline:2px solid #1f5fa8}
details pre{background:#fff;border:1px solid #ddd;padding:.6em;overflow:auto}
)css";

// The flag tells only whether the file opened. A file that cannot be opened reads as empty text,
// so a folder without log.txt still gets its page.
std::string read_text(const fs::path& path, bool* ok = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (ok != nullptr) *ok = bool(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each source character is translated once, so the ampersands of the added entities are not
// escaped again. Single quotes pass unchanged, so the result belongs in element text or in
// double-quoted attributes, as used throughout this page.
std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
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

// A missing key, a JSON null and a value of another type all give empty text. bramble-sim writes
// null for what it does not have, such as the status before the first report, so callers test for
// empty.
std::string json_string(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// Leaves the target untouched when there is no number, so callers set their default first and may
// ignore the answer.
bool json_number(const cJSON* object, const char* key, double* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsNumber(item)) return false;
    *out = item->valuedouble;
    return true;
}

std::string ms_text(double ms) {
    char text[32];
    // The unit changes at ten seconds: 9999 gives "9999.0 ms", 12340 gives "12.34 s".
    if (ms >= 10000) {
        snprintf(text, sizeof text, "%.2f s", ms / 1000);
    } else {
        snprintf(text, sizeof text, "%.1f ms", ms);
    }
    return text;
}

std::string percent_of(double part, double whole) {
    char text[32];
    // The run's length is cut to whole milliseconds while picture times carry microseconds, so a
    // time can lie just past the total; the clamp keeps it on the track. A total of 0 gives 0%
    // instead of a division by zero. 250 of 1000 gives "25.0000%".
    snprintf(text, sizeof text, "%.4f%%", whole > 0 ? std::clamp(part / whole * 100, 0.0, 100.0) : 0.0);
    return text;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// One picture a panel took, as bramble-sim names it:
// "<panel>-<seq>-<time>us.png", with its enlarged view "...-large.png".
struct Picture {
    std::string panel;
    std::string id; // "<panel>-<seq>", the figure's anchor
    double time_ms = 0;
    std::string file;
    std::string large;
};

// For "back-12-3400000us.png" the dashes are at 4 and 7 and the 7 characters from 8 on are the
// time. That gives panel "back", id "back-12", 3400 ms and the large view
// "screens/back-12-3400000us-large.png". The target is written only once the name has passed its
// checks.
bool parse_picture(const std::string& name, Picture* p) {
    const std::string suffix = "us.png";
    const size_t dash = name.find('-');
    const size_t dash2 = dash == std::string::npos ? dash : name.find('-', dash + 1);
    // The enlarged views end in "-large.png" and fail the suffix test, so a picture is not listed
    // twice. The suffix holds no dash, so the second dash lies before it and the length computed
    // next cannot wrap below zero.
    if (dash2 == std::string::npos || !name.ends_with(suffix)) return false;
    const std::string time = name.substr(dash2 + 1, name.size() - suffix.size() - dash2 - 1);
    if (time.empty() || time.find_first_not_of("0123456789") != std::string::npos) return false;
    p->panel = name.substr(0, dash);
    p->id = name.substr(0, dash2);
    p->time_ms = double(std::stoull(time)) / 1000.0;
    p->file = "screens/" + name;
    p->large = "screens/" + name.substr(0, name.size() - 4) + "-large.png";
    return true;
}

// Every panel's pictures in order of time, the panels by name.
std::map<std::string, std::vector<Picture>> pictures_in(const fs::path& screens) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed, a missing screens folder lists nothing instead of throwing, and
    // the page then says that there are no pictures.
    for (const auto& e : fs::directory_iterator(screens, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::map<std::string, std::vector<Picture>> panels;
    for (const std::string& n : names) {
        Picture p;
        if (parse_picture(n, &p)) panels[p.panel].push_back(p);
    }
    for (auto& [panel, list] : panels) {
        // Names sort as text, where 10 comes before 9, so time has to decide. The stable sort
        // leaves pictures of the same microsecond in name order. The stage table in
        // timeline_section relies on this order to find a stage's last picture.
        std::stable_sort(
            list.begin(), list.end(), [](const Picture& a, const Picture& b) { return a.time_ms < b.time_ms; });
    }
    return panels;
}

// One stay in a stage, in virtual milliseconds. A span ends where the next one starts.
struct StageSpan {
    double start_ms;
    double end_ms;
    int stage;
    std::string status;
};

// Each entry closes the span before it and opens one that lasts to the end of the run until a
// later entry closes it. Entries at 100 and 400 in a run of 900 give 100 to 400 and 400 to 900.
// The entries have to be in order of time, as bramble-sim appends them.
std::vector<StageSpan> stages_of(const cJSON* result, double end_ms) {
    std::vector<StageSpan> spans;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(result, "timeline")) {
        double ms = 0, stage = 0;
        // An entry lacking either number is passed over, and the span before it runs on to the
        // next usable entry.
        if (json_number(entry, "virtual_ms", &ms) && json_number(entry, "stage", &stage)) {
            if (!spans.empty()) spans.back().end_ms = ms;
            spans.push_back({ms, end_ms, int(stage), json_string(entry, "status")});
        }
    }
    return spans;
}

// Ticks every 1, 2 or 5 times a power of ten, at most ten of them.
double axis_step(double total_ms) {
    double step = 1;
    // For 34000 ms the step grows tenfold to 1000, where 34 ticks are still too many; 2000 gives
    // 17, 5000 gives 6.8, so 5000 is returned. A total of 10 or less, 0 included, keeps the step
    // of 1.
    while (total_ms / step > 10) {
        const double next[] = {step * 2, step * 5, step * 10};
        for (double n : next) {
            if (total_ms / n <= 10) return n;
        }
        step *= 10;
    }
    return step;
}

std::string axis(double total_ms) {
    std::ostringstream out;
    out << "<div class=\"axis\">";
    const double step = axis_step(total_ms);
    // The tick at 0 is drawn even for a run of length 0. The unit follows the step and not the
    // tick, so one axis does not mix units: a step of 5000 gives "0 s", "5 s", "10 s".
    for (double t = 0; t <= total_ms; t += step) {
        char label[32];
        if (step >= 1000) {
            snprintf(label, sizeof label, "%g s", t / 1000);
        } else {
            snprintf(label, sizeof label, "%g ms", t);
        }
        out << "<span style=\"left:" << percent_of(t, total_ms) << "\">" << label << "</span>";
    }
    out << "</div>\n";
    return out.str();
}

// What ended the run, marked on the timeline: the failure, a cut, a crash.
std::string end_mark(
    const std::string& outcome, const cJSON* result, const std::vector<StageSpan>& stages, double total_ms) {
    // The end of the run is the default place; the branches move the mark only when they find a
    // more exact moment.
    double at = total_ms;
    std::string label;
    if (outcome == "failed") {
        // The run goes on after the error report while the failure screen is awaited, so the mark
        // goes where the first error stage began, not to the run's end.
        for (const StageSpan& s : stages) {
            if (s.stage == kStageError) {
                at = s.start_ms;
                break;
            }
        }
        label = "failed at " + ms_text(at);
    } else if (outcome == "cut" || outcome == "interrupted" || outcome == "power-cycle" || outcome == "dfu") {
        double cut_us = 0;
        const cJSON* cut = cJSON_GetObjectItemCaseSensitive(result, "cut");
        // The cut object is there only when a cut was asked for, and holds a time only once the
        // cut was reached. Otherwise the lookup fails and the mark stays at the end of the run.
        if (json_number(cut, "virtual_us", &cut_us)) at = cut_us / 1000;
        label = outcome + " at " + ms_text(at);
    } else if (outcome == "crashed" || outcome == "timeout" || outcome == "idle") {
        label = outcome + " at " + ms_text(at);
    } else {
        // A reset or an unknown outcome gets no mark.
        return "";
    }
    // Past 60% of the track the label hangs to the left of its line, so that it does not run off
    // the right edge: 700 of 1000 ms is late, 500 is not. Testing the total first avoids dividing
    // by zero.
    const char* cls = total_ms > 0 && at / total_ms > 0.6 ? "mark late" : "mark";
    // The line is 3 px wide; taking off one pixel centres it on its moment.
    return std::string("<div class=\"") + cls + "\" style=\"left:calc(" + percent_of(at, total_ms) +
           " - 1px)\" title=\"" + html_escape(label) + "\"><span>" + html_escape(label) + "</span></div>";
}

// Everything is placed by percent_of against the same total, so bars, axis and picture ticks line
// up. The links rest on shared ids: a bar points to the stage anchor that log_section writes, a
// tick or a table image to the filmstrip figure carrying the picture's id. Changing an id means
// changing both ends.
std::string timeline_section(const std::string& outcome, const cJSON* result, const std::vector<StageSpan>& stages,
    const std::map<std::string, std::vector<Picture>>& panels, double total_ms) {
    std::ostringstream out;
    out << "<section id=\"timeline\"><h2>Timeline (" << ms_text(total_ms) << " of virtual time)</h2>\n";
    out << "<div class=\"track stages\">";
    for (const StageSpan& s : stages) {
        // A status may have several lines; the bar takes the first, and the table below shows them
        // all.
        const std::string label = std::to_string(s.stage) + " " + first_line(s.status);
        out << "<a class=\"bar s" << s.stage << "\" href=\"#log-stage-" << s.stage
            << "\" style=\"left:" << percent_of(s.start_ms, total_ms)
            << ";width:" << percent_of(s.end_ms - s.start_ms, total_ms) << "\" title=\""
            << html_escape(label + ", " + ms_text(s.start_ms) + " to " + ms_text(s.end_ms)) << "\">"
            << html_escape(label) << "</a>";
    }
    // The mark has to come before the track's closing tag, because its position is relative to the
    // track.
    out << end_mark(outcome, result, stages, total_ms) << "</div>\n" << axis(total_ms);
    // Under the timeline, on the same scale, a tick for every picture each
    // panel took; its filmstrip follows.
    for (const auto& [panel, pictures] : panels) {
        out << "<section class=\"strip\" id=\"strip-" << html_escape(panel) << "\"><h3>" << html_escape(panel)
            << " panel: " << pictures.size() << " picture" << (pictures.size() == 1 ? "" : "s") << "</h3>\n";
        out << "<div class=\"track ticks\">";
        for (const Picture& p : pictures) {
            out << "<a class=\"tick\" href=\"#" << html_escape(p.id)
                << "\" style=\"left:" << percent_of(p.time_ms, total_ms) << "\" title=\""
                << html_escape(p.id + " at " + ms_text(p.time_ms)) << "\"></a>";
        }
        out << "</div>\n<div class=\"film\">";
        for (const Picture& p : pictures) {
            out << "<figure id=\"" << html_escape(p.id) << "\"><a href=\"" << html_escape(p.large) << "\"><img src=\""
                << html_escape(p.large) << "\" alt=\"" << html_escape(panel + " panel at " + ms_text(p.time_ms))
                << "\"></a><figcaption>" << ms_text(p.time_ms) << "</figcaption></figure>";
        }
        out << "</div></section>\n";
    }
    if (panels.empty()) out << "<p>No pictures of the panels.</p>\n";
    // Every stage with what each panel showed as it ended: its last picture
    // before the next stage began (an earlier stage's when this one changed
    // nothing).
    if (!stages.empty()) {
        out << "<table class=\"stages\"><tr><th>from</th><th>for</th><th>stage</th><th>status</th>";
        // The heading and the rows walk the same map, ordered by panel name, so the columns match.
        for (const auto& panel : panels) out << "<th>" << html_escape(panel.first) << " panel as it ended</th>";
        out << "</tr>\n";
        for (const StageSpan& s : stages) {
            out << "<tr><td>" << ms_text(s.start_ms) << "</td><td>" << ms_text(s.end_ms - s.start_ms) << "</td><td>"
                << "<a href=\"#log-stage-" << s.stage << "\">" << s.stage << "</a></td><td><pre>"
                << html_escape(s.status) << "</pre></td>";
            for (const auto& [panel, pictures] : panels) {
                const Picture* shown = nullptr;
                for (const Picture& p : pictures) {
                    // The pictures are in order of time, so the last match wins. With pictures at
                    // 100, 350 and 400 and a stage ending at 400, the one at 350 is shown; the one
                    // at 400 belongs to the next stage. The last stage has no successor and
                    // includes its end. The address comparison needs s to be a reference into the
                    // vector, not a copy.
                    if (p.time_ms < s.end_ms || (&s == &stages.back() && p.time_ms <= s.end_ms)) shown = &p;
                }
                out << "<td>";
                if (shown != nullptr) {
                    out << "<a href=\"#" << html_escape(shown->id) << "\"><img src=\"" << html_escape(shown->large)
                        << "\" alt=\"" << html_escape(panel + " panel at " + ms_text(shown->time_ms)) << "\"></a>";
                }
                out << "</td>";
            }
            out << "</tr>\n";
        }
        out << "</table>\n";
    } else {
        out << "<p>The update executor reported no stage.</p>\n";
    }
    out << "</section>\n";
    return out.str();
}

// `error_line`: the Error line result.json names (anchored "first-error");
// empty: the first Error line of the log.
std::string log_section(const std::string& log, const std::string& error_line) {
    std::ostringstream out;
    out << "<section id=\"log\"><h2>Log</h2>\n<div class=\"log\">";
    bool first_error = true;
    // An id may stand only once in a page, so a stage that is entered again keeps the anchor at
    // its first line. Stages from 32 up get none.
    std::vector<bool> anchored(32, false);
    size_t n = 0;
    for (const std::string& line : run_log_lines(log)) {
        n++;
        std::string cls;
        std::string id = "L" + std::to_string(n);
        const int stage = run_log_stage_of_line(line);
        if (run_log_is_error(line)) {
            cls = "err";
            // The named line was picked from this same log by run_log_update_error, so comparing
            // the whole text finds it. If the same text occurs earlier, the earlier line takes the
            // anchor. It replaces the line's numbered id.
            if (first_error && (error_line.empty() || line == error_line)) {
                id = "first-error";
                first_error = false;
            }
        } else if (stage > 0) {
            cls = "stage";
        }
        // Separate from the choice of class above, so a stage line logged at Error level still
        // gets its anchor. The range is tested before the slot is read.
        if (stage > 0 && stage < int(anchored.size()) && !anchored[size_t(stage)]) {
            anchored[size_t(stage)] = true;
            out << "<a id=\"log-stage-" << stage << "\"></a>";
        }
        // The log block is preformatted, so the line end written after each span is what breaks
        // the lines.
        out << "<span id=\"" << id << "\"" << (cls.empty() ? "" : " class=\"" + cls + "\"") << ">" << html_escape(line)
            << "</span>\n";
    }
    if (n == 0) out << "(the log is empty)";
    out << "</div></section>\n";
    return out.str();
}

std::string header_section(const std::string& outcome, const cJSON* result, double total_ms) {
    const OutcomeLook& look = look_of(outcome);
    std::ostringstream out;
    out << "<header class=\"outcome outcome-" << html_escape(outcome) << "\" style=\"background:" << look.colour
        << "\">\n<h1>Run " << html_escape(outcome) << "</h1>\n";
    const cJSON* error = cJSON_GetObjectItemCaseSensitive(result, "error");
    const std::string message = json_string(result, "message");
    // bramble-sim writes an object here once the executor has shown the error stage, and null
    // otherwise. The object therefore decides which reason leads: the text from the device's
    // screen or the general meaning of the outcome.
    if (cJSON_IsObject(error)) {
        out << "<p class=\"reason\">" << html_escape(json_string(error, "text")) << "</p>\n";
        const std::string line = json_string(error, "log_line");
        if (!line.empty()) {
            out << "<p>First Error line of the update: <a class=\"logline\" href=\"#first-error\">" << html_escape(line)
                << "</a></p>\n";
        } else {
            out << "<p>The log has no Error line.</p>\n";
        }
    } else {
        out << "<p class=\"reason\">" << html_escape(look.meaning) << "</p>\n";
        if (!message.empty()) out << "<p>" << html_escape(message) << "</p>\n";
    }
    out << "<dl class=\"facts\"><dt>virtual time</dt><dd>" << ms_text(total_ms) << "</dd>";
    const std::string status = json_string(result, "status");
    if (!status.empty()) out << "<dt>last status</dt><dd>" << html_escape(first_line(status)) << "</dd>";
    double progress = 0;
    // The figure is null when the executor never reported; the row is then left out rather than
    // showing 0 %.
    if (json_number(result, "overall_progress", &progress)) {
        out << "<dt>overall progress</dt><dd>" << progress << " %</dd>";
    }
    const cJSON* brightness = cJSON_GetObjectItemCaseSensitive(result, "brightness");
    if (cJSON_IsObject(brightness)) {
        out << "<dt>display brightness</dt><dd>";
        const cJSON* item = nullptr;
        const char* sep = "";
        // Walks the members of the object, whose keys are in item->string. A value that is neither
        // number nor text leaves its name standing alone.
        cJSON_ArrayForEach(item, brightness) {
            out << sep << html_escape(item->string) << " ";
            if (cJSON_IsNumber(item)) {
                out << item->valueint << " %";
            } else if (cJSON_IsString(item)) {
                out << html_escape(item->valuestring);
            }
            sep = ", ";
        }
        out << "</dd>";
    }
    // Without an error object the message already stands under the reason, so this row is only for
    // the other case and the message appears once.
    if (cJSON_IsObject(error) && !message.empty())
        out << "<dt>the run ended</dt><dd>" << html_escape(message) << "</dd>";
    out << "</dl>\n</header>\n";
    return out.str();
}

} // namespace

// Works from the files alone, so result.json, log.txt and the pictures have to be complete before
// the call. Only result.json is required; a missing log or screens folder gives a page that says
// so. The reason is set just on the paths that return false.
bool run_report_write(const std::string& out_dir, std::string* error) {
    const fs::path out(out_dir);
    bool ok = false;
    const std::string result_text = read_text(out / "result.json", &ok);
    cJSON* result = ok ? cJSON_Parse(result_text.c_str()) : nullptr;
    if (result == nullptr) {
        *error = (out / "result.json").string() + (ok ? ": not JSON" : ": cannot be read");
        return false;
    }
    const std::string log = read_text(out / "log.txt");
    const std::string outcome = json_string(result, "outcome");
    double total_ms = 0;
    // The answer is ignored on purpose: without a number the total stays 0 and percent_of puts
    // everything at the left edge.
    json_number(result, "virtual_ms", &total_ms);
    const std::vector<StageSpan> stages = stages_of(result, total_ms);
    const auto panels = pictures_in(out / "screens");

    std::string title = "Bramble run: " + (outcome.empty() ? std::string("unknown") : outcome);
    const cJSON* err = cJSON_GetObjectItemCaseSensitive(result, "error");
    if (cJSON_IsObject(err)) {
        std::string text = json_string(err, "text");
        // The screen's text may have line ends, and the title is to be a single line.
        std::replace(text.begin(), text.end(), '\n', ' ');
        title += ": " + text;
    }
    std::ostringstream page;
    page << "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" << html_escape(title)
         << "</title>\n<style>" << kStyle << "</style></head><body>\n"
         << header_section(outcome, result, total_ms) << "<main>\n"
         << timeline_section(outcome, result, stages, panels, total_ms)
         << log_section(log, cJSON_IsObject(err) ? json_string(err, "log_line") : std::string())
         << "<section id=\"result\"><h2>Result</h2><details><summary>result.json</summary><pre>"
         << html_escape(result_text) << "</pre></details></section>\n</main></body></html>\n";
    // err and every item looked up belong to this tree, so it is freed only after the sections
    // have copied their text into the page. The early return above has no tree to free.
    cJSON_Delete(result);

    const fs::path path = out / "report.html";
    std::ofstream html(path, std::ios::binary | std::ios::trunc);
    html << page.str();
    // Closing before the test flushes the last buffered bytes, so a disk that fills up at the very
    // end still counts as a failed write.
    html.close();
    if (!html) {
        *error = path.string() + ": cannot be written";
        return false;
    }
    return true;
}
