// The run report: report.html, one page that explains a run of the virtual
// device from what bramble-sim left in its output folder (result.json,
// log.txt, screens/).
//
// The page needs nothing outside that folder and no network: its style is
// inline and its pictures are relative links into screens/. At the top the
// outcome and its reason, coloured by outcome; then the run's timeline drawn
// to scale over virtual time, one bar per stage and a mark where the run
// failed, was cut or ended; under it each panel's pictures as a filmstrip,
// each picture at the virtual time it appeared; then the log, with an anchor
// at every change of stage and its Error lines marked; result.json folded
// away at the end.
#pragma once

#include <string>

// Writes OUT/report.html. False, with the reason, when result.json cannot be
// read or the page cannot be written.
bool run_report_write(const std::string& out_dir, std::string* error);
