// Pages opened in Debian's headless Chromium, as a person would open them:
// what the browser shows (the text it renders, the pictures it decoded) and a
// screenshot.
#pragma once

#include <filesystem>
#include <string>

namespace chromium_page {

// The browser's command, empty (with the reason) when there is none.
std::string program(std::string* why);

// What the browser shows of `page` after it has loaded, read by a probe page
// that holds it in a frame: JSON with
//   "header": the rendered text of the page's <header>,
//   "strips": {panel id: {"pictures": N, "decoded": M}} for every .strip,
//   "bars": the timeline's stage bars, "errors": the log's Error lines,
//   "anchors": the log's stage anchors.
// Empty, with the reason, when the browser did not run.
std::string probe(const std::filesystem::path& page, std::string* why);

// A screenshot of `page` at width x height, as PNG.
bool screenshot(
    const std::filesystem::path& page, const std::filesystem::path& png, int width, int height, std::string* why);

} // namespace chromium_page
