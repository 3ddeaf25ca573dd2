#pragma once
// Code page 850 and the small part of Unicode that long names need: the
// conversions between path bytes and name characters, and upper case.

#include "ff.h"

// The UTF-16 character of a code page 850 byte (0 for byte 0).
WCHAR ff_oem_to_uni(BYTE c);
// The code page 850 byte of a character, 0 when the page has none.
BYTE ff_uni_to_oem(WCHAR c);
// Upper case of a character (Latin letters of the code page; others unchanged).
WCHAR ff_uni_upper(WCHAR c);
