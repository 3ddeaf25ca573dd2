// Reading the device's log as it came off the log port: lines of
// "<tick> ESC[<colour>m[<level>][<tag>] ESC[0m<message>" ending in CR LF.
#pragma once

#include <string>
#include <vector>

// The log without its colour escapes and carriage returns.
std::string run_log_plain(const std::string& log);

// The log's lines, plain, without their line ends.
std::vector<std::string> run_log_lines(const std::string& log);

// True for a plain line logged at Error level.
bool run_log_is_error(const std::string& plain_line);

// The stage a plain line enters ("[UpdExecWorker] Stage N, progress P"),
// or -1.
int run_log_stage_of_line(const std::string& plain_line);

// The first Error line after the update worker's first stage line, plain:
// what went wrong in the update, not in the start-up before it (bringing up
// a card logs Error lines of its own: the driver tries the MMC path first).
// Without such a line the log's first Error line; empty when there is none.
std::string run_log_update_error(const std::string& log);
