#pragma once
// The long-name rules of a path segment given as code page 850 bytes, for
// every back end that must store names as a FAT volume does (the host's card
// folders too, so this header needs none of FatFs's types). FF_MAX_LFN
// (ffconf.h) is the longest name, counted before trailing dots and spaces go.

#include <stdbool.h>
#include <stddef.h>

#include "ffconf.h"

// True for a byte a long name may hold: not a control character, DEL or one
// of "*:<>?| (the separators / and \ end a segment before this is asked).
bool ff_name_byte_allowed(unsigned char c);
// The length of the segment's first `length` bytes without its trailing dots
// and spaces, which are not part of a FAT name.
size_t ff_name_trimmed_length(const char* name, size_t length);
