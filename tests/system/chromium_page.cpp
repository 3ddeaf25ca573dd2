// Headless Chromium for the report tests.
#include "chromium_page.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tool_test_support.h"

namespace fs = std::filesystem;

namespace chromium_page {

namespace {

// The probe reads the page in its frame once everything has loaded and
// writes what it found into its own body, which --dump-dom prints.
constexpr const char* kProbe = R"html(<!doctype html>
<html><body><iframe id="page" width="1280" height="1400"></iframe><pre id="probe"></pre>
<script>
const frame = document.getElementById('page');
frame.onload = () => {
  const d = frame.contentDocument;
  const out = {header: '', strips: {}, bars: 0, errors: 0, anchors: 0};
  if (d) {
    const header = d.querySelector('header');
    out.header = header ? header.innerText : '';
    for (const strip of d.querySelectorAll('.strip')) {
      const images = [...strip.querySelectorAll('img')];
      out.strips[strip.id] = {pictures: images.length,
        decoded: images.filter(i => i.complete && i.naturalWidth > 0).length};
    }
    out.bars = d.querySelectorAll('.track.stages .bar').length;
    out.errors = d.querySelectorAll('.log .err').length;
    out.anchors = d.querySelectorAll('.log a[id^="log-stage-"]').length;
  }
  document.getElementById('probe').textContent = JSON.stringify(out);
};
frame.src = 'PAGE';
</script></body></html>
)html";

std::string base_command(const std::string& chromium) {
    // The sandbox needs user namespaces a root process does not get; a
    // normal user keeps it.
    return chromium + " --headless --disable-gpu --hide-scrollbars --no-first-run --allow-file-access-from-files" +
           (geteuid() == 0 ? " --no-sandbox" : "") + " --user-data-dir=";
}

std::string unescape(std::string text) {
    // "&amp;" has to come last: "&amp;lt;" then ends as the text "&lt;", whereas decoding it first
    // would turn it into "<".
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        // The search resumes one past the character just put in, so a decoded "&" cannot start a
        // second match: "&amp;amp;" becomes "&amp;".
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            text.replace(at, strlen(from), to);
        }
    }
    return text;
}

} // namespace

// Takes the first name that is found; `why` is written only when neither is, and must not be null
// then.
std::string program(std::string* why) {
    for (const char* name : {"chromium", "chromium-browser"}) {
        if (tool_test_has_program(name)) return name;
    }
    *why = "Chromium is not installed (Debian package chromium)";
    return "";
}

std::string probe(const fs::path& page, std::string* why) {
    const std::string chromium = program(why);
    if (chromium.empty()) return "";
    const fs::path dir = page.parent_path();
    const fs::path probe_page = dir / "probe.html";
    std::string html = kProbe;
    html.replace(html.find("PAGE"), 4, "file://" + fs::absolute(page).string());
    tool_test_write(probe_page, html);
    // Standard error is dropped because the output is parsed as the page's DOM.
    const ToolTestRun r = tool_test_run(base_command(chromium) + (dir / "chromium-profile").string() +
                                        " --dump-dom file://" + fs::absolute(probe_page).string() + " 2>/dev/null");
    const std::string open = "<pre id=\"probe\">";
    const size_t at = r.out.find(open);
    // A missing opening tag carries over as npos, so one check of `end` covers both tags. Any
    // "</pre>" within the JSON is dumped escaped and cannot end the search early.
    const size_t end = at == std::string::npos ? at : r.out.find("</pre>", at);
    if (r.status != 0 || end == std::string::npos) {
        *why = "chromium --dump-dom gave status " + std::to_string(r.status) + ": " + r.out.substr(0, 400);
        return "";
    }
    // The opening tag has 16 characters: with `at` 100 and `end` 150 this takes 34 characters from
    // 116.
    return unescape(r.out.substr(at + open.size(), end - at - open.size()));
}

bool screenshot(const fs::path& page, const fs::path& png, int width, int height, std::string* why) {
    const std::string chromium = program(why);
    if (chromium.empty()) return false;
    // A picture left from an earlier run would otherwise satisfy the exists check below.
    fs::remove(png);
    const ToolTestRun r =
        tool_test_run(base_command(chromium) + (page.parent_path() / "chromium-profile").string() +
                      " --window-size=" + std::to_string(width) + "," + std::to_string(height) +
                      " --screenshot=" + png.string() + " file://" + fs::absolute(page).string() + " 2>&1");
    // Exit status 0 alone is not enough: the picture must also be there. The output in the reason
    // includes standard error here, unlike in probe().
    if (r.status != 0 || !fs::exists(png)) {
        *why = "chromium --screenshot gave status " + std::to_string(r.status) + ": " + r.out.substr(0, 400);
        return false;
    }
    return true;
}

} // namespace chromium_page
