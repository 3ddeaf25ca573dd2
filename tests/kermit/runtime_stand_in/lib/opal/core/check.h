// Test stand-in for the runtime's checks while the runtime is not in the
// tree: a failed check ends the process.
#pragma once
[[noreturn]] void opal_stand_in_crash(const char* what);
#define opal_check(cond, ...) do { if(!(cond)) opal_stand_in_crash("opal_check failed: " #cond); } while(0)
