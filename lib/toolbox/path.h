// Joining and splitting "/"-separated paths in OpalStrings.
//
// Before any joining a path is cleaned: space, tab, CR and LF are trimmed from
// both ends, then every trailing "/" is removed. Suffixes lose surrounding
// white space and "/" characters, so a joined suffix always stays below the
// path. Stateless; safe from any thread. Null arguments are failed checks.
#pragma once

#include "lib/opal/core/opal_string.h"

// path = cleaned path + "/" + cleaned suffix.
void path_append(OpalString* path, const char* suffix);

// result = path, then path_append(result, suffix).
void path_concat(const char* path, const char* suffix, OpalString* result);

// result = the cleaned path cut before its last "/"; a path without "/" stays
// whole, and "/ext" gives the empty text.
void path_extract_dirname(const char* path, OpalString* result);
