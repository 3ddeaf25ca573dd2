// The C library's system calls on the device: refused.
//
// The image has no files, console, clock or processes behind the C library:
// its log goes through the runtime's handlers and its files through the
// storage service. The string formatters and scanners still bring in the
// C library's stream code, which names the low-level calls below without
// ever reaching them from a string stream; should any code reach one, the
// device stops in a crash report that names the call instead of failing
// silently. Every other system call is left undefined, so code that needs
// one fails to link.

#if defined(BRAMBLE_DEVICE)

#include <stddef.h>

#include "lib/opal/core/check.h"

extern "C" {

int _write(int, const void*, size_t) { opal_crash("Refused system call _write"); }
int _read(int, void*, size_t) { opal_crash("Refused system call _read"); }
int _close(int) { opal_crash("Refused system call _close"); }
long _lseek(int, long, int) { opal_crash("Refused system call _lseek"); }

} // extern "C"

#endif
