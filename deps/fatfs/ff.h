#pragma once
// FAT file system (our own implementation of the FatFs interface): FAT12,
// FAT16, FAT32 and exFAT volumes with long file names, on 512-byte-sector
// disks reached through the disk calls of diskio.h.
//
// Build-time configuration of this device (fixed, see ffconf.h):
// - two logical volumes, "0:" and "1:", each mapped to a physical drive and
//   partition by VolToPart (partition 0: the first FAT volume found, either
//   a whole-disk volume or the first MBR partition holding one);
// - no relative paths: a path without a drive prefix is on volume 0;
// - long names up to 255 characters; path texts are code page 850 bytes;
// - no file sharing lock and no reentrancy: the caller serialises every call;
// - no clock: every time stamp written is 2024-02-23 00:00:00;
// - exFAT volumes are read and written like FAT ones (files up to 2^64 - 1
//   bytes); names compare case-insensitively by the Latin letters of the
//   code page, which the up-case table written by f_mkfs also holds.
//
// Objects (FATFS, FIL, DIR) are caller-owned plain structures; a file or
// directory object is valid only between a successful open and its close,
// and only while its volume stays mounted (a remount invalidates it).

#include <stddef.h>
#include <stdint.h>

#include "ffconf.h"

typedef unsigned int UINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef uint16_t WCHAR;
typedef char TCHAR;
typedef DWORD LBA_t;
typedef QWORD FSIZE_t; // file sizes and positions (FAT files stay below 4 GiB)

// Results. Every call answers one of these.
typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,            // a disk call failed
    FR_INT_ERR,             // the volume's structures are inconsistent
    FR_NOT_READY,           // the disk is not ready (no card, removed)
    FR_NO_FILE,             // the file does not exist
    FR_NO_PATH,             // a directory on the path does not exist
    FR_INVALID_NAME,        // a name the volume cannot hold, or the root where a file is meant
    FR_DENIED,              // refused: directory full, volume full, read-only, directory not empty
    FR_EXIST,               // the name exists already
    FR_INVALID_OBJECT,      // the file or directory object is not open
    FR_WRITE_PROTECTED,     // the disk refuses writes
    FR_INVALID_DRIVE,       // the drive prefix names no volume
    FR_NOT_ENABLED,         // the volume has no registered work area
    FR_NO_FILESYSTEM,       // no FAT volume was found
    FR_MKFS_ABORTED,        // f_mkfs/f_fdisk cannot lay out the volume
    FR_TIMEOUT,             // not used (no reentrancy)
    FR_LOCKED,              // not used (no sharing lock)
    FR_NOT_ENOUGH_CORE,     // the work buffer is too small
    FR_TOO_MANY_OPEN_FILES, // not used
    FR_INVALID_PARAMETER,   // an argument out of range, or an option not built in
} FRESULT;

// Open modes of f_open.
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

// Format options of f_mkfs.
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08 // whole disk without a partition table (partition 0 only)

// Volume types (FATFS::fs_type).
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

// Attribute bits (FILINFO::fattrib).
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_DIR 0x10
#define AM_ARC 0x20

// One entry of the volume map: physical drive and partition (1..4, or 0
// for the first FAT volume found on the drive).
typedef struct {
    BYTE pd;
    BYTE pt;
} PARTITION;
// Defined by the system's disk glue (tests define their own).
extern PARTITION VolToPart[FF_VOLUMES];

// A mounted volume. Invariant while mounted: 2 <= last_clst < n_fatent,
// free_clst <= n_fatent - 2 or 0xFFFFFFFF (unknown).
typedef struct {
    BYTE fs_type;    // 0: not mounted, else FS_FAT12..FS_EXFAT
    BYTE pdrv;       // physical drive
    BYTE ldrv;       // logical volume number
    BYTE n_fats;     // FAT copies (1 or 2)
    BYTE wflag;      // win[] holds changes not yet written
    BYTE fsi_flag;   // FSInfo needs writing (FAT32)
    WORD id;         // mount identity, checked by file and directory objects
    WORD n_rootdir;  // root directory entries (FAT12/16)
    WORD csize;      // sectors per cluster
    DWORD last_clst; // last allocated cluster (search hint)
    DWORD free_clst; // free clusters, 0xFFFFFFFF when not known
    DWORD n_fatent;  // clusters + 2
    DWORD fsize;     // sectors per FAT
    LBA_t volbase;   // first sector of the volume
    LBA_t fatbase;   // first sector of the first FAT
    LBA_t dirbase;   // root directory: first sector (FAT12/16) or cluster (FAT32, exFAT)
    LBA_t database;  // first sector of cluster 2
    LBA_t fsi_sect;  // FSInfo sector (FAT32), 0 when none
    LBA_t bitbase;   // first sector of the allocation bitmap (exFAT)
    LBA_t winsect;   // sector held in win[], 0xFFFFFFFF when none
    BYTE win[FF_MAX_SS];
} FATFS;

