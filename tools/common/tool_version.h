// --version of the host programs: the program's name and the build's version
// record, with the same fields the image logs in its version block at
// start-up (the programs and the image come from one build).
#pragma once

#include <string>

std::string tool_version_text(const char* program);
