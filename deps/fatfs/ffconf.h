#pragma once
// Build-time settings of the FAT file system on this device.

#define FF_VOLUMES 2     // "0:" backup volume, "1:" main volume
#define FF_MAX_SS 512    // sector size (the only one handled)
#define FF_MAX_LFN 255   // longest long name
#define FF_CODE_PAGE 850 // code page of path texts and 8.3 names
// Every time stamp written: 2024-02-23 00:00:00 (the device keeps no clock
// for the file system).
#define FF_NORTC_YEAR 2024
#define FF_NORTC_MON 2
#define FF_NORTC_MDAY 23