// What file and directory objects share: their volume and first cluster,
// and on exFAT where their entry set lies (the directory holding it).
typedef struct {
    FATFS* fs;       // volume, null when not open
    WORD id;         // fs->id at open
    BYTE attr;       // attributes
    BYTE stat;       // exFAT: 0x02 when the clusters are contiguous (no FAT chain)
    DWORD sclust;    // first cluster (0: no data / FAT12/16 root)
    FSIZE_t objsize; // size in bytes (files; exFAT directories, 0 for the root)
    DWORD c_scl;     // exFAT: first cluster of the directory holding the entry set
    FSIZE_t c_size;  // exFAT: that directory's size (0: its chain decides)
    BYTE c_stat;     // exFAT: that directory's stat
    DWORD c_ofs;     // exFAT: index of the set's first entry, 0xFFFFFFFF for the root
} FFOBJID;

typedef struct {
    FFOBJID obj;
    BYTE flag;      // FA_ access bits plus the internal dirty/modified bits
    BYTE err;       // sticky error: a file that failed stays failed
    FSIZE_t fptr;   // read/write position
    DWORD clust;    // cluster of fptr (of fptr - 1 on a cluster boundary)
    LBA_t sect;     // sector held in buf[], 0 when none
    LBA_t dir_sect; // sector of the directory entry
    UINT dir_ofs;   // byte offset of the entry in that sector
    BYTE buf[FF_MAX_SS];
} FIL;

typedef struct {
    FFOBJID obj;
    DWORD dptr;    // index of the current entry
    DWORD clust;   // cluster of that entry (0: the fixed FAT12/16 root)
    LBA_t sect;    // sector of that entry, 0 at the end
    DWORD blk_ofs; // index of the first entry of the found name (its long-name entries)
} DIR;

typedef struct {
    FSIZE_t fsize;               // file size
    WORD fdate;                  // modification date (bits: year-1980 15..9, month 8..5, day 4..0)
    WORD ftime;                  // modification time (hour 15..11, minute 10..5, second/2 4..0)
    BYTE fattrib;                // AM_ bits
    TCHAR altname[13];           // the 8.3 name (empty on exFAT)
    TCHAR fname[FF_MAX_LFN + 1]; // the long name (or the 8.3 name); empty at a directory's end
} FILINFO;

// ---- Volumes ----
// opt 1 mounts at once (answering the mount's result), 0 defers to first use.
// fs null unregisters the volume.
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
// label: at least 12 bytes for FAT; vsn may be null.
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
// "N:TEXT": sets the label of volume N (FAT labels are kept in upper case);
// an empty text removes it.
// exFAT labels keep their case.
FRESULT f_setlabel(const TCHAR* label);
// Creates a file system on the volume of path; au is the cluster size in
// bytes (0: chosen by size), work a buffer of len >= 512 bytes. FM_ANY
// makes exFAT from 32 GiB on; FM_EXFAT alone always.
FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len);
// Writes an MBR on drive pdrv with up to four partitions: szt[i] <= 100 is
// a percentage of the disk, above it a sector count; sizes are rounded down
// to whole cylinders, the first partition starts on the second track.
FRESULT f_fdisk(BYTE pdrv, const LBA_t szt[], void* work);

// ---- Files ----
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
// Beyond the end a file open for writing grows (contents undefined), one
// open for reading only stops at its end.
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);

#define f_size(fp) ((fp)->obj.objsize)
#define f_tell(fp) ((fp)->fptr)
#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_error(fp) ((fp)->err)
#define f_rewind(fp) f_lseek((fp), 0)
#define f_rewinddir(dp) f_readdir((dp), 0)

// ---- Directories and names ----
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
// fno null rewinds; at the end fno->fname is empty.
FRESULT f_readdir(DIR* dp, FILINFO* fno);
// The root itself has no entry: FR_INVALID_NAME.
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
// A file or an empty directory (a non-empty one: FR_DENIED).
FRESULT f_unlink(const TCHAR* path);
FRESULT f_mkdir(const TCHAR* path);
