// Host half of the crash's platform operations (see
// lib/opal/core/crash_platform.h).
//
// The virtual device has no processor registers to capture: the report shows
// them as 0, so crash reports are the same bytes on every run. The halt ends
// the virtual device's run with the outcome "crashed" (sim_device_halt); no
// firmware code runs again. Without a run in progress (firmware called
// directly by a test) the process aborts with the crash's message.
#pragma once
