// FAT12/16/32 and exFAT file system with long names over the disk calls of
// diskio.h.
//
// Method: one sector window per volume (FATFS::win) serves every FAT and
// directory access; it is written back before another sector is loaded
// and mirrored into the second FAT when it holds a first-FAT sector. Each
// file has its own data sector buffer; whole sectors move straight between
// the caller's buffer and the disk. A directory is walked entry by entry,
// long-name entries collected in front of their 8.3 entry and accepted only
// when their ordinals run down to 1 and their checksum matches.
//
// Not reentrant: the caller serialises every call.
#include "ff.h"

#include <string.h>

#include "diskio.h"
#include "ff_name.h"
#include "ff_unicode.h"

namespace {

// ---- Constants ----

constexpr UINT SS = FF_MAX_SS;
constexpr UINT DIR_ENTRY = 32;
// At 512-byte sectors this is 16. It turns an entry index into a sector and a place in that
// sector: entry 37 lies in the directory's third sector (37 / 16 = 2) at byte (37 % 16) * 32 =
// 160.
constexpr UINT ENTRIES_PER_SECTOR = SS / DIR_ENTRY;
constexpr DWORD MAX_DIR_ENTRIES = 0x10000;  // a directory is at most 2 MiB
constexpr DWORD FAT12_MAX_CLUSTERS = 4084;  // clusters below 4085: FAT12
constexpr DWORD FAT16_MAX_CLUSTERS = 65524; // below 65525: FAT16
constexpr DWORD FAT32_MAX_CLUSTERS = 0x0FFFFFF5;
// Stands in free_clst and last_clst for a value nobody has worked out yet. It is larger than every
// possible cluster count, so the range tests against n_fatent sort it out without a separate flag.
constexpr DWORD UNKNOWN = 0xFFFFFFFF;
constexpr DWORD DISK_FAILED = 0xFFFFFFFF; // cluster calls: a disk call failed
// No valid link has the value 1, so it can share the return value with real cluster numbers.
// Callers must test for BROKEN and DISK_FAILED before comparing with n_fatent, because DISK_FAILED
// would otherwise pass for the end of a chain.
constexpr DWORD BROKEN = 1;               // cluster calls: inconsistent FAT
// Put in winsect when the window holds nothing usable, so that the next move_window() reads from
// the disk instead of taking the buffer for the wanted sector.
constexpr LBA_t NO_SECTOR = 0xFFFFFFFF;

// Boot sector fields.
constexpr UINT BS_JMP = 0;
constexpr UINT BS_OEM = 3;
constexpr UINT BPB_BYTS_PER_SEC = 11;
constexpr UINT BPB_SEC_PER_CLUS = 13;
constexpr UINT BPB_RSVD_SEC_CNT = 14;
constexpr UINT BPB_NUM_FATS = 16;
constexpr UINT BPB_ROOT_ENT_CNT = 17;
constexpr UINT BPB_TOT_SEC16 = 19;
constexpr UINT BPB_MEDIA = 21;
constexpr UINT BPB_FAT_SZ16 = 22;
constexpr UINT BPB_SEC_PER_TRK = 24;
constexpr UINT BPB_NUM_HEADS = 26;
constexpr UINT BPB_HIDD_SEC = 28;
constexpr UINT BPB_TOT_SEC32 = 32;
constexpr UINT BS16_DRV_NUM = 36;
constexpr UINT BS16_BOOT_SIG = 38;
constexpr UINT BS16_VOL_ID = 39;
constexpr UINT BS16_VOL_LAB = 43;
constexpr UINT BS16_FIL_SYS_TYPE = 54;
constexpr UINT BPB_FAT_SZ32 = 36;
constexpr UINT BPB_EXT_FLAGS = 40;
constexpr UINT BPB_FS_VER = 42;
constexpr UINT BPB_ROOT_CLUS = 44;
constexpr UINT BPB_FS_INFO = 48;
constexpr UINT BPB_BK_BOOT_SEC = 50;
constexpr UINT BS32_DRV_NUM = 64;
constexpr UINT BS32_BOOT_SIG = 66;
constexpr UINT BS32_VOL_ID = 67;
constexpr UINT BS32_VOL_LAB = 71;
constexpr UINT BS32_FIL_SYS_TYPE = 82;
constexpr UINT BS_SIGNATURE = 510;

// FSInfo sector.
constexpr UINT FSI_LEAD_SIG = 0;
constexpr UINT FSI_STRUC_SIG = 484;
constexpr UINT FSI_FREE_COUNT = 488;
constexpr UINT FSI_NXT_FREE = 492;
constexpr UINT FSI_TRAIL_SIG = 508;

// MBR.
constexpr UINT MBR_TABLE = 446;
constexpr UINT PTE_SIZE = 16;
constexpr UINT PTE_BOOT = 0;
constexpr UINT PTE_ST_HEAD = 1;
constexpr UINT PTE_SYSTEM = 4;
constexpr UINT PTE_ED_HEAD = 5;
constexpr UINT PTE_ST_LBA = 8;
constexpr UINT PTE_SIZ_LBA = 12;

// Directory entry fields.
constexpr UINT DIR_NAME = 0;
constexpr UINT DIR_ATTR = 11;
constexpr UINT DIR_NT_RES = 12;
constexpr UINT DIR_CRT_TIME = 14;
constexpr UINT DIR_CRT_DATE = 16;
constexpr UINT DIR_LST_ACC_DATE = 18;
constexpr UINT DIR_FST_CLUS_HI = 20;
constexpr UINT DIR_WRT_TIME = 22;
constexpr UINT DIR_WRT_DATE = 24;
constexpr UINT DIR_FST_CLUS_LO = 26;
constexpr UINT DIR_FILE_SIZE = 28;
constexpr UINT LDIR_ORD = 0;
constexpr UINT LDIR_CHKSUM = 13;
constexpr BYTE LDIR_LAST = 0x40;
constexpr BYTE AM_VOL = 0x08;
constexpr BYTE AM_LFN = 0x0F;
constexpr BYTE AM_MASK = 0x3F;
constexpr BYTE DELETED = 0xE5;
constexpr BYTE NT_BODY_LOWER = 0x08;
constexpr BYTE NT_EXT_LOWER = 0x10;
constexpr UINT LFN_CHARS = 13;
constexpr UINT LFN_MAX_ENTRIES = 20; // 255 characters
// Where the 13 characters of a long-name entry sit.
constexpr BYTE lfn_offsets[LFN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// File flags beyond the FA_ access bits.
constexpr BYTE FA_MODIFIED = 0x40; // the entry needs updating
// Kept apart from FA_MODIFIED because the two end at different times: file_flush() settles the
// sector buffer, while only f_sync() settles size, first cluster and time in the directory.
constexpr BYTE FA_DIRTY = 0x80;    // buf[] differs from the disk

// exFAT boot sector fields.
constexpr UINT XBS_MUST_BE_ZERO = 11;
constexpr UINT XBS_VOL_OFS = 64;
constexpr UINT XBS_VOL_LEN = 72;
constexpr UINT XBS_FAT_OFS = 80;
constexpr UINT XBS_FAT_LEN = 84;
constexpr UINT XBS_HEAP_OFS = 88;
constexpr UINT XBS_N_CLUSTERS = 92;
constexpr UINT XBS_ROOT_CLUS = 96;
constexpr UINT XBS_VOL_ID = 100;
constexpr UINT XBS_FS_REV = 104;
constexpr UINT XBS_VOL_FLAGS = 106;
constexpr UINT XBS_SECTOR_SHIFT = 108;
constexpr UINT XBS_CLUSTER_SHIFT = 109;
constexpr UINT XBS_N_FATS = 110;
constexpr UINT XBS_DRIVE = 111;
constexpr UINT XBS_PERCENT_USED = 112;
constexpr UINT XBS_BOOT_CODE = 120;
constexpr UINT XBOOT_REGION = 12; // sectors of a boot region (the backup follows)

// exFAT directory entries.
constexpr BYTE ET_BITMAP = 0x81;
constexpr BYTE ET_UPCASE = 0x82;
constexpr BYTE ET_LABEL = 0x83;
constexpr BYTE ET_FILE = 0x85;
constexpr BYTE ET_STREAM = 0xC0;
constexpr BYTE ET_NAME = 0xC1;
constexpr BYTE ET_IN_USE = 0x80;
constexpr UINT XDIR_SEC_COUNT = 1;
constexpr UINT XDIR_SET_SUM = 2;
constexpr UINT XDIR_ATTR = 4;
constexpr UINT XDIR_CRT_TIME = 8;
constexpr UINT XDIR_MOD_TIME = 12;
constexpr UINT XDIR_ACC_TIME = 16;
constexpr UINT XDIR_GEN_FLAGS = 33; // in the stream entry (second of the set)
constexpr UINT XDIR_NAME_LEN = 35;
constexpr UINT XDIR_NAME_HASH = 36;
constexpr UINT XDIR_VALID_LEN = 40;
constexpr UINT XDIR_FST_CLUS = 52;
constexpr UINT XDIR_DATA_LEN = 56;
constexpr UINT XDIR_LABEL_LEN = 1;
constexpr UINT XDIR_LABEL = 2;
constexpr UINT XDIR_ENT_FST_CLUS = 20; // bitmap and up-case entries
constexpr UINT XDIR_ENT_DATA_LEN = 24;
constexpr UINT XDIR_UPCASE_SUM = 4;
constexpr UINT XNAME_CHARS = 15;
constexpr UINT XSET_MAX = 19; // file, stream and 17 name entries
constexpr BYTE XF_ALLOC_POSSIBLE = 0x01;
constexpr BYTE XF_NO_FAT_CHAIN = 0x02; // also FFOBJID::stat
constexpr UINT XLABEL_MAX = 11;
// Stored in c_ofs for the root directory, which has no entry set of its own.
// exfat_store_dir_size() then has nothing to update, and exfat_move_set() refuses to work.
constexpr DWORD NO_SET = 0xFFFFFFFF;

// Name flags (NameBuf::flags).
constexpr BYTE NS_LOSS = 0x01;   // the 8.3 name is lossy: needs a numeric tail
constexpr BYTE NS_LFN = 0x02;    // long-name entries are needed
constexpr BYTE NS_LAST = 0x04;   // last segment of the path
constexpr BYTE NS_NONAME = 0x08; // the path names the root itself

// The fixed time stamp.
constexpr WORD FIXED_DATE = WORD(((FF_NORTC_YEAR - 1980) << 9) | (FF_NORTC_MON << 5) | FF_NORTC_MDAY);
// Midnight in the packed DOS format. Together with FIXED_DATE it is what st_times() and
// exfat_timestamp() write, so no clock is needed.
constexpr WORD FIXED_TIME = 0;

// ---- Types ----

// One path segment: its long name and the 8.3 name made from it.
struct NameBuf {
    WCHAR lfn[FF_MAX_LFN + 1];
    // Held as on disk: eight bytes of body and three of extension, padded with spaces, without the
    // dot. It can therefore be compared with and copied into an entry directly.
    BYTE sfn[11];
    BYTE flags;
    UINT len;
};

// The name and facts of a found entry: on FAT its long-name entries seen
// in front of the 8.3 entry, on exFAT its entry set.
struct LfnCollect {
    // Twenty entries of 13 characters give 260, more than the 255 a name may have. The room is for
    // what the entries can carry; lfn_complete() checks the real length afterwards.
    WCHAR name[LFN_MAX_ENTRIES * LFN_CHARS + 1];
    BYTE next_ord; // FAT: ordinal expected next; 0 when the set is complete
    BYTE sum;      // FAT: checksum the set claims
    bool active;
    // dir_read() passes this on as blk_ofs, which is where dir_remove() starts when it frees the
    // whole name.
    DWORD start; // entry index of the set's first entry
    // What the entry says.
    BYTE attr;
    BYTE stat; // exFAT: XF_NO_FAT_CHAIN
    DWORD sclust;
    FSIZE_t size;
    WORD date;
    WORD time;
};

// Indexed by volume number and filled by f_mount(). Only the pointer is kept, so the caller's
// object must stay alive for as long as it is registered.
FATFS* volumes[FF_VOLUMES];
// Raised by each successful mount and copied into fs->id and from there into every opened object.
// Objects from an earlier mount then carry an old number and fail validate().
WORD mount_count;

// ---- Byte order helpers ----

WORD ld_word(const BYTE* p) { return WORD(p[0] | (p[1] << 8)); }

// Reading byte by byte gives the little-endian value on any host and at any alignment. Each byte
// is widened to DWORD first, so the shift by 24 cannot run into the sign bit of an int.
DWORD ld_dword(const BYTE* p) { return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24); }

void st_word(BYTE* p, WORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}

void st_dword(BYTE* p, DWORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
    p[2] = BYTE(v >> 16);
    p[3] = BYTE(v >> 24);
}

// ---- Sector window ----

FRESULT sync_window(FATFS* fs) {
    if (!fs->wflag) return FR_OK;
    if (disk_write(fs->pdrv, fs->win, fs->winsect, 1) != RES_OK) return FR_DISK_ERR;
    // A failed write returns above with the flag still set, so the changed sector stays pending
    // and the next call tries it again.
    fs->wflag = 0;
    // A first-FAT sector goes to the second FAT as well.
    if (fs->n_fats == 2 && fs->winsect - fs->fatbase < fs->fsize) {
        // The unsigned subtraction in the test checks both ends at once: a sector before fatbase
        // wraps to a huge number and fails it. Only the fsize sectors of the first FAT are copied,
        // each fsize sectors further on.
        if (disk_write(fs->pdrv, fs->win, fs->winsect + fs->fsize, 1) != RES_OK) return FR_DISK_ERR;
    }
    return FR_OK;
}

// Loading a sector replaces the whole window, so any pointer into fs->win is valid only until a
// call asks for a different sector. Code that changes the window must set wflag before that
// happens, or the change is lost.
FRESULT move_window(FATFS* fs, LBA_t sect) {
    if (sect == fs->winsect) return FR_OK;
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    if (disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
        // The buffer may be partly overwritten after a failed read, so it must not be taken for
        // its old sector any more.
        fs->winsect = NO_SECTOR;
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

// Writes everything pending of the volume, FSInfo included.
FRESULT sync_fs(FATFS* fs) {
    // The pending sector has to be on disk before the window is reused below to build the FSInfo
    // sector.
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    if (fs->fs_type == FS_FAT32 && fs->fsi_flag && fs->fsi_sect) {
        memset(fs->win, 0, SS);
        st_dword(fs->win + FSI_LEAD_SIG, 0x41615252);
        st_dword(fs->win + FSI_STRUC_SIG, 0x61417272);
        // A count that is still UNKNOWN goes out as 0xFFFFFFFF. mount_volume() ignores it again,
        // as it only accepts counts up to the number of clusters.
        st_dword(fs->win + FSI_FREE_COUNT, fs->free_clst);
        st_dword(fs->win + FSI_NXT_FREE, fs->last_clst);
        st_dword(fs->win + FSI_TRAIL_SIG, 0xAA550000);
        // The window really holds this sector from here on, so a later move_window() to it finds
        // the right content.
        fs->winsect = fs->fsi_sect;
        if (disk_write(fs->pdrv, fs->win, fs->winsect, 1) != RES_OK) return FR_DISK_ERR;
        fs->fsi_flag = 0;
    }
    return disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// ---- FAT ----

LBA_t clst2sect(const FATFS* fs, DWORD clst) {
    // Sector 0 means "no such cluster"; it can't be a data sector because the data area lies
    // behind the boot sector. Numbering starts at 2: with 8 sectors per cluster, cluster 5 begins
    // at database + 24.
    if (clst < 2 || clst >= fs->n_fatent) return 0;
    return fs->database + LBA_t(clst - 2) * fs->csize;
}

// A result of 0 tells dir_sdi() to use the fixed root area of FAT12/16. The comparison relies on
// the exFAT constant ranking above the FAT32 one and both above FAT12 and FAT16.
DWORD root_cluster(const FATFS* fs) { return fs->fs_type >= FS_FAT32 ? fs->dirbase : 0; }

// Chain walkers do not compare with these marks. They treat any link at or above n_fatent as the
// end, and the cluster limits checked at mount keep n_fatent below or at the mark as get_fat()
// returns it.
DWORD end_of_chain(const FATFS* fs) {
    switch (fs->fs_type) {
    case FS_FAT12: return 0xFFF;
    case FS_FAT16: return 0xFFFF;
    case FS_FAT32: return 0x0FFFFFFF;
    default: return 0xFFFFFFFF;
    }
}

// The FAT entry of clst; BROKEN for a cluster outside the volume,
// DISK_FAILED when the disk fails.
DWORD get_fat(FATFS* fs, DWORD clst) {
    if (clst < 2 || clst >= fs->n_fatent) return BROKEN;
    switch (fs->fs_type) {
    case FS_FAT12: {
        // Each entry takes one and a half bytes. Cluster 4 starts at byte 6 and uses the low 12
        // bits of the pair; cluster 5 starts at byte 7 and uses the high 12 bits, hence the shift
        // by 4 for odd numbers.
        UINT bc = clst + clst / 2;
        if (move_window(fs, fs->fatbase + bc / SS) != FR_OK) return DISK_FAILED;
        WORD w = fs->win[bc % SS];
        bc++;
        // The second byte can lie in the next sector: cluster 341 starts at byte 341 + 170 = 511.
        // For most clusters this call finds the sector already loaded and costs nothing.
        if (move_window(fs, fs->fatbase + bc / SS) != FR_OK) return DISK_FAILED;
        w = WORD(w | (fs->win[bc % SS] << 8));
        return (clst & 1) ? DWORD(w >> 4) : DWORD(w & 0xFFF);
    }
    case FS_FAT16:
        // With 256 entries per sector, cluster 1000 is in FAT sector 3 at byte (1000 % 256) * 2 =
        // 464.
        if (move_window(fs, fs->fatbase + clst / (SS / 2)) != FR_OK) return DISK_FAILED;
        return ld_word(fs->win + clst % (SS / 2) * 2);
    case FS_FAT32:
        if (move_window(fs, fs->fatbase + clst / (SS / 4)) != FR_OK) return DISK_FAILED;
        // Dropping the four reserved bits also guarantees that no table entry can be mistaken for
        // DISK_FAILED.
        return ld_dword(fs->win + clst % (SS / 4) * 4) & 0x0FFFFFFF;
    default:
        // exFAT's end mark 0xFFFFFFFF reads as 0x7FFFFFFF: beyond every
        // cluster, and apart from a failed disk.
        if (move_window(fs, fs->fatbase + clst / (SS / 4)) != FR_OK) return DISK_FAILED;
        return ld_dword(fs->win + clst % (SS / 4) * 4) & 0x7FFFFFFF;
    }
}

FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    switch (fs->fs_type) {
    case FS_FAT12: {
        UINT bc = clst + clst / 2;
        if ((res = move_window(fs, fs->fatbase + bc / SS)) != FR_OK) return res;
        // The entry shares one byte with its neighbour, whose half must survive. Writing 0xABC for
        // cluster 3 puts C into the high half of byte 4 and AB into byte 5; for an even cluster
        // the low half of the second byte changes.
        BYTE* p = fs->win + bc % SS;
        *p = (clst & 1) ? BYTE((*p & 0x0F) | ((val << 4) & 0xF0)) : BYTE(val);
        // Needed before the second move_window(): when the entry crosses a sector border, that
        // call writes this sector back, and without the flag it would drop the first half.
        fs->wflag = 1;
        bc++;
        if ((res = move_window(fs, fs->fatbase + bc / SS)) != FR_OK) return res;
        p = fs->win + bc % SS;
        *p = (clst & 1) ? BYTE(val >> 4) : BYTE((*p & 0xF0) | ((val >> 8) & 0x0F));
        break;
    }
    case FS_FAT16:
        if ((res = move_window(fs, fs->fatbase + clst / (SS / 2))) != FR_OK) return res;
        st_word(fs->win + clst % (SS / 2) * 2, WORD(val));
        break;
    case FS_FAT32: {
        if ((res = move_window(fs, fs->fatbase + clst / (SS / 4))) != FR_OK) return res;
        BYTE* p = fs->win + clst % (SS / 4) * 4;
        // The top four bits are reserved and kept.
        st_dword(p, (ld_dword(p) & 0xF0000000) | (val & 0x0FFFFFFF));
        break;
    }
    default:
        if ((res = move_window(fs, fs->fatbase + clst / (SS / 4))) != FR_OK) return res;
        st_dword(fs->win + clst % (SS / 4) * 4, val);
        break;
    }
    fs->wflag = 1;
    return FR_OK;
}

// ---- exFAT allocation bitmap ----
// On exFAT the bitmap, not the FAT, says which clusters are in use; the
// bitmap's clusters are contiguous.

LBA_t bitmap_sector(const FATFS* fs, DWORD clst, UINT* byte, BYTE* mask) {
    // Bit 0 belongs to cluster 2. Cluster 4100 is bit 4098, which gives bitmap sector 1, byte 0
    // and mask 4 at 512-byte sectors.
    const DWORD bit = clst - 2;
    *byte = (bit / 8) % SS;
    *mask = BYTE(1u << (bit % 8));
    return fs->bitbase + bit / (SS * 8);
}

// 1 in use, 0 free, DISK_FAILED.
DWORD bitmap_get(FATFS* fs, DWORD clst) {
    UINT byte;
    BYTE mask;
    if (move_window(fs, bitmap_sector(fs, clst, &byte, &mask)) != FR_OK) return DISK_FAILED;
    return (fs->win[byte] & mask) ? 1 : 0;
}

// Changes the bitmap in the window only. The callers keep free_clst in step and write the FAT
// entry where the object has a chain.
FRESULT bitmap_put(FATFS* fs, DWORD clst, bool used) {
    UINT byte;
    BYTE mask;
    FRESULT res = move_window(fs, bitmap_sector(fs, clst, &byte, &mask));
    if (res != FR_OK) return res;
    fs->win[byte] = used ? BYTE(fs->win[byte] | mask) : BYTE(fs->win[byte] & ~mask);
    fs->wflag = 1;
    return FR_OK;
}

// The cluster after clst of an object: the next one for contiguous exFAT
// clusters, else the FAT's entry.
DWORD next_cluster(FATFS* fs, BYTE stat, DWORD clst) {
    if (fs->fs_type == FS_EXFAT && (stat & XF_NO_FAT_CHAIN)) {
        // The FAT is not read here, as its entries need not be filled in for a contiguous object.
        // Nothing in the result marks the object's end either, so callers must stop by its size.
        return clst >= 2 && clst + 1 < fs->n_fatent ? clst + 1 : BROKEN;
    }
    return get_fat(fs, clst);
}

// The cluster after clst, allocating and linking a free one at the chain's
// end (clst 0: a new chain). 0 when the volume is full, BROKEN or
// DISK_FAILED on failure.
DWORD create_chain(FATFS* fs, DWORD clst) {
    DWORD scl;
    if (clst == 0) {
        // The search resumes behind the last allocated cluster. A hint outside the volume, UNKNOWN
        // included, becomes 1 so that the first candidate is cluster 2.
        scl = fs->last_clst;
        if (scl < 2 || scl >= fs->n_fatent) scl = 1;
    } else {
        const DWORD cs = get_fat(fs, clst);
        // An entry of 0 inside a chain means the chain runs into a free cluster. It is reported as
        // BROKEN because 0 would tell the caller that the volume is full.
        if (cs < 2 || cs == DISK_FAILED) return cs == 0 ? BROKEN : cs;
        // An existing successor is simply returned. This lets f_write() and f_lseek() use one call
        // both for moving through old data and for growing the file.
        if (cs < fs->n_fatent) return cs;
        scl = clst;
    }
    if (fs->free_clst == 0) return 0;
    DWORD ncl = scl;
    bool found = false;
    // Makes n_fatent - 2 attempts, so each cluster is looked at once, wrapping at the end. With
    // n_fatent 10 and a start of 7 the order is 8, 9, 2, 3, 4, 5, 6, 7.
    for (DWORD n = 2; n < fs->n_fatent; n++) {
        ncl++;
        if (ncl >= fs->n_fatent) ncl = 2;
        const DWORD v = fs->fs_type == FS_EXFAT ? bitmap_get(fs, ncl) : get_fat(fs, ncl);
        if (v == 0) {
            found = true;
            break;
        }
        // In a FAT a value of 1 is a damaged entry and stops the search, while from the bitmap it
        // just says "in use".
        if (v == DISK_FAILED || (v == BROKEN && fs->fs_type != FS_EXFAT)) return v;
    }
    if (!found) {
        // A full round found nothing, so the count is now known to be 0 and the next call can
        // return without searching.
        fs->free_clst = 0;
        return 0;
    }
    if (fs->fs_type == FS_EXFAT && bitmap_put(fs, ncl, true) != FR_OK) return DISK_FAILED;
    // The new cluster gets its end mark before the old end is linked to it. If the second step
    // fails, a cluster is left allocated but unlinked, and the existing chain still ends where it
    // did.
    if (put_fat(fs, ncl, end_of_chain(fs)) != FR_OK) return DISK_FAILED;
    if (clst && put_fat(fs, clst, ncl) != FR_OK) return DISK_FAILED;
    fs->last_clst = ncl;
    // An unknown count is above the limit and stays unknown instead of being counted down.
    if (fs->free_clst <= fs->n_fatent - 2) fs->free_clst--;
    fs->fsi_flag = 1;
    return ncl;
}

// Frees the chain from clst; pclst (when not 0) becomes its new end.
FRESULT remove_chain(FATFS* fs, DWORD clst, DWORD pclst) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    // The part that is kept gets its end mark first, so it never points at clusters that are
    // already freed.
    if (pclst && (res = put_fat(fs, pclst, end_of_chain(fs))) != FR_OK) return res;
    // The counter limits the walk to the number of clusters on the volume, whatever the links say.
    // The walk normally ends when the link is at or above n_fatent.
    for (DWORD n = 2; n < fs->n_fatent && clst >= 2 && clst < fs->n_fatent; n++) {
        // The link has to be read before the entry is set to 0 below, as it is the only way to the
        // rest of the chain.
        const DWORD nxt = get_fat(fs, clst);
        if (nxt == 0) break;
        if (nxt == BROKEN) return FR_INT_ERR;
        if (nxt == DISK_FAILED) return FR_DISK_ERR;
        if (fs->fs_type == FS_EXFAT && (res = bitmap_put(fs, clst, false)) != FR_OK) return res;
        if ((res = put_fat(fs, clst, 0)) != FR_OK) return res;
        // The limit keeps the count from passing the number of clusters, and it leaves UNKNOWN
        // untouched.
        if (fs->free_clst < fs->n_fatent - 2) fs->free_clst++;
        fs->fsi_flag = 1;
        clst = nxt;
    }
    return FR_OK;
}

// Frees the clusters of an object: a chain, or on exFAT the contiguous run
// holding `size` bytes.
FRESULT free_object(FATFS* fs, DWORD sclust, BYTE stat, FSIZE_t size) {
    if (sclust == 0) return FR_OK;
    if (fs->fs_type == FS_EXFAT && (stat & XF_NO_FAT_CHAIN)) {
        const FSIZE_t bcs = FSIZE_t(fs->csize) * SS;
        // Rounds up to whole clusters: with 4096-byte clusters, 10000 bytes occupy 3. An object
        // that has a first cluster but size 0 still owns that one.
        FSIZE_t n = (size + bcs - 1) / bcs;
        if (n == 0) n = 1;
        if (sclust + n > fs->n_fatent) return FR_INT_ERR;
        for (DWORD c = sclust; c < sclust + n; c++) {
            FRESULT res = bitmap_put(fs, c, false);
            if (res != FR_OK) return res;
            if (fs->free_clst < fs->n_fatent - 2) fs->free_clst++;
        }
        return FR_OK;
    }
    return remove_chain(fs, sclust, 0);
}

// Writes the FAT chain of a contiguous exFAT object, so it can grow and
// shrink like any other.
FRESULT make_chain(FATFS* fs, FFOBJID* obj) {
    if (fs->fs_type != FS_EXFAT || !(obj->stat & XF_NO_FAT_CHAIN)) return FR_OK;
    // Changes only the object in memory. The directory entry must follow: f_open() marks the file
    // modified for this, and dir_next() stores the grown directory's set.
    obj->stat &= BYTE(~XF_NO_FAT_CHAIN);
    if (obj->sclust == 0) return FR_OK;
    const FSIZE_t bcs = FSIZE_t(fs->csize) * SS;
    FSIZE_t n = (obj->objsize + bcs - 1) / bcs;
    if (n == 0) n = 1;
    if (obj->sclust + n > fs->n_fatent) return FR_INT_ERR;
    for (DWORD i = 0; i < n; i++) {
        const DWORD c = obj->sclust + i;
        // A run of three clusters from 20 becomes 20 to 21, 21 to 22 and an end mark in 22, which
        // is the same sequence that next_cluster() gave before.
        FRESULT res = put_fat(fs, c, i + 1 < n ? c + 1 : end_of_chain(fs));
        if (res != FR_OK) return res;
    }
    return FR_OK;
}

// Fills a cluster with zeros through the window; the window ends on its
// first sector.
FRESULT clear_cluster(FATFS* fs, DWORD clst) {
    // The window is about to be overwritten with zeros, so what it still holds has to be written
    // first.
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    const LBA_t sect = clst2sect(fs, clst);
    if (sect == 0) return FR_INT_ERR;
    memset(fs->win, 0, SS);
    // Works from the last sector down to the first. The window is zero-filled and already written
    // when the loop ends, which f_mkdir() uses to put the dot entries straight into it.
    for (UINT i = fs->csize; i-- > 0;) {
        fs->winsect = sect + i;
        fs->wflag = 1;
        if ((res = sync_window(fs)) != FR_OK) return res;
    }
    return FR_OK;
}

// ---- Directory entries ----

DWORD ld_clust(const FATFS* fs, const BYTE* e) {
    DWORD cl = ld_word(e + DIR_FST_CLUS_LO);
    // The high half belongs to the cluster number on FAT32 only. On FAT12/16 the field is left out
    // of the value and st_clust() does not write it.
    if (fs->fs_type == FS_FAT32) cl |= DWORD(ld_word(e + DIR_FST_CLUS_HI)) << 16;
    return cl;
}

void st_clust(const FATFS* fs, BYTE* e, DWORD cl) {
    st_word(e + DIR_FST_CLUS_LO, WORD(cl));
    if (fs->fs_type == FS_FAT32) st_word(e + DIR_FST_CLUS_HI, WORD(cl >> 16));
}

// With created false the creation stamp is kept and only the access and write stamps are renewed.
void st_times(BYTE* e, bool created) {
    if (created) {
        st_word(e + DIR_CRT_TIME, FIXED_TIME);
        st_word(e + DIR_CRT_DATE, FIXED_DATE);
    }
    st_word(e + DIR_LST_ACC_DATE, FIXED_DATE);
    st_word(e + DIR_WRT_TIME, FIXED_TIME);
    st_word(e + DIR_WRT_DATE, FIXED_DATE);
}

BYTE sfn_sum(const BYTE* sfn) {
    BYTE sum = 0;
    // Rotates the sum right by one bit and adds the next byte of the 8.3 name. dir_register()
    // stores it in every long-name entry, and lfn_complete() compares it to see whether those
    // entries still belong to the 8.3 entry behind them.
    for (UINT i = 0; i < 11; i++) sum = BYTE(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

FRESULT exfat_store_dir_size(const FFOBJID* obj);

// Positions dp at entry index idx of its directory.
FRESULT dir_sdi(DIR* dp, DWORD idx) {
    FATFS* fs = dp->obj.fs;
    if (idx >= MAX_DIR_ENTRIES) return FR_INT_ERR;
    DWORD clst = dp->obj.sclust;
    // Cluster 0 stands for the root in entries such as "..", and on FAT32 and exFAT the root is an
    // ordinary chain starting at dirbase. On FAT12/16 the 0 stays and selects the fixed area
    // below.
    if (clst == 0 && fs->fs_type >= FS_FAT32) clst = fs->dirbase;
    // A size of 0 means the length is not recorded, as for the exFAT root. The chain alone limits
    // the directory then.
    if (fs->fs_type == FS_EXFAT && dp->obj.objsize && FSIZE_t(idx) * DIR_ENTRY >= dp->obj.objsize) return FR_INT_ERR;
    LBA_t sect;
    if (clst == 0) {
        if (idx >= fs->n_rootdir) return FR_INT_ERR;
        sect = fs->dirbase + idx / ENTRIES_PER_SECTOR;
    } else {
        const DWORD per_cluster = DWORD(fs->csize) * ENTRIES_PER_SECTOR;
        // The cluster chain is followed from its start each time. With 4 sectors per cluster there
        // are 64 entries in each, so index 200 takes three links and leaves 8, which is in the
        // first sector of the fourth cluster.
        DWORD rest = idx;
        while (rest >= per_cluster) {
            clst = next_cluster(fs, dp->obj.stat, clst);
            if (clst == DISK_FAILED) return FR_DISK_ERR;
            if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
            rest -= per_cluster;
        }
        sect = clst2sect(fs, clst);
        if (sect == 0) return FR_INT_ERR;
        sect += rest / ENTRIES_PER_SECTOR;
    }
    // The cursor is only changed once everything has succeeded, so after an error it still has its
    // old position.
    dp->clust = clst;
    dp->sect = sect;
    dp->dptr = idx;
    return FR_OK;
}

// Moves dp to the next entry. FR_NO_FILE at the directory's end; with
// stretch a cluster directory grows instead (FR_DENIED when it cannot).
FRESULT dir_next(DIR* dp, bool stretch) {
    FATFS* fs = dp->obj.fs;
    const DWORD idx = dp->dptr + 1;
    // Sector 0 is the mark for a cursor that has run off the end. Further calls stay at the end
    // instead of starting over.
    if (dp->sect == 0) return FR_NO_FILE;
    if (idx >= MAX_DIR_ENTRIES) {
        dp->sect = 0;
        return stretch ? FR_DENIED : FR_NO_FILE;
    }
    // Inside a sector only the index moves on. A new sector, and perhaps a new cluster, has to be
    // found just on every sixteenth entry.
    if (idx % ENTRIES_PER_SECTOR == 0) {
        if (dp->clust == 0) {
            if (idx >= fs->n_rootdir) {
                dp->sect = 0;
                return stretch ? FR_DENIED : FR_NO_FILE;
            }
            dp->sect++;
        } else if ((idx / ENTRIES_PER_SECTOR) % fs->csize == 0) {
            // An exFAT directory ends at its size, a FAT one with its chain.
            const bool at_size =
                fs->fs_type == FS_EXFAT && dp->obj.objsize && FSIZE_t(idx) * DIR_ENTRY >= dp->obj.objsize;
            // When the recorded size is used up, n_fatent is put in as a link beyond the last
            // cluster, so both kinds of ending take the same branch below.
            DWORD clst = at_size ? fs->n_fatent : next_cluster(fs, dp->obj.stat, dp->clust);
            if (clst == DISK_FAILED) return FR_DISK_ERR;
            if (clst < 2) return FR_INT_ERR;
            if (clst >= fs->n_fatent) {
                if (!stretch) {
                    dp->sect = 0;
                    return FR_NO_FILE;
                }
                // create_chain() finds the end of the directory through its FAT entry, so a
                // contiguous directory must get its chain before it can be extended.
                FRESULT res = make_chain(fs, &dp->obj);
                if (res != FR_OK) return res;
                clst = create_chain(fs, dp->clust);
                if (clst == 0) return FR_DENIED;
                if (clst == BROKEN) return FR_INT_ERR;
                if (clst == DISK_FAILED) return FR_DISK_ERR;
                // Zeros are required, as an entry starting with 0 is the end mark. Old file data
                // in the new cluster would be read as directory entries.
                if ((res = clear_cluster(fs, clst)) != FR_OK) return res;
                if (fs->fs_type == FS_EXFAT && dp->obj.objsize) {
                    // Only a directory with a recorded size has one to update. The new size goes
                    // to the directory's own entry set at once, so that later lookups read the
                    // added cluster too.
                    dp->obj.objsize += FSIZE_t(fs->csize) * SS;
                    if ((res = exfat_store_dir_size(&dp->obj)) != FR_OK) return res;
                }
            }
            dp->clust = clst;
            dp->sect = clst2sect(fs, clst);
        } else {
            dp->sect++;
        }
    }
    dp->dptr = idx;
    return FR_OK;
}

// The current entry of dp in the window, or null on a disk failure.
BYTE* dir_entry(DIR* dp, FRESULT* res) {
    *res = move_window(dp->obj.fs, dp->sect);
    if (*res != FR_OK) return nullptr;
    // The pointer goes into the shared window and holds only until another sector is loaded.
    // Whoever writes through it must also set wflag.
    return dp->obj.fs->win + (dp->dptr % ENTRIES_PER_SECTOR) * DIR_ENTRY;
}

// ---- exFAT entry sets ----

WORD exfat_set_sum(const BYTE* set, UINT entries) {
    WORD sum = 0;
    for (UINT i = 0; i < entries * DIR_ENTRY; i++) {
        if (i == XDIR_SET_SUM || i == XDIR_SET_SUM + 1) continue;
        // Rotates a 16-bit sum right and adds a byte. The two bytes that hold the checksum itself
        // are left out, so the same function serves to make and to check it.
        sum = WORD(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}

WORD exfat_name_hash(const WCHAR* name, UINT len) {
    WORD hash = 0;
    for (UINT i = 0; i < len; i++) {
        // Hashing the upper-case form gives the same value for names that differ only in case,
        // which matches the comparison in lfn_equal().
        const WCHAR u = ff_uni_upper(name[i]);
        hash = WORD(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (u & 0xFF));
        hash = WORD(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (u >> 8));
    }
    return hash;
}

// The date is in the high half and the time in the low half; exfat_read_set() splits the value the
// same way.
DWORD exfat_timestamp() { return (DWORD(FIXED_DATE) << 16) | FIXED_TIME; }

// A cursor on the directory that holds obj's entry set, at the set.
FRESULT exfat_set_cursor(const FFOBJID* obj, DIR* d) {
    *d = DIR{};
    d->obj.fs = obj->fs;
    d->obj.sclust = obj->c_scl;
    d->obj.objsize = obj->c_size;
    d->obj.stat = obj->c_stat;
    return dir_sdi(d, obj->c_ofs);
}

// Reads (write false) or writes the entry set of obj at buf; *entries is
// the set's length (read from its file entry when reading).
FRESULT exfat_move_set(const FFOBJID* obj, BYTE* buf, UINT* entries, bool write) {
    if (obj->c_ofs == NO_SET) return FR_INT_ERR;
    DIR d;
    FRESULT res = exfat_set_cursor(obj, &d);
    for (UINT i = 0; res == FR_OK; i++) {
        BYTE* e = dir_entry(&d, &res);
        if (!e) break;
        if (write) {
            memcpy(e, buf + i * DIR_ENTRY, DIR_ENTRY);
            obj->fs->wflag = 1;
        } else {
            if (i == 0) {
                // The caller's buffer holds 19 entries, so the count of entries behind the first
                // must be at most 18. At least two are needed: the stream entry and one name
                // entry.
                if (e[0] != ET_FILE || e[XDIR_SEC_COUNT] < 2 || e[XDIR_SEC_COUNT] >= XSET_MAX) return FR_INT_ERR;
                *entries = e[XDIR_SEC_COUNT] + 1u;
            }
            memcpy(buf + i * DIR_ENTRY, e, DIR_ENTRY);
        }
        // Counts against the length the set claims. Reaching the directory's end before that is an
        // internal error, not a normal end.
        if (i + 1 == *entries) return FR_OK;
        res = dir_next(&d, false);
    }
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

// Rewrites obj's set with its first cluster, size, chain flag and the
// fixed time stamp (archive bit set for files).
FRESULT exfat_store_object(const FFOBJID* obj, bool is_file) {
    BYTE set[XSET_MAX * DIR_ENTRY];
    UINT entries = 0;
    // The whole set is read even though few fields change, because its checksum covers all entries
    // including the name.
    FRESULT res = exfat_move_set(obj, set, &entries, false);
    if (res != FR_OK) return res;
    if (is_file) st_word(set + XDIR_ATTR, WORD(ld_word(set + XDIR_ATTR) | AM_ARC));
    st_dword(set + XDIR_MOD_TIME, exfat_timestamp());
    st_dword(set + XDIR_ACC_TIME, exfat_timestamp());
    set[XDIR_GEN_FLAGS] = BYTE(XF_ALLOC_POSSIBLE | (obj->stat & XF_NO_FAT_CHAIN));
    st_dword(set + XDIR_FST_CLUS, obj->sclust);
    // Both length fields get the same value, low byte first: the code does not track a shorter
    // initialised part of a file.
    for (UINT i = 0; i < 8; i++) {
        set[XDIR_VALID_LEN + i] = BYTE(obj->objsize >> (8 * i));
        set[XDIR_DATA_LEN + i] = BYTE(obj->objsize >> (8 * i));
    }
    // Has to be the last change to the set, as it sums up everything written above.
    st_word(set + XDIR_SET_SUM, exfat_set_sum(set, entries));
    return exfat_move_set(obj, set, &entries, true);
}

// A directory grew: its set records the new size (the root has none).
FRESULT exfat_store_dir_size(const FFOBJID* obj) {
    if (obj->c_ofs == NO_SET) return FR_OK;
    return exfat_store_object(obj, false);
}

// Reads the entry set at dp (a file entry) into col; dp ends on the set's
// last entry. FR_NO_FILE when it is not a valid set (dp then unmoved).
FRESULT exfat_read_set(DIR* dp, LfnCollect* col) {
    BYTE set[XSET_MAX * DIR_ENTRY];
    // Works on a copy of the cursor, so dp stays on the first entry if the set turns out to be
    // invalid and the caller can step over it.
    DIR d = *dp;
    FRESULT res;
    UINT entries = 0;
    for (UINT i = 0;; i++) {
        BYTE* e = dir_entry(&d, &res);
        if (!e) return res;
        if (i == 0) {
            entries = e[XDIR_SEC_COUNT] + 1u;
            // The count comes from the disk and limits the copying into the fixed buffer below, so
            // it must be checked before more entries are read.
            if (entries < 3 || entries > XSET_MAX) return FR_NO_FILE;
        } else if ((e[0] & (ET_IN_USE | 0x40)) != (ET_IN_USE | 0x40)) {
            return FR_NO_FILE; // not a secondary entry in use
        }
        memcpy(set + i * DIR_ENTRY, e, DIR_ENTRY);
        if (i + 1 == entries) break;
        res = dir_next(&d, false);
        if (res == FR_NO_FILE) return FR_NO_FILE;
        if (res != FR_OK) return res;
    }
    // Catches sets that were only partly written. They are treated as not being there at all.
    if (ld_word(set + XDIR_SET_SUM) != exfat_set_sum(set, entries)) return FR_NO_FILE;
    // The stream entry, then the name entries; other secondary entries
    // (vendor extensions) may follow them.
    const UINT len = set[XDIR_NAME_LEN];
    // Rounds up to whole name entries: 15 characters need one, 16 need two, and the longest name
    // of 255 needs 17.
    const UINT name_entries = (len + XNAME_CHARS - 1) / XNAME_CHARS;
    if (set[DIR_ENTRY] != ET_STREAM || len == 0 || 2 + name_entries > entries) return FR_NO_FILE;
    for (UINT i = 0; i < name_entries; i++) {
        if (set[(2 + i) * DIR_ENTRY] != ET_NAME) return FR_NO_FILE;
    }
    for (UINT i = 0; i < len; i++) {
        // Each name entry carries its characters from byte 2 on. Character 17 is the third one of
        // the second name entry, at byte 64 + 32 + 2 + 4 = 102 of the set.
        col->name[i] = ld_word(set + 2 * DIR_ENTRY + (i / XNAME_CHARS) * DIR_ENTRY + 2 + (i % XNAME_CHARS) * 2);
    }
    col->name[len] = 0;
    col->start = dp->dptr;
    col->attr = BYTE(ld_word(set + XDIR_ATTR) & AM_MASK);
    col->stat = set[XDIR_GEN_FLAGS] & XF_NO_FAT_CHAIN;
    col->sclust = ld_dword(set + XDIR_FST_CLUS);
    col->size = FSIZE_t(ld_dword(set + XDIR_DATA_LEN)) | (FSIZE_t(ld_dword(set + XDIR_DATA_LEN + 4)) << 32);
    const DWORD ts = ld_dword(set + XDIR_MOD_TIME);
    col->date = WORD(ts >> 16);
    col->time = WORD(ts);
    *dp = d;
    return FR_OK;
}

void lfn_reset(LfnCollect* col) {
    col->active = false;
    col->next_ord = 0;
}

// Takes one long-name entry (at index idx) into the set being collected.
void lfn_take(LfnCollect* col, const BYTE* e, DWORD idx) {
    BYTE ord = e[LDIR_ORD];
    // The entry with the highest ordinal comes first on disk and carries the last-entry bit. It
    // starts a new collection and drops whatever was collected before it.
    if (ord & LDIR_LAST) {
        ord &= BYTE(~LDIR_LAST);
        if (ord == 0 || ord > LFN_MAX_ENTRIES) {
            lfn_reset(col);
            return;
        }
        col->active = true;
        col->next_ord = ord;
        col->sum = e[LDIR_CHKSUM];
        col->start = idx;
        // A name that fills its entries completely has no terminator on disk. For a 26-character
        // name in two entries this sets name[26].
        col->name[ord * LFN_CHARS] = 0;
    }
    if (!col->active || ord != col->next_ord || e[LDIR_CHKSUM] != col->sum) {
        lfn_reset(col);
        return;
    }
    const UINT base = (ord - 1u) * LFN_CHARS;
    for (UINT k = 0; k < LFN_CHARS; k++) {
        const WCHAR wc = ld_word(e + lfn_offsets[k]);
        col->name[base + k] = wc == 0xFFFF ? 0 : wc;
    }
    col->next_ord--;
}

// True when the collected set belongs to the 8.3 entry e and holds a name
// of at most 255 characters.
bool lfn_complete(const LfnCollect* col, const BYTE* e) {
    // The checksum is compared with the entry that really follows. It fails when the 8.3 entry was
    // replaced or renamed by a system that ignores long names, and then the stale long name is not
    // used.
    if (!col->active || col->next_ord != 0 || col->sum != sfn_sum(e)) return false;
    UINT len = 0;
    while (col->name[len]) len++;
    // The collected entries can hold up to 260 characters, so the limit has to be checked once the
    // name is whole.
    return len > 0 && len <= FF_MAX_LFN;
}

bool lfn_equal(const WCHAR* a, const WCHAR* b) {
    for (;; a++, b++) {
        // Case is folded character by character, the terminators included, so a name that is
        // merely the beginning of the other does not match.
        if (ff_uni_upper(*a) != ff_uni_upper(*b)) return false;
        if (*a == 0) return true;
    }
}

// Reads from dp's position to the next file or directory entry (skipping
// free entries, labels and the dot entries). FR_NO_FILE at the end.
FRESULT dir_read(DIR* dp, LfnCollect* col, bool* has_lfn) {
    lfn_reset(col);
    FRESULT res = FR_NO_FILE;
    const bool exfat = dp->obj.fs->fs_type == FS_EXFAT;
    while (dp->sect) {
        BYTE* e = dir_entry(dp, &res);
        if (!e) return res;
        const BYTE c = e[DIR_NAME];
        if (c == 0) {
            // Entries behind the end mark have no meaning. Clearing the sector makes every further
            // read from this cursor end at once.
            dp->sect = 0;
            return FR_NO_FILE;
        }
        if (exfat) {
            if (c == ET_FILE) {
                res = exfat_read_set(dp, col);
                if (res == FR_OK) {
                    *has_lfn = true;
                    // Remembers where the name's entries begin while dp itself now stands on the
                    // last one. Together they are the range that dir_remove() frees.
                    dp->blk_ofs = col->start;
                    return FR_OK;
                }
                // An invalid set is not an error for the listing: only its first entry is stepped
                // over and the search goes on with the next one.
                if (res != FR_NO_FILE) return res;
            }
            res = dir_next(dp, false);
            if (res != FR_OK) return res;
            continue;
        }
        const BYTE a = e[DIR_ATTR] & AM_MASK;
        if (c == DELETED) {
            // Long-name entries count only directly in front of their 8.3 entry, so anything else
            // in between discards what was collected.
            lfn_reset(col);
        } else if (a == AM_LFN) {
            lfn_take(col, e, dp->dptr);
        } else if (c == '.' || (a & AM_VOL)) {
            lfn_reset(col);
        } else {
            *has_lfn = lfn_complete(col, e);
            // Without an accepted long name only the 8.3 entry belongs to the name. Long-name
            // entries that did not fit stay as they are.
            dp->blk_ofs = *has_lfn ? col->start : dp->dptr;
            col->attr = a;
            col->stat = 0;
            col->sclust = ld_clust(dp->obj.fs, e);
            col->size = ld_dword(e + DIR_FILE_SIZE);
            col->date = ld_word(e + DIR_WRT_DATE);
            col->time = ld_word(e + DIR_WRT_TIME);
            return FR_OK;
        }
        res = dir_next(dp, false);
        if (res != FR_OK) return res;
    }
    return FR_NO_FILE;
}

// Finds the name of nb in dp's directory; dp ends on its 8.3 entry.
FRESULT dir_find(DIR* dp, const NameBuf* nb, LfnCollect* col, bool* has_lfn) {
    FRESULT res = dir_sdi(dp, 0);
    if (res != FR_OK) return res;
    for (;;) {
        res = dir_read(dp, col, has_lfn);
        if (res != FR_OK) return res;
        // dir_read() loaded this entry last, so it is still in the window and can be used without
        // reading again.
        const BYTE* e = dp->obj.fs->win + (dp->dptr % ENTRIES_PER_SECTOR) * DIR_ENTRY;
        const bool exfat = dp->obj.fs->fs_type == FS_EXFAT;
        // A lossy 8.3 name is not compared, since it is only a shortened form: "longfilename" must
        // not match another file that is called LONGFILE. On exFAT there is no 8.3 name, so the
        // long one decides.
        if ((*has_lfn && lfn_equal(col->name, nb->lfn)) ||
            (!exfat && !(nb->flags & NS_LOSS) && memcmp(e, nb->sfn, 11) == 0)) {
            return FR_OK;
        }
        res = dir_next(dp, false);
        if (res != FR_OK) return res;
    }
}

// True when an 8.3 entry (file, directory or label) of dp's directory has
// the name sfn.
FRESULT dir_has_sfn(DIR* dp, const BYTE* sfn, bool* found) {
    *found = false;
    FRESULT res = dir_sdi(dp, 0);
    while (res == FR_OK) {
        BYTE* e = dir_entry(dp, &res);
        if (!e) return res;
        if (e[DIR_NAME] == 0) return FR_OK;
        if (e[DIR_NAME] != DELETED && (e[DIR_ATTR] & AM_MASK) != AM_LFN && memcmp(e, sfn, 11) == 0) {
            *found = true;
            return FR_OK;
        }
        res = dir_next(dp, false);
    }
    // Reaching the end just means the name is free, which is a good result here and shows in
    // found.
    return res == FR_NO_FILE ? FR_OK : res;
}

// Finds n free entries in a row; dp ends on the last of them.
FRESULT dir_alloc(DIR* dp, UINT n) {
    // The search starts at the beginning of the directory so that gaps left by removed names are
    // used before it grows.
    FRESULT res = dir_sdi(dp, 0);
    UINT run = 0;
    while (res == FR_OK) {
        BYTE* e = dir_entry(dp, &res);
        if (!e) return res;
        const bool free =
            dp->obj.fs->fs_type == FS_EXFAT ? !(e[DIR_NAME] & ET_IN_USE) : (e[DIR_NAME] == DELETED || e[DIR_NAME] == 0);
        if (free) {
            // dp is on the last entry of the run when this returns, and callers go back n - 1
            // entries to write the first one. The run may cross sectors and clusters.
            if (++run == n) return FR_OK;
        } else {
            run = 0;
        }
        // Growing adds a zeroed cluster whose entries count as free, so a run begun at the old end
        // simply continues into it.
        res = dir_next(dp, true);
    }
    return res == FR_NO_FILE ? FR_DENIED : res;
}

// The 8.3 name with numeric tail seq ("BASIS~1", and hashed forms from
// the fifth on, as long directories need).
void make_numbered_sfn(BYTE* dst, const BYTE* basis, const NameBuf* nb, DWORD seq) {
    memcpy(dst, basis, 11);
    char tail[16];
    UINT t = sizeof(tail);
    tail[--t] = 0;
    DWORD num = seq;
    if (seq > 4) {
        DWORD h = seq;
        // Counting ~1, ~2, ~3 and so on would need many directory scans when lots of names share a
        // beginning. The hash takes in the whole long name and seq, so different names and new
        // attempts mostly land on different tails.
        for (UINT i = 0; i < nb->len; i++) h = (h * 31u + nb->lfn[i]) ^ (h >> 16);
        num = (h & 0xFFFF) | 0x10000; // five hex digits, the first 1
        do {
            const BYTE d = BYTE(num & 0xF);
            tail[--t] = char(d < 10 ? '0' + d : 'A' + d - 10);
            num >>= 4;
        } while (num && t > 1);
    } else {
        do {
            tail[--t] = char('0' + num % 10);
            num /= 10;
        } while (num && t > 1);
    }
    tail[--t] = '~';
    const UINT tail_len = UINT(sizeof(tail) - 1 - t);
    UINT body = 0;
    while (body < 8 && basis[body] != ' ') body++;
    // Body and tail share eight characters. "LONGNAME" with ~1 becomes "LONGNA~1"; a hashed tail
    // is six characters long and leaves two of the body, and a short "AB" simply becomes "AB~1".
    if (body > 8 - tail_len) body = 8 - tail_len;
    for (UINT i = 0; i < tail_len; i++) dst[body + i] = BYTE(tail[t + i]);
    for (UINT i = body + tail_len; i < 8; i++) dst[i] = ' ';
}

// Writes the entries of the new name nb into dp's directory; dp ends on its
// 8.3 entry, which is cleared and carries the name.
FRESULT dir_register(DIR* dp, NameBuf* nb) {
    if (nb->flags & NS_LOSS) {
        BYTE basis[11];
        memcpy(basis, nb->sfn, 11);
        DWORD seq = 1;
        for (;; seq++) {
            // Each attempt reads through the directory, and this limit makes the search end with
            // an error even if no free name turns up.
            if (seq > 999999) return FR_DENIED;
            make_numbered_sfn(nb->sfn, basis, nb, seq);
            bool taken;
            // This check moves dp over the directory. That does no harm, as dir_alloc() below
            // positions it anew.
            FRESULT res = dir_has_sfn(dp, nb->sfn, &taken);
            if (res != FR_OK) return res;
            if (!taken) break;
        }
    }
    // Rounds up to whole entries: 13 characters take one and 14 take two. The 8.3 entry comes on
    // top of that, so even a plain name needs one.
    const UINT n_lfn = (nb->flags & NS_LFN) ? (nb->len + LFN_CHARS - 1) / LFN_CHARS : 0;
    FRESULT res = dir_alloc(dp, n_lfn + 1);
    if (res != FR_OK) return res;
    if (n_lfn) {
        const BYTE sum = sfn_sum(nb->sfn);
        // dir_alloc() left dp on the slot for the 8.3 entry. The long-name entries go directly in
        // front of it, so the cursor moves back by their number.
        if ((res = dir_sdi(dp, dp->dptr - n_lfn)) != FR_OK) return res;
        // The highest ordinal is written first, the order in which lfn_take() expects to read
        // them. After the last dir_next() dp is on the 8.3 slot again.
        for (UINT ord = n_lfn; ord > 0; ord--) {
            BYTE* e = dir_entry(dp, &res);
            if (!e) return res;
            memset(e, 0, DIR_ENTRY);
            e[LDIR_ORD] = BYTE(ord | (ord == n_lfn ? LDIR_LAST : 0));
            e[DIR_ATTR] = AM_LFN;
            e[LDIR_CHKSUM] = sum;
            const UINT base = (ord - 1) * LFN_CHARS;
            for (UINT k = 0; k < LFN_CHARS; k++) {
                const UINT i = base + k;
                // The text is followed by one 0 and then by 0xFFFF. A 15-character name puts two
                // characters into its second entry, then the 0 and ten fillers; a name of exactly
                // 13 characters has neither.
                const WCHAR wc = i < nb->len ? nb->lfn[i] : i == nb->len ? 0 : 0xFFFF;
                st_word(e + lfn_offsets[k], wc);
            }
            dp->obj.fs->wflag = 1;
            if ((res = dir_next(dp, false)) != FR_OK) return res;
        }
    }
    BYTE* e = dir_entry(dp, &res);
    if (!e) return res;
    memset(e, 0, DIR_ENTRY);
    memcpy(e + DIR_NAME, nb->sfn, 11);
    // Attributes, times and cluster are still zero at this point. f_open() and f_mkdir() fill them
    // in through the window, which still holds this entry.
    dp->obj.fs->wflag = 1;
    return FR_OK;
}

// Writes the entry set of the new name nb into dp's exFAT directory; dp
// ends on the set's last entry, dp->blk_ofs on its first.
FRESULT exfat_register(DIR* dp, const NameBuf* nb, BYTE attr, DWORD sclust, FSIZE_t size) {
    const UINT n_name = (nb->len + XNAME_CHARS - 1) / XNAME_CHARS;
    const UINT entries = 2 + n_name;
    BYTE set[XSET_MAX * DIR_ENTRY];
    memset(set, 0, sizeof(set));
    set[0] = ET_FILE;
    set[XDIR_SEC_COUNT] = BYTE(entries - 1);
    st_word(set + XDIR_ATTR, attr);
    st_dword(set + XDIR_CRT_TIME, exfat_timestamp());
    st_dword(set + XDIR_MOD_TIME, exfat_timestamp());
    st_dword(set + XDIR_ACC_TIME, exfat_timestamp());
    set[DIR_ENTRY] = ET_STREAM;
    // The flag for contiguous clusters is left out, so new files and directories always use a FAT
    // chain.
    set[XDIR_GEN_FLAGS] = XF_ALLOC_POSSIBLE;
    set[XDIR_NAME_LEN] = BYTE(nb->len);
    st_word(set + XDIR_NAME_HASH, exfat_name_hash(nb->lfn, nb->len));
    st_dword(set + XDIR_FST_CLUS, sclust);
    for (UINT i = 0; i < 8; i++) {
        set[XDIR_VALID_LEN + i] = BYTE(size >> (8 * i));
        set[XDIR_DATA_LEN + i] = BYTE(size >> (8 * i));
    }
    for (UINT i = 0; i < n_name; i++) set[(2 + i) * DIR_ENTRY] = ET_NAME;
    for (UINT i = 0; i < nb->len; i++) {
        st_word(set + 2 * DIR_ENTRY + (i / XNAME_CHARS) * DIR_ENTRY + 2 + (i % XNAME_CHARS) * 2, nb->lfn[i]);
    }
    st_word(set + XDIR_SET_SUM, exfat_set_sum(set, entries));
    // The set is finished in memory before the directory is touched, so only writing it out
    // remains once room has been found.
    FRESULT res = dir_alloc(dp, entries);
    if (res != FR_OK) return res;
    // dp stands on the last of the allocated entries. With a set of 4 ending at index 20 the first
    // one is 17.
    const DWORD first = dp->dptr - (entries - 1);
    if ((res = dir_sdi(dp, first)) != FR_OK) return res;
    for (UINT i = 0;; i++) {
        BYTE* e = dir_entry(dp, &res);
        if (!e) return res;
        memcpy(e, set + i * DIR_ENTRY, DIR_ENTRY);
        dp->obj.fs->wflag = 1;
        if (i + 1 == entries) break;
        if ((res = dir_next(dp, false)) != FR_OK) return res;
    }
    dp->blk_ofs = first;
    return FR_OK;
}

// Marks the found name's entries (long-name ones too) free.
FRESULT dir_remove(DIR* dp) {
    // Taken before dir_sdi() moves the cursor back to the beginning of the name.
    const DWORD last = dp->dptr;
    FRESULT res = dir_sdi(dp, dp->blk_ofs);
    while (res == FR_OK) {
        BYTE* e = dir_entry(dp, &res);
        if (!e) return res;
        if (dp->obj.fs->fs_type == FS_EXFAT) {
            // Clearing one bit keeps the rest of the entry and its type, and dir_alloc() takes any
            // type without that bit as free.
            e[DIR_NAME] &= BYTE(~ET_IN_USE);
        } else {
            e[DIR_NAME] = DELETED;
        }
        dp->obj.fs->wflag = 1;
        if (dp->dptr >= last) return FR_OK;
        res = dir_next(dp, false);
    }
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

// ---- Names ----

WCHAR oem_lower(BYTE c, BYTE* out) {
    WCHAR w = ff_oem_to_uni(c);
    WCHAR lw = w;
    if (w >= 'A' && w <= 'Z')
        lw = WCHAR(w + 0x20);
    else if (w >= 0xC0 && w <= 0xDE && w != 0xD7)
        lw = WCHAR(w + 0x20);
    // The code page may have no lower-case form of the letter. The original byte is then kept, so
    // the name never loses a character.
    const BYTE b = ff_uni_to_oem(lw);
    *out = b ? b : c;
    return lw;
}

// The 8.3 name of an entry as text ("NAME.EXT"); lower parts as the entry's
// case flags say when lower_case.
void sfn_text(const BYTE* e, TCHAR* out, bool lower_case) {
    UINT j = 0;
    for (UINT i = 0; i < 11; i++) {
        BYTE c = e[i];
        if (c == ' ') continue;
        if (i == 8 && j > 0) out[j++] = '.';
        // A first byte of 0xE5 would mark the entry as deleted, so a name that really starts with
        // it is stored with 0x05. This turns it back.
        if (i == 0 && c == 0x05) c = DELETED;
        // lower_case is tested first on purpose. create_name() passes just the 11 bytes of a name,
        // and the flag byte behind them must not be read in that case.
        if (lower_case && (e[DIR_NT_RES] & (i < 8 ? NT_BODY_LOWER : NT_EXT_LOWER))) oem_lower(c, &c);
        out[j++] = TCHAR(c);
    }
    out[j] = 0;
}

// e: the 8.3 entry (FAT), null on exFAT.
void fill_info(FILINFO* fno, const BYTE* e, const LfnCollect* col, bool has_lfn) {
    fno->altname[0] = 0;
    if (e) sfn_text(e, fno->altname, false);
    bool named = false;
    if (has_lfn) {
        UINT i = 0;
        named = true;
        // The count stops at FF_MAX_LFN, and the index it ends with is where the terminator goes.
        // One character of the long name gives one byte of text.
        for (; col->name[i] && i < FF_MAX_LFN; i++) {
            BYTE b = ff_uni_to_oem(col->name[i]);
            // A character the code page lacks: on FAT the 8.3 name stands
            // in, as it can be opened again; exFAT has none.
            if (b == 0) {
                if (e) {
                    named = false;
                    break;
                }
                b = '?';
            }
            fno->fname[i] = TCHAR(b);
        }
        fno->fname[i] = 0;
    }
    if (!named) sfn_text(e, fno->fname, true);
    fno->fattrib = col->attr;
    // A directory's entry set on exFAT has a size, while FAT stores 0 for directories. Both are
    // reported as 0 here.
    fno->fsize = (fno->fattrib & AM_DIR) ? 0 : col->size;
    fno->fdate = col->date;
    fno->ftime = col->time;
}

// The 8.3 entry dp stands on (FAT), null on exFAT.
const BYTE* sfn_entry(const DIR* dp) {
    if (dp->obj.fs->fs_type == FS_EXFAT) return nullptr;
    return dp->obj.fs->win + (dp->dptr % ENTRIES_PER_SECTOR) * DIR_ENTRY;
}

// Takes the next segment of *path into nb (long name and 8.3 name).
FRESULT create_name(NameBuf* nb, const TCHAR** path) {
    const TCHAR* p = *path;
    while (*p == '/' || *p == '\\') p++;
    const TCHAR* segment = p;
    UINT di = 0;
    for (;;) {
        // Any control character ends the path, the terminating 0 among them. The cast matters as
        // TCHAR may be signed, and letters above 0x7F would otherwise count as control characters.
        const BYTE c = BYTE(*p);
        if (c < ' ' || c == '/' || c == '\\') break;
        if (!ff_name_byte_allowed(c)) return FR_INVALID_NAME;
        if (di >= FF_MAX_LFN) return FR_INVALID_NAME;
        nb->lfn[di++] = ff_oem_to_uni(c);
        p++;
    }
    while (*p == '/' || *p == '\\') p++;
    // Separators behind the segment are skipped before this test, so "dir/" still has dir as its
    // last segment.
    nb->flags = BYTE(*p) < ' ' ? NS_LAST : 0;
    *path = p;
    // Trailing dots and spaces are not part of a FAT name (one byte is one
    // character of the name).
    di = UINT(ff_name_trimmed_length(segment, di));
    // A segment made up of nothing but dots and spaces has no name left, so "." and ".." are
    // refused as path segments.
    if (di == 0) return FR_INVALID_NAME;
    nb->lfn[di] = 0;
    nb->len = di;

    memset(nb->sfn, ' ', 11);
    UINT si = 0;
    while (nb->lfn[si] == ' ' || nb->lfn[si] == '.') si++;
    // An 8.3 name cannot begin with a dot or space. For ".profile" the body is made from
    // "profile", and the long name keeps the dot.
    if (si > 0) nb->flags |= NS_LOSS | NS_LFN;
    UINT ext = di;
    // Looks for the last dot from the end, so "a.b.txt" has the extension "txt". Without a dot ext
    // stays at di and the loop below never reaches it.
    for (UINT k = di; k-- > si;) {
        if (nb->lfn[k] == '.') {
            ext = k;
            break;
        }
    }
    UINT i = 0;
    UINT limit = 8;
    for (; si < di; si++) {
        const WCHAR w = nb->lfn[si];
        // The dot itself is not stored. Writing jumps to byte 8, where the extension sits, and
        // whatever was not filled in the body stays a space.
        if (si == ext) {
            i = 8;
            limit = 11;
            continue;
        }
        if (w == ' ' || w == '.') {
            nb->flags |= NS_LOSS | NS_LFN;
            continue;
        }
        if (i >= limit) {
            nb->flags |= NS_LOSS | NS_LFN;
            // Too long an extension ends the work, as does too long a body without extension.
            // Otherwise the rest of the body is skipped: "longfilename.text" gives LONGFILE and
            // TEX, to which dir_register() later adds a numeric tail.
            if (limit == 11 || ext >= di) break;
            si = ext - 1; // on to the extension
            continue;
        }
        const WCHAR up = ff_uni_upper(w);
        // Lower-case letters cost no information that matters for lookups, so they ask for
        // long-name entries but not for a numeric tail.
        if (up != w) nb->flags |= NS_LFN;
        BYTE b = ff_uni_to_oem(up);
        // Characters the code page lacks, and those allowed only in long names, become an
        // underscore. Several long names can end up the same this way, so a numeric tail is
        // needed.
        if (b == 0 || strchr("+,;=[]", b)) {
            b = '_';
            nb->flags |= NS_LOSS | NS_LFN;
        }
        nb->sfn[i++] = b;
    }
    if (nb->sfn[0] == ' ') {
        nb->sfn[0] = '_';
        nb->flags |= NS_LOSS | NS_LFN;
    }
    // Has to come after the name is complete. The stored form avoids the byte that marks deleted
    // entries, and sfn_text() reverses it.
    if (nb->sfn[0] == DELETED) nb->sfn[0] = 0x05;
    // An 8.3 name that reads differently from the long one needs the long one.
    if (!(nb->flags & NS_LFN)) {
        // Eight characters, a dot, three more and the terminator make 13.
        BYTE text[13];
        sfn_text(nb->sfn, reinterpret_cast<TCHAR*>(text), false);
        UINT k = 0;
        for (; text[k] && k < di; k++) {
            if (ff_oem_to_uni(text[k]) != nb->lfn[k]) break;
        }
        // Both must end at the same place. A name like "README.TXT" passes and takes a single
        // entry; any difference asks for the long name as well.
        if (text[k] || k != di) nb->flags |= NS_LFN;
    }
    return FR_OK;
}

// Moves dp into the directory it found; on exFAT it keeps where that
// directory's set lies.
void enter_dir(DIR* dp, const LfnCollect* col) {
    FATFS* fs = dp->obj.fs;
    // The present directory becomes the container before its fields are replaced below, so these
    // copies must come first.
    dp->obj.c_scl = dp->obj.sclust;
    dp->obj.c_size = dp->obj.objsize;
    dp->obj.c_stat = dp->obj.stat;
    dp->obj.c_ofs = col->start;
    // An entry that points to the root carries cluster 0, which is turned into the root's real
    // start.
    dp->obj.sclust = col->sclust ? col->sclust : root_cluster(fs);
    // FAT directories have no usable size, and 0 tells dir_sdi() and dir_next() to go by the chain
    // alone.
    dp->obj.objsize = fs->fs_type == FS_EXFAT ? col->size : 0;
    dp->obj.stat = col->stat;
}

// Walks path from the root. FR_OK with dp on the last segment's 8.3 entry
// (or NS_NONAME for the root itself); FR_NO_FILE when only the last segment
// is missing (dp then in its parent), FR_NO_PATH when a directory is.
FRESULT follow_path(DIR* dp, const TCHAR* path, NameBuf* nb, LfnCollect* col, bool* has_lfn) {
    FATFS* fs = dp->obj.fs;
    while (*path == '/' || *path == '\\') path++;
    dp->obj.sclust = root_cluster(fs);
    dp->obj.attr = AM_DIR;
    dp->obj.stat = 0;
    dp->obj.objsize = 0;
    dp->obj.c_ofs = NO_SET;
    *has_lfn = false;
    if (BYTE(*path) < ' ') {
        // No name was parsed, so nb holds nothing but this flag. Callers have to test it before
        // they use the name or the collected facts.
        nb->flags = NS_NONAME;
        return dir_sdi(dp, 0);
    }
    for (;;) {
        FRESULT res = create_name(nb, &path);
        if (res != FR_OK) return res;
        res = dir_find(dp, nb, col, has_lfn);
        // A missing directory on the way is a different matter from a missing last name: only in
        // the second case can the caller create it, and dp then stands for the parent directory.
        if (res == FR_NO_FILE && !(nb->flags & NS_LAST)) return FR_NO_PATH;
        if (res != FR_OK) return res;
        if (nb->flags & NS_LAST) return FR_OK;
        // More segments follow, so what was found must be a directory. A file in the middle of a
        // path makes the path wrong.
        if (!(col->attr & AM_DIR)) return FR_NO_PATH;
        enter_dir(dp, col);
    }
}

// ---- Volumes ----

// The volume number of the drive prefix ("N:") of *path, moving past it;
// -1 for a prefix that names no volume. No prefix: volume 0.
int get_ldnumber(const TCHAR** path) {
    const TCHAR* p = *path;
    if (!p) return -1;
    const TCHAR* q = p;
    while (BYTE(*q) >= ' ' && *q != ':' && *q != '/' && *q != '\\') q++;
    // Without a colon before the first separator there is no prefix. The path is left unmoved and
    // volume 0 is used.
    if (*q != ':') return 0;
    // Exactly one digit below FF_VOLUMES is accepted. "12:" and "x:" are errors and do not fall
    // back to volume 0.
    if (q - p != 1 || p[0] < '0' || p[0] >= '0' + FF_VOLUMES) return -1;
    *path = q + 1;
    return p[0] - '0';
}

bool is_power_of_two(DWORD v) { return v && !(v & (v - 1)); }

enum BootKind {
    BOOT_FAT,
    BOOT_EXFAT,
    BOOT_OTHER,
    BOOT_NONE,
    BOOT_DISK_ERROR
};

// What sector sect holds: a FAT boot sector, an exFAT one, another sector
// with the boot signature (an MBR), or none.
BootKind check_fs(FATFS* fs, LBA_t sect) {
    // Forgets the window first, so that the sector really comes from the disk and nothing left
    // over from an earlier use is written back.
    fs->wflag = 0;
    fs->winsect = NO_SECTOR;
    if (move_window(fs, sect) != FR_OK) return BOOT_DISK_ERROR;
    const BYTE* b = fs->win;
    const bool sig = ld_word(b + BS_SIGNATURE) == 0xAA55;
    const bool jump = b[BS_JMP] == 0xEB || b[BS_JMP] == 0xE9 || b[BS_JMP] == 0xE8;
    if (sig && jump && memcmp(b + BS_OEM, "EXFAT   ", 8) == 0) return BOOT_EXFAT;
    // A signature alone would also fit a partition table, so the main fields must make sense too.
    // The power of two is needed later, as file_sector() finds the sector in a cluster with a bit
    // mask.
    if (sig && jump && ld_word(b + BPB_BYTS_PER_SEC) == SS && is_power_of_two(b[BPB_SEC_PER_CLUS]) &&
        ld_word(b + BPB_RSVD_SEC_CNT) != 0 && (b[BPB_NUM_FATS] == 1 || b[BPB_NUM_FATS] == 2) &&
        (ld_word(b + BPB_TOT_SEC16) || ld_dword(b + BPB_TOT_SEC32)) &&
        (ld_word(b + BPB_FAT_SZ16) || ld_dword(b + BPB_FAT_SZ32))) {
        return BOOT_FAT;
    }
    return sig ? BOOT_OTHER : BOOT_NONE;
}

// The start sector of MBR partition pt (1..4) in fs->win (sector 0), 0 when
// the slot is empty.
void partition_slot(const BYTE* mbr, UINT pt, LBA_t* start, LBA_t* size) {
    // Slots are 16 bytes each from byte 446: the second one starts at 462. A type of 0 marks an
    // unused slot, whatever its other fields hold.
    const BYTE* e = mbr + MBR_TABLE + (pt - 1) * PTE_SIZE;
    *start = e[PTE_SYSTEM] ? ld_dword(e + PTE_ST_LBA) : 0;
    *size = e[PTE_SYSTEM] ? ld_dword(e + PTE_SIZ_LBA) : 0;
}

uint64_t ld_qword(const BYTE* p) { return uint64_t(ld_dword(p)) | (uint64_t(ld_dword(p + 4)) << 32); }

// Takes the exFAT boot sector in fs->win (at bsect) and finds the
// allocation bitmap in the root directory.
FRESULT mount_exfat(FATFS* fs, LBA_t bsect) {
    // Points into the window, so every field has to be copied out before the root directory is
    // read further down.
    const BYTE* b = fs->win;
    for (UINT i = XBS_MUST_BE_ZERO; i < XBS_VOL_OFS; i++) {
        if (b[i]) return FR_NO_FILESYSTEM;
    }
    // Only 512-byte sectors (2 to the power 9) are handled. A shift of 15 is 32768 sectors, which
    // still fits the 16-bit csize.
    if (b[XBS_SECTOR_SHIFT] != 9 || b[XBS_CLUSTER_SHIFT] > 15) return FR_NO_FILESYSTEM;
    if (ld_word(b + XBS_FS_REV) >> 8 != 1) return FR_NO_FILESYSTEM;
    if (b[XBS_N_FATS] != 1 && b[XBS_N_FATS] != 2) return FR_NO_FILESYSTEM;
    const uint64_t vol_len = ld_qword(b + XBS_VOL_LEN);
    const DWORD fat_ofs = ld_dword(b + XBS_FAT_OFS);
    const DWORD fat_len = ld_dword(b + XBS_FAT_LEN);
    const DWORD heap_ofs = ld_dword(b + XBS_HEAP_OFS);
    const DWORD n_clst = ld_dword(b + XBS_N_CLUSTERS);
    const DWORD root = ld_dword(b + XBS_ROOT_CLUS);
    const DWORD csize = 1u << b[XBS_CLUSTER_SHIFT];
    // n_fatent becomes at most 0x7FFFFFFF this way, so the end mark as get_fat() returns it still
    // counts as lying beyond the last cluster.
    if (n_clst == 0 || n_clst > 0x7FFFFFFD) return FR_NO_FILESYSTEM;
    // The FAT must have room for all clusters and the two reserved entries in front of them. The
    // sums here use 64 bits because the fields come from the disk and could overflow 32.
    if (uint64_t(fat_len) * (SS / 4) < uint64_t(n_clst) + 2) return FR_NO_FILESYSTEM;
    // The heap has to end inside the volume, and the volume has to end within the range of a
    // 32-bit sector number.
    if (uint64_t(heap_ofs) + uint64_t(n_clst) * csize > vol_len || uint64_t(bsect) + vol_len > 0xFFFFFFFFull) {
        return FR_NO_FILESYSTEM;
    }
    // The two boot regions take the first 24 sectors, and the FAT has to lie between them and the
    // cluster heap.
    if (fat_ofs < 24 || uint64_t(fat_ofs) + fat_len > heap_ofs) return FR_NO_FILESYSTEM;
    fs->n_fats = 1; // the second FAT of an exFAT volume is not a mirror
    fs->csize = WORD(csize);
    fs->n_rootdir = 0;
    fs->fsize = fat_len;
    fs->n_fatent = n_clst + 2;
    fs->volbase = bsect;
    fs->fatbase = bsect + fat_ofs;
    fs->database = bsect + heap_ofs;
    fs->dirbase = root;
    if (root < 2 || root >= fs->n_fatent) return FR_NO_FILESYSTEM;
    fs->free_clst = UNKNOWN;
    fs->last_clst = UNKNOWN;
    fs->fsi_flag = 0;
    fs->fsi_sect = 0;
    fs->bitbase = 0;
    // Must be set before the directory is read, as dir_sdi() and next_cluster() choose their
    // method by it. Each failure below sets it back to 0, which means not mounted.
    fs->fs_type = FS_EXFAT;

    DIR d = {};
    d.obj.fs = fs;
    d.obj.sclust = root;
    FRESULT res = dir_sdi(&d, 0);
    while (res == FR_OK) {
        BYTE* e = dir_entry(&d, &res);
        if (!e) break;
        if (e[0] == 0) break;
        // Bit 0 of the flags tells the first bitmap from a second one, and only the first is used.
        if (e[0] == ET_BITMAP && (e[1] & 1) == 0) {
            const DWORD first = ld_dword(e + XDIR_ENT_FST_CLUS);
            // The bitmap needs one bit for each cluster. If it is too short or starts outside the
            // heap, bitbase stays 0 and the mount is refused.
            if (ld_qword(e + XDIR_ENT_DATA_LEN) * 8 >= n_clst && clst2sect(fs, first)) {
                fs->bitbase = clst2sect(fs, first);
            }
            break;
        }
        res = dir_next(&d, false);
    }
    if (res != FR_OK && res != FR_NO_FILE) {
        fs->fs_type = 0;
        return res;
    }
    if (fs->bitbase == 0) {
        fs->fs_type = 0;
        return FR_NO_FILESYSTEM;
    }
    // The number changes only once everything has been accepted, so the id always belongs to a
    // complete mount.
    fs->id = ++mount_count;
    return FR_OK;
}

FRESULT mount_volume(FATFS* fs, int vol) {
    // The volume counts as unmounted until the last step. Any early return therefore leaves it so,
    // and the next access tries again.
    fs->fs_type = 0;
    fs->ldrv = BYTE(vol);
    fs->pdrv = VolToPart[vol].pd;
    const BYTE pt = VolToPart[vol].pt;
    const DSTATUS st = disk_initialize(fs->pdrv);
    if ((st & STA_NOINIT) || (disk_status(fs->pdrv) & STA_NOINIT)) return FR_NOT_READY;

    LBA_t bsect = 0;
    LBA_t size;
    BootKind kind;
    if (pt) {
        // For a fixed partition, sector 0 only has to carry the boot signature, since its table is
        // read from there.
        kind = check_fs(fs, 0);
        if (kind == BOOT_DISK_ERROR) return FR_DISK_ERR;
        if (kind == BOOT_NONE || pt > 4) return FR_NO_FILESYSTEM;
        partition_slot(fs->win, pt, &bsect, &size);
        if (bsect == 0) return FR_NO_FILESYSTEM;
        kind = check_fs(fs, bsect);
    } else {
        kind = check_fs(fs, 0);
        if (kind == BOOT_OTHER) {
            // The four starts are copied out first, because check_fs() loads another sector into
            // the window that holds the table.
            LBA_t starts[4];
            for (UINT i = 0; i < 4; i++) partition_slot(fs->win, i + 1, &starts[i], &size);
            for (UINT i = 0; i < 4; i++) {
                if (starts[i] == 0) continue;
                bsect = starts[i];
                kind = check_fs(fs, bsect);
                // The first partition with a known file system wins. A disk error also ends the
                // search, so that it is reported instead of being covered by a later result.
                if (kind == BOOT_FAT || kind == BOOT_EXFAT || kind == BOOT_DISK_ERROR) break;
            }
        }
    }
    if (kind == BOOT_DISK_ERROR) return FR_DISK_ERR;
    if (kind == BOOT_EXFAT) return mount_exfat(fs, bsect);
    if (kind != BOOT_FAT) return FR_NO_FILESYSTEM;

    const BYTE* b = fs->win;
    // The 16-bit size is used unless it is 0, which sends FAT32 volumes to the 32-bit field. The
    // total sector count below works the same way.
    DWORD fasize = ld_word(b + BPB_FAT_SZ16);
    if (fasize == 0) fasize = ld_dword(b + BPB_FAT_SZ32);
    fs->fsize = fasize;
    fs->n_fats = b[BPB_NUM_FATS];
    fs->csize = b[BPB_SEC_PER_CLUS];
    fs->n_rootdir = ld_word(b + BPB_ROOT_ENT_CNT);
    // The fixed root must fill whole sectors, as the data area starts right behind it.
    if (fs->n_rootdir % ENTRIES_PER_SECTOR) return FR_NO_FILESYSTEM;
    DWORD tsect = ld_word(b + BPB_TOT_SEC16);
    if (tsect == 0) tsect = ld_dword(b + BPB_TOT_SEC32);
    const DWORD nrsv = ld_word(b + BPB_RSVD_SEC_CNT);
    const uint64_t sysect = uint64_t(nrsv) + uint64_t(fasize) * fs->n_fats + fs->n_rootdir / ENTRIES_PER_SECTOR;
    if (tsect < sysect) return FR_NO_FILESYSTEM;
    // The type follows from this count. A 32768-sector volume with 1 reserved sector, two FATs of
    // 32, 512 root entries and 4 sectors per cluster has 97 system sectors and (32768 - 97) / 4 =
    // 8167 clusters, which makes it FAT16.
    const DWORD nclst = DWORD((tsect - sysect) / fs->csize);
    if (nclst == 0 || nclst > FAT32_MAX_CLUSTERS) return FR_NO_FILESYSTEM;
    BYTE fmt = nclst <= FAT12_MAX_CLUSTERS ? FS_FAT12 : nclst <= FAT16_MAX_CLUSTERS ? FS_FAT16 : FS_FAT32;
    // A FAT32 boot sector (no 16-bit FAT size, no fixed root) is taken as
    // FAT32 even with fewer clusters than FAT32 should have, as mkfs.fat
    // -F 32 makes them on small partitions.
    if (ld_word(b + BPB_FAT_SZ16) == 0 && fs->n_rootdir == 0) fmt = FS_FAT32;
    // Two more than the clusters, since numbers 0 and 1 are not used for data. A valid cluster is
    // always at least 2 and below this.
    fs->n_fatent = nclst + 2;
    fs->volbase = bsect;
    fs->fatbase = bsect + nrsv;
    fs->database = LBA_t(bsect + sysect);
    uint64_t fat_bytes;
    if (fmt == FS_FAT32) {
        if (ld_word(b + BPB_FS_VER) != 0 || fs->n_rootdir != 0 || ld_word(b + BPB_FAT_SZ16) != 0) {
            return FR_NO_FILESYSTEM;
        }
        fs->dirbase = ld_dword(b + BPB_ROOT_CLUS);
        if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
        fat_bytes = uint64_t(fs->n_fatent) * 4;
    } else {
        if (fs->n_rootdir == 0) return FR_NO_FILESYSTEM;
        fs->dirbase = fs->fatbase + fasize * fs->n_fats;
        fat_bytes = fmt == FS_FAT16 ? uint64_t(fs->n_fatent) * 2 : (uint64_t(fs->n_fatent) * 3 + 1) / 2;
    }
    // The FAT must be long enough for every cluster, or reading an entry near the end would reach
    // into the next area. Two FAT12 entries take three bytes, rounded up.
    if (uint64_t(fasize) * SS < fat_bytes) return FR_NO_FILESYSTEM;

    fs->free_clst = UNKNOWN;
    fs->last_clst = UNKNOWN;
    fs->fsi_flag = 0;
    fs->fsi_sect = 0;
    if (fmt == FS_FAT32) {
        // Read before move_window() replaces the boot sector that b points to. The sector must lie
        // in the reserved area; if it does not or cannot be read, the mount goes on without it.
        const WORD fsi = ld_word(b + BPB_FS_INFO);
        if (fsi >= 1 && fsi < nrsv && move_window(fs, bsect + fsi) == FR_OK &&
            ld_dword(fs->win + FSI_LEAD_SIG) == 0x41615252 && ld_dword(fs->win + FSI_STRUC_SIG) == 0x61417272 &&
            ld_dword(fs->win + FSI_TRAIL_SIG) == 0xAA550000) {
            fs->fsi_sect = bsect + fsi;
            const DWORD free = ld_dword(fs->win + FSI_FREE_COUNT);
            const DWORD next = ld_dword(fs->win + FSI_NXT_FREE);
            // The stored numbers are only hints and are taken over just when they fit the volume.
            // Otherwise they stay UNKNOWN, and f_getfree() counts for itself.
            if (free <= nclst) fs->free_clst = free;
            if (next >= 2 && next < fs->n_fatent) fs->last_clst = next;
        }
    }
    // Set last, as a value other than 0 tells find_volume() that all other fields are valid.
    fs->fs_type = fmt;
    fs->id = ++mount_count;
    return FR_OK;
}

// The mounted volume of *path (mounting it when needed), moving past the
// drive prefix.
FRESULT find_volume(const TCHAR** path, FATFS** rfs, bool writing) {
    *rfs = nullptr;
    const int vol = get_ldnumber(path);
    if (vol < 0) return FR_INVALID_DRIVE;
    FATFS* fs = volumes[vol];
    if (!fs) return FR_NOT_ENABLED;
    *rfs = fs;
    if (fs->fs_type) {
        const DSTATUS st = disk_status(fs->pdrv);
        // A disk that went away stays away: its objects answer not ready.
        if (st & STA_NOINIT) return FR_NOT_READY;
        if (writing && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
        return FR_OK;
    }
    FRESULT res = mount_volume(fs, vol);
    // Protection is checked after mounting, so the volume stays mounted and can still be read.
    if (res == FR_OK && writing && (disk_status(fs->pdrv) & STA_PROTECT)) res = FR_WRITE_PROTECTED;
    return res;
}

// Checks that obj is open on a mounted volume whose disk is still there.
FRESULT validate(const FFOBJID* obj, FATFS** rfs) {
    // The id settles the case of a volume that was mounted again meanwhile: the pointer is still
    // good, but the object describes the earlier state.
    if (!obj || !obj->fs || !obj->fs->fs_type || obj->id != obj->fs->id) {
        if (rfs) *rfs = nullptr;
        return FR_INVALID_OBJECT;
    }
    if (rfs) *rfs = obj->fs;
    return (disk_status(obj->fs->pdrv) & STA_NOINIT) ? FR_NOT_READY : FR_OK;
}

// ---- File data ----

FRESULT file_flush(FIL* fp) {
    if (!(fp->flag & FA_DIRTY)) return FR_OK;
    if (disk_write(fp->obj.fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) return FR_DISK_ERR;
    // Stays set when the write fails, so the data is still regarded as unwritten.
    fp->flag &= BYTE(~FA_DIRTY);
    return FR_OK;
}

FRESULT file_abort(FIL* fp, FRESULT res) {
    // The error is kept in the file, and later reads, writes, seeks and truncations return it at
    // once. The position and cluster may no longer fit together after a failure in the middle.
    fp->err = BYTE(res);
    return res;
}

// The sector of fp->fptr (fp->clust must hold it).
LBA_t file_sector(const FIL* fp) {
    const LBA_t base = clst2sect(fp->obj.fs, fp->clust);
    if (base == 0) return 0;
    // The mask picks the sector within the cluster and needs csize to be a power of two. With 8
    // sectors per cluster, position 5000 is file sector 9 and so sector 1 of its cluster.
    return base + LBA_t((fp->fptr / SS) & (fp->obj.fs->csize - 1u));
}

// ---- Formatting ----

// Default cluster sizes by volume size: the first row whose limit is above
// the volume's sector count.
struct ClusterRow {
    DWORD below_sectors;
    BYTE sectors_per_cluster;
};
constexpr ClusterRow fat16_clusters[] = {
    {4096, 1},        // < 2 MiB
    {16384, 2},       // < 8 MiB
    {65536, 4},       // < 32 MiB
    {262144, 8},      // < 128 MiB
    {1048576, 16},    // < 512 MiB
    {2097152, 32},    // < 1 GiB
    {0xFFFFFFFF, 64}, // larger
};
constexpr ClusterRow fat32_clusters[] = {
    {131072, 1},      // < 64 MiB
    {262144, 2},      // < 128 MiB
    {524288, 4},      // < 256 MiB
    {1048576, 8},     // < 512 MiB
    {2097152, 16},    // < 1 GiB
    {4194304, 32},    // < 2 GiB
    {0xFFFFFFFF, 64}, // larger
};

template <size_t N>
DWORD default_cluster(const ClusterRow (&rows)[N], DWORD sz_vol) {
    // Rows are in rising order and the first match is used. Sizes are in sectors: a FAT16 volume
    // of 100000 sectors is below 262144 and gets 8 sectors per cluster.
    for (const ClusterRow& r : rows) {
        if (sz_vol < r.below_sectors) return r.sectors_per_cluster;
    }
    return rows[N - 1].sectors_per_cluster;
}

struct Layout {
    BYTE fmt;
    DWORD au;     // sectors per cluster
    DWORD sz_rsv; // reserved sectors
    DWORD sz_fat; // sectors per FAT
    DWORD sz_dir; // root directory sectors (FAT12/16)
    DWORD n_clst; // clusters
};

constexpr UINT MKFS_FATS = 2;
constexpr UINT MKFS_ROOT_ENTRIES = 512;

// Lays out a volume of sz_vol sectors from b_vol; false when it is too small.
bool layout_volume(Layout* l, LBA_t b_vol, DWORD sz_vol, DWORD sz_blk) {
    const bool fat32 = l->fmt == FS_FAT32;
    l->sz_rsv = fat32 ? 32 : 1;
    l->sz_dir = fat32 ? 0 : MKFS_ROOT_ENTRIES / ENTRIES_PER_SECTOR;
    // Counts clusters as if the whole volume were data. The estimate is a little high, so the FAT
    // made from it has room for all clusters that remain.
    const uint64_t est = sz_vol / l->au + 2;
    const uint64_t fat_bytes = fat32 ? est * 4 : l->fmt == FS_FAT16 ? est * 2 : (est * 3 + 1) / 2;
    l->sz_fat = DWORD((fat_bytes + SS - 1) / SS);
    uint64_t b_data = uint64_t(b_vol) + l->sz_rsv + uint64_t(l->sz_fat) * MKFS_FATS + l->sz_dir;
    // The data area starts on an erase block.
    const uint64_t pad = (sz_blk - b_data % sz_blk) % sz_blk;
    if (fat32) {
        l->sz_rsv += DWORD(pad);
    } else {
        // FAT12/16 take up the padding in both FATs and put just an odd sector into the reserved
        // area. With blocks of 64 and data at sector 125, 3 sectors are missing: one for each FAT
        // and one reserved.
        l->sz_fat += DWORD(pad / MKFS_FATS);
        l->sz_rsv += DWORD(pad % MKFS_FATS);
    }
    const uint64_t sys = uint64_t(l->sz_rsv) + uint64_t(l->sz_fat) * MKFS_FATS + l->sz_dir;
    // A volume must hold at least 16 clusters besides its own structures.
    if (sz_vol < sys + uint64_t(l->au) * 16) return false;
    l->n_clst = DWORD((sz_vol - sys) / l->au);
    return true;
}

// Chooses type and cluster size as the options allow: FAT12/16 while the
// clusters fit (growing the cluster up to 32 KiB), FAT32 beyond.
FRESULT choose_layout(Layout* l, BYTE opt, DWORD au, LBA_t b_vol, DWORD sz_vol, DWORD sz_blk) {
    // Starts with FAT32 only if FAT is not allowed as well. With both allowed it tries FAT16 first
    // and changes over when there are too many clusters.
    l->fmt = ((opt & FM_FAT32) && !(opt & FM_FAT)) ? FS_FAT32 : FS_FAT16;
    l->au = au                   ? au
            : l->fmt == FS_FAT32 ? default_cluster(fat32_clusters, sz_vol)
                                 : default_cluster(fat16_clusters, sz_vol);
    // Every round changes the cluster size or the type and lays the volume out anew. The limit
    // ends the search if the two types keep passing the volume to each other.
    for (UINT tries = 0; tries < 32; tries++) {
        if (!layout_volume(l, b_vol, sz_vol, sz_blk)) return FR_MKFS_ABORTED;
        if (l->fmt == FS_FAT32) {
            if (l->n_clst > FAT32_MAX_CLUSTERS) return FR_MKFS_ABORTED;
            if (l->n_clst > FAT16_MAX_CLUSTERS) return FR_OK;
            // Too few clusters for FAT32, so they are made smaller, unless the caller fixed their
            // size.
            if (!au && l->au > 1) {
                l->au /= 2;
            } else if (opt & FM_FAT) {
                l->fmt = FS_FAT16;
                l->au = au ? au : default_cluster(fat16_clusters, sz_vol);
            } else {
                return FR_MKFS_ABORTED;
            }
            continue;
        }
        if (l->n_clst > FAT16_MAX_CLUSTERS) {
            // For example, 4194304 sectors from sector 0 with both types allowed: 64-sector
            // clusters give 65527, too many for FAT16. FAT32 with 64 gives 65519, too few, and
            // halving to 32 gives 131006, which is accepted.
            if (!au && l->au < 64) {
                l->au *= 2;
            } else if (opt & FM_FAT32) {
                l->fmt = FS_FAT32;
                l->au = au ? au : default_cluster(fat32_clusters, sz_vol);
            } else if (!au && l->au < 128) {
                l->au *= 2;
            } else {
                return FR_MKFS_ABORTED;
            }
            continue;
        }
        if (l->fmt == FS_FAT16 && l->n_clst <= FAT12_MAX_CLUSTERS) {
            // A FAT12 table is shorter, which frees sectors for data. The new layout is taken only
            // if the added clusters do not push the count over the FAT12 limit.
            Layout l12 = *l;
            l12.fmt = FS_FAT12;
            if (layout_volume(&l12, b_vol, sz_vol, sz_blk) && l12.n_clst <= FAT12_MAX_CLUSTERS) {
                *l = l12;
            } else {
                l->fmt = FS_FAT12; // the FAT16-sized table holds the FAT12 one
            }
        }
        return FR_OK;
    }
    return FR_MKFS_ABORTED;
}

// Writes n sectors of zeros from sect using the work buffer.
FRESULT write_zeros(BYTE pdrv, BYTE* buf, UINT buf_sectors, LBA_t sect, DWORD n) {
    // Cleared once and then written as often as needed. The caller's work buffer decides how many
    // sectors go out in one call.
    memset(buf, 0, size_t(buf_sectors) * SS);
    while (n) {
        const UINT c = n < buf_sectors ? UINT(n) : buf_sectors;
        if (disk_write(pdrv, buf, sect, c) != RES_OK) return FR_DISK_ERR;
        sect += c;
        n -= c;
    }
    return FR_OK;
}

BYTE partition_type(const Layout& l, DWORD sz_vol) {
    switch (l.fmt) {
    case FS_FAT12: return 0x01;
    // 0x10000 sectors are 32 MiB, the point from which the sector count no longer fits in 16 bits.
    case FS_FAT16: return sz_vol < 0x10000 ? 0x04 : 0x06;
    case FS_FAT32: return 0x0C; // FAT32 with LBA
    default: return 0x07;       // exFAT
    }
}

// The CHS triple of an MBR slot field for sector number lba.
void put_chs(BYTE* p, DWORD cyl, BYTE head, BYTE sector) {
    // The field has ten bits for the cylinder. Anything beyond gets the highest values, stored as
    // FE FF FF, and readers go by the sector numbers in the slot instead.
    if (cyl > 1023) {
        cyl = 1023;
        head = 254;
        sector = 63;
    }
    p[0] = head;
    // The upper two bits of the cylinder share a byte with the sector number. Cylinder 700 (0x2BC)
    // with sector 63 gives 0xBF here and 0xBC in the last byte.
    p[1] = BYTE(((cyl >> 2) & 0xC0) | sector);
    p[2] = BYTE(cyl);
}

constexpr DWORD TRACK_SECTORS = 63;

// The up-case table in its compressed form: runs of characters that map to
// themselves are 0xFFFF and the run's length.
constexpr UINT UPCASE_MAX_WORDS = 256;
UINT upcase_table(WORD* out) {
    UINT n = 0;
    DWORD c = 0;
    while (c <= 0xFFFF) {
        DWORD run = 0;
        while (c + run <= 0xFFFF && ff_uni_upper(WCHAR(c + run)) == c + run) run++;
        // A run costs two words, so compressing pays only from three characters on. Shorter runs
        // are written out one character per round.
        if (run >= 3) {
            out[n++] = 0xFFFF;
            out[n++] = WORD(run);
            c += run;
        } else if (run > 0) {
            out[n++] = WORD(c++);
        } else {
            out[n++] = ff_uni_upper(WCHAR(c++));
        }
    }
    return n;
}

DWORD exfat_sum32(DWORD sum, const BYTE* p, UINT n, bool boot_sector) {
    for (UINT i = 0; i < n; i++) {
        // These bytes can change while the volume is in use, so they are left out of the boot
        // region's checksum. They count only in the first sector of the region.
        if (boot_sector && (i == XBS_VOL_FLAGS || i == XBS_VOL_FLAGS + 1 || i == XBS_PERCENT_USED)) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + p[i];
    }
    return sum;
}

DWORD align_up(DWORD v, DWORD a) { return (v + a - 1) / a * a; }

// Default exFAT cluster: 4 KiB below 256 MiB, 32 KiB below 32 GiB, 128 KiB beyond.
DWORD exfat_default_cluster(DWORD sz_vol) { return sz_vol < 0x80000 ? 8 : sz_vol < 0x4000000 ? 64 : 256; }

// Lays out and writes an exFAT volume of sz_vol sectors at b_vol: boot
// region and its backup, FAT, then in the cluster heap the bitmap, the
// up-case table and the root directory.
FRESULT mkfs_exfat(
    BYTE pdrv, BYTE* buf, UINT buf_sectors, LBA_t b_vol, DWORD sz_vol, DWORD au, DWORD sz_blk, DWORD vsn) {
    if (au == 0) au = exfat_default_cluster(sz_vol);
    if (au > 32768) return FR_INVALID_PARAMETER;
    // Alignment is worked out on the disk's own sector numbers and then turned back into an offset
    // in the volume. From sector 63 with an erase block of 1 the FAT starts at offset 24, right
    // behind both boot regions.
    const DWORD fat_ofs = align_up(b_vol + 2 * XBOOT_REGION, sz_blk) - b_vol;
    DWORD n_clst = sz_vol / au;
    DWORD fat_len = 0;
    DWORD heap_ofs = 0;
    // FAT size and cluster count depend on each other. Each round sizes the FAT for the present
    // count and then counts again what fits behind it, starting from a count that ignores the FAT.
    for (UINT i = 0; i < 4; i++) {
        fat_len = DWORD((uint64_t(n_clst) + 2) * 4 + SS - 1) / SS;
        // The heap is aligned to the larger of erase block and cluster, so clusters do not
        // straddle blocks when both are powers of two.
        heap_ofs = align_up(b_vol + fat_ofs + fat_len, sz_blk > au ? sz_blk : au) - b_vol;
        if (heap_ofs >= sz_vol) return FR_MKFS_ABORTED;
        n_clst = (sz_vol - heap_ofs) / au;
    }
    if (n_clst < 16 || n_clst > 0x7FFFFFFD) return FR_MKFS_ABORTED;
    const DWORD bcs = au * SS;
    const DWORD bitmap_bytes = (n_clst + 7) / 8;
    const DWORD bitmap_clusters = (bitmap_bytes + bcs - 1) / bcs;
    WORD upcase[UPCASE_MAX_WORDS];
    const UINT upcase_words = upcase_table(upcase);
    const DWORD upcase_bytes = upcase_words * 2;
    const DWORD upcase_clusters = (upcase_bytes + bcs - 1) / bcs;
    const DWORD upcase_cl = 2 + bitmap_clusters;
    const DWORD root_cl = upcase_cl + upcase_clusters;
    // One cluster for the root is added to those of the bitmap and the up-case table. They lie one
    // after another from cluster 2 in that order, which the start numbers above depend on.
    const DWORD used = bitmap_clusters + upcase_clusters + 1;
    if (used >= n_clst) return FR_MKFS_ABORTED;
    const LBA_t b_heap = b_vol + heap_ofs;
    FRESULT res;

    // Everything from the end of the boot regions to the end of the root.
    const LBA_t b_clear = b_vol + 2 * XBOOT_REGION;
    // Covers any gap before the FAT, the FAT itself, the gap before the heap and the clusters in
    // use. The steps below only write sectors that are not all zero.
    if ((res = write_zeros(pdrv, buf, buf_sectors, b_clear, DWORD(b_heap - b_clear) + used * au)) != FR_OK) return res;

    // FAT: the media entries and the chains of the three objects.
    const DWORD last = 2 + used; // first cluster after them
    for (DWORD sect = 0; sect * (SS / 4) < last; sect++) {
        memset(buf, 0, SS);
        for (DWORD k = 0; k < SS / 4; k++) {
            const DWORD c = sect * (SS / 4) + k;
            DWORD v = 0;
            if (c == 0)
                v = 0xFFFFFFF8;
            else if (c == 1)
                v = 0xFFFFFFFF;
            else if (c < last) {
                // Each object ends just before the next one starts. With a one-cluster bitmap and
                // a two-cluster table, entry 2 ends, 3 points to 4, 4 ends, and 5, the root, ends.
                const bool chain_end = c + 1 == upcase_cl || c + 1 == root_cl || c + 1 == last;
                v = chain_end ? 0xFFFFFFFF : c + 1;
            }
            st_dword(buf + k * 4, v);
        }
        if (disk_write(pdrv, buf, b_vol + fat_ofs + sect, 1) != RES_OK) return FR_DISK_ERR;
    }
    // Bitmap: the clusters in use.
    for (DWORD sect = 0; sect * SS * 8 < used; sect++) {
        memset(buf, 0, SS);
        for (DWORD c = sect * SS * 8; c < used && c < (sect + 1) * SS * 8; c++) {
            // Bit c stands for cluster c + 2, so the first used bits cover exactly the clusters of
            // the three objects.
            buf[(c / 8) % SS] = BYTE(buf[(c / 8) % SS] | (1u << (c % 8)));
        }
        if (disk_write(pdrv, buf, b_heap + sect, 1) != RES_OK) return FR_DISK_ERR;
    }
    // Up-case table.
    DWORD upcase_sum = 0;
    for (DWORD sect = 0; sect * SS < upcase_bytes; sect++) {
        memset(buf, 0, SS);
        UINT n = 0;
        for (UINT w = sect * (SS / 2); w < upcase_words && n < SS; w++, n += 2) st_word(buf + n, upcase[w]);
        // Sums only the bytes of the table, not the zeros that fill up its last sector, as the
        // checksum goes with the length stored in its entry.
        upcase_sum = exfat_sum32(upcase_sum, buf, n, false);
        if (disk_write(pdrv, buf, b_heap + (upcase_cl - 2) * au + sect, 1) != RES_OK) return FR_DISK_ERR;
    }
    // Root: the bitmap and up-case table entries.
    memset(buf, 0, SS);
    buf[0] = ET_BITMAP;
    st_dword(buf + XDIR_ENT_FST_CLUS, 2);
    st_dword(buf + XDIR_ENT_DATA_LEN, bitmap_bytes);
    buf[DIR_ENTRY] = ET_UPCASE;
    st_dword(buf + DIR_ENTRY + XDIR_UPCASE_SUM, upcase_sum);
    st_dword(buf + DIR_ENTRY + XDIR_ENT_FST_CLUS, upcase_cl);
    st_dword(buf + DIR_ENTRY + XDIR_ENT_DATA_LEN, upcase_bytes);
    if (disk_write(pdrv, buf, b_heap + (root_cl - 2) * au, 1) != RES_OK) return FR_DISK_ERR;

    // Boot regions, the backup after the main one.
    for (UINT region = 0; region < 2; region++) {
        // The same content is written twice, 12 sectors apart. Both copies come after all other
        // structures.
        const LBA_t base = b_vol + region * XBOOT_REGION;
        DWORD sum = 0;
        for (UINT i = 0; i < XBOOT_REGION - 1; i++) {
            memset(buf, 0, SS);
            if (i == 0) {
                buf[BS_JMP + 0] = 0xEB;
                buf[BS_JMP + 1] = 0x76;
                buf[BS_JMP + 2] = 0x90;
                memcpy(buf + BS_OEM, "EXFAT   ", 8);
                st_dword(buf + XBS_VOL_OFS, b_vol);
                st_dword(buf + XBS_VOL_LEN, sz_vol);
                st_dword(buf + XBS_FAT_OFS, fat_ofs);
                st_dword(buf + XBS_FAT_LEN, fat_len);
                st_dword(buf + XBS_HEAP_OFS, heap_ofs);
                st_dword(buf + XBS_N_CLUSTERS, n_clst);
                st_dword(buf + XBS_ROOT_CLUS, root_cl);
                st_dword(buf + XBS_VOL_ID, vsn);
                st_word(buf + XBS_FS_REV, 0x0100);
                buf[XBS_SECTOR_SHIFT] = 9;
                BYTE shift = 0;
                while ((1u << shift) < au) shift++;
                // The cluster size is stored as a power of two: 64 sectors become 6, which
                // mount_exfat() turns back into 1 << 6.
                buf[XBS_CLUSTER_SHIFT] = shift;
                buf[XBS_N_FATS] = 1;
                buf[XBS_DRIVE] = 0x80;
                buf[XBS_PERCENT_USED] = 0xFF;
                buf[XBS_BOOT_CODE] = 0xF4;     // hlt
                buf[XBS_BOOT_CODE + 1] = 0xEB; // jmp $-1
                buf[XBS_BOOT_CODE + 2] = 0xFD;
                st_word(buf + BS_SIGNATURE, 0xAA55);
            } else if (i <= 8) {
                st_dword(buf + SS - 4, 0xAA550000); // extended boot sectors
            }
            // Runs on over the first 11 sectors of the region, in order. It has to be taken from
            // the buffer after the sector is complete.
            sum = exfat_sum32(sum, buf, SS, i == 0);
            if (disk_write(pdrv, buf, base + i, 1) != RES_OK) return FR_DISK_ERR;
        }
        // The twelfth sector holds nothing but the checksum, repeated 128 times to fill it.
        for (UINT k = 0; k < SS / 4; k++) st_dword(buf + k * 4, sum);
        if (disk_write(pdrv, buf, base + XBOOT_REGION - 1, 1) != RES_OK) return FR_DISK_ERR;
    }
    return FR_OK;
}

// The label entry of an exFAT root (type ET_LABEL, or its unused form 0x03);
// dj ends on it. FR_NO_FILE when there is none.
FRESULT exfat_find_label(FATFS* fs, DIR* dj) {
    *dj = DIR{};
    dj->obj.fs = fs;
    dj->obj.sclust = fs->dirbase;
    FRESULT res = dir_sdi(dj, 0);
    while (res == FR_OK) {
        BYTE* e = dir_entry(dj, &res);
        if (!e) return res;
        if (e[0] == 0) return FR_NO_FILE;
        // An entry whose label was removed is found as well, so exfat_setlabel() can use it again
        // instead of adding a second one.
        if (e[0] == ET_LABEL || e[0] == (ET_LABEL & ~ET_IN_USE)) return FR_OK;
        res = dir_next(dj, false);
    }
    return res;
}

FRESULT exfat_getlabel(FATFS* fs, TCHAR* label) {
    label[0] = 0;
    DIR dj;
    FRESULT res = exfat_find_label(fs, &dj);
    if (res == FR_NO_FILE) return FR_OK;
    if (res != FR_OK) return res;
    const BYTE* e = dir_entry(&dj, &res);
    if (!e) return res;
    // The entry exists but is marked unused, so the volume has no label and the empty text from
    // above stands.
    if (e[0] != ET_LABEL) return FR_OK;
    UINT n = e[XDIR_LABEL_LEN];
    // The length comes from the disk, while the entry has room for 11 characters only.
    if (n > XLABEL_MAX) n = XLABEL_MAX;
    for (UINT i = 0; i < n; i++) {
        const BYTE b = ff_uni_to_oem(ld_word(e + XDIR_LABEL + 2 * i));
        label[i] = TCHAR(b ? b : '?');
    }
    label[n] = 0;
    return FR_OK;
}

// exFAT labels keep their case; an empty text leaves the unused entry.
FRESULT exfat_setlabel(FATFS* fs, const TCHAR* text) {
    WCHAR name[XLABEL_MAX];
    UINT n = 0;
    for (const TCHAR* p = text; BYTE(*p) >= ' '; p++) {
        const BYTE c = BYTE(*p);
        if (c == 0x7F || strchr("\"*/:<>?\\|", c)) return FR_INVALID_NAME;
        if (n >= XLABEL_MAX) return FR_INVALID_NAME;
        name[n++] = ff_oem_to_uni(c);
    }
    while (n > 0 && name[n - 1] == ' ') n--;
    DIR dj;
    FRESULT res = exfat_find_label(fs, &dj);
    if (res == FR_NO_FILE) {
        if (n == 0) return FR_OK;
        // There was no entry to reuse, so a free one is looked for from the start of the root,
        // which may grow for it.
        res = dir_alloc(&dj, 1);
    }
    if (res != FR_OK) return res;
    BYTE* e = dir_entry(&dj, &res);
    if (!e) return res;
    memset(e, 0, DIR_ENTRY);
    e[0] = n ? ET_LABEL : BYTE(ET_LABEL & ~ET_IN_USE);
    e[XDIR_LABEL_LEN] = BYTE(n);
    for (UINT i = 0; i < n; i++) st_word(e + XDIR_LABEL + 2 * i, name[i]);
    // The window is changed but not yet written; sync_fs() below takes care of that and waits for
    // the disk.
    fs->wflag = 1;
    return sync_fs(fs);
}

// Writes a FAT12/16/32 volume laid out by l.
FRESULT mkfs_fat(BYTE pdrv, BYTE* buf, UINT buf_sectors, const Layout& l, LBA_t b_vol, DWORD sz_vol, DWORD vsn) {
    FRESULT res;
    const bool fat32 = l.fmt == FS_FAT32;
    const LBA_t b_fat = b_vol + l.sz_rsv;
    const LBA_t b_dir = b_fat + l.sz_fat * MKFS_FATS;
    const LBA_t b_data = b_dir + l.sz_dir;

    // Clear everything the volume's structures cover first, so a failure
    // half way leaves no stale boot sector over new tables.
    if ((res = write_zeros(pdrv, buf, buf_sectors, b_vol, DWORD(b_data - b_vol) + (fat32 ? l.au : 0))) != FR_OK) {
        return res;
    }

    // FAT: media and reserved entries, and the root's cluster on FAT32.
    memset(buf, 0, SS);
    if (fat32) {
        st_dword(buf + 0, 0x0FFFFFF8);
        st_dword(buf + 4, 0x0FFFFFFF);
        st_dword(buf + 8, 0x0FFFFFFF);
    } else if (l.fmt == FS_FAT16) {
        // The first two entries of a FAT16 table: F8 FF is entry 0 with the media byte, and FF FF
        // is entry 1.
        st_dword(buf + 0, 0xFFFFFFF8);
    } else {
        // Two 12-bit entries share three bytes: F8 FF FF reads as 0xFF8 and 0xFFF. The fourth byte
        // belongs to cluster 2, which is free and so must be 0.
        st_dword(buf + 0, 0x00FFFFF8);
    }
    for (UINT i = 0; i < MKFS_FATS; i++) {
        if (disk_write(pdrv, buf, b_fat + i * l.sz_fat, 1) != RES_OK) return FR_DISK_ERR;
    }

    if (fat32) {
        memset(buf, 0, SS);
        st_dword(buf + FSI_LEAD_SIG, 0x41615252);
        st_dword(buf + FSI_STRUC_SIG, 0x61417272);
        // One less than all clusters, because the root directory already occupies cluster 2.
        st_dword(buf + FSI_FREE_COUNT, l.n_clst - 1);
        st_dword(buf + FSI_NXT_FREE, 2);
        st_dword(buf + FSI_TRAIL_SIG, 0xAA550000);
        if (disk_write(pdrv, buf, b_vol + 1, 1) != RES_OK || disk_write(pdrv, buf, b_vol + 7, 1) != RES_OK) {
            return FR_DISK_ERR;
        }
    }

    memset(buf, 0, SS);
    buf[BS_JMP + 0] = 0xEB;
    buf[BS_JMP + 1] = fat32 ? 0x58 : 0x3C;
    buf[BS_JMP + 2] = 0x90;
    memcpy(buf + BS_OEM, "MSDOS5.0", 8);
    st_word(buf + BPB_BYTS_PER_SEC, WORD(SS));
    buf[BPB_SEC_PER_CLUS] = BYTE(l.au);
    st_word(buf + BPB_RSVD_SEC_CNT, WORD(l.sz_rsv));
    buf[BPB_NUM_FATS] = MKFS_FATS;
    st_word(buf + BPB_ROOT_ENT_CNT, WORD(fat32 ? 0 : MKFS_ROOT_ENTRIES));
    // The count goes into one of two fields, and the other stays 0 from the clearing above.
    // Mounting looks at the 32-bit field only when the 16-bit one is 0.
    if (!fat32 && sz_vol < 0x10000) {
        st_word(buf + BPB_TOT_SEC16, WORD(sz_vol));
    } else {
        st_dword(buf + BPB_TOT_SEC32, sz_vol);
    }
    buf[BPB_MEDIA] = 0xF8;
    st_word(buf + BPB_SEC_PER_TRK, TRACK_SECTORS);
    st_word(buf + BPB_NUM_HEADS, 255);
    st_dword(buf + BPB_HIDD_SEC, b_vol);
    if (fat32) {
        st_dword(buf + BPB_FAT_SZ32, l.sz_fat);
        st_word(buf + BPB_EXT_FLAGS, 0);
        st_word(buf + BPB_FS_VER, 0);
        st_dword(buf + BPB_ROOT_CLUS, 2);
        st_word(buf + BPB_FS_INFO, 1);
        st_word(buf + BPB_BK_BOOT_SEC, 6);
        buf[BS32_DRV_NUM] = 0x80;
        buf[BS32_BOOT_SIG] = 0x29;
        st_dword(buf + BS32_VOL_ID, vsn);
        memcpy(buf + BS32_VOL_LAB, "NO NAME    ", 11);
        memcpy(buf + BS32_FIL_SYS_TYPE, "FAT32   ", 8);
    } else {
        st_word(buf + BPB_FAT_SZ16, WORD(l.sz_fat));
        buf[BS16_DRV_NUM] = 0x80;
        buf[BS16_BOOT_SIG] = 0x29;
        st_dword(buf + BS16_VOL_ID, vsn);
        memcpy(buf + BS16_VOL_LAB, "NO NAME    ", 11);
        memcpy(buf + BS16_FIL_SYS_TYPE, l.fmt == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
    }
    st_word(buf + BS_SIGNATURE, 0xAA55);
    // The copy goes out before the real boot sector. That one is written last of all, and since
    // its place was cleared at the start, the volume is not recognised until everything else is in
    // place.
    if (fat32 && disk_write(pdrv, buf, b_vol + 6, 1) != RES_OK) return FR_DISK_ERR;
    if (disk_write(pdrv, buf, b_vol, 1) != RES_OK) return FR_DISK_ERR;

    return FR_OK;
}

// A path looked up on its volume: the volume (null when it could not be
// mounted), the directory cursor, the last segment's name and what its
// entry says.
struct PathLookup {
    FATFS* fs;
    DIR dj;
    NameBuf nb;
    LfnCollect col;
    bool has_lfn;
};

// Mounts the volume of path when needed and walks the path (results as
// find_volume, then as follow_path).
FRESULT lookup_path(const TCHAR* path, bool writing, PathLookup* lk) {
    FRESULT res = find_volume(&path, &lk->fs, writing);
    if (res != FR_OK) {
        // find_volume() also returns the volume together with an error. Clearing it lets callers
        // tell a volume they cannot use from a path that was not found.
        lk->fs = nullptr;
        return res;
    }
    lk->dj = DIR{};
    lk->dj.obj.fs = lk->fs;
    return follow_path(&lk->dj, path, &lk->nb, &lk->col, &lk->has_lfn);
}

} // namespace

// ---- Volumes ----

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    const TCHAR* rp = path;
    const int vol = get_ldnumber(&rp);
    if (vol < 0) return FR_INVALID_DRIVE;
    // Whatever was open on the earlier object of this volume stops working from here on, as
    // validate() demands a file system type.
    if (volumes[vol]) volumes[vol]->fs_type = 0;
    volumes[vol] = fs;
    if (!fs) return FR_OK;
    fs->fs_type = 0;
    fs->winsect = NO_SECTOR;
    fs->wflag = 0;
    // Normally the disk is left alone and the first access mounts the volume. With opt 1 it
    // happens now, so the caller gets the result.
    if (opt != 1) return FR_OK;
    FATFS* mounted;
    return find_volume(&path, &mounted, false);
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, false);
    if (res != FR_OK) return res;
    if (fatfs) *fatfs = fs;
    // Above the number of clusters means the count is not known. All FAT entries or bitmap bits
    // are then read once, which can take a while on a big volume; after that allocation and
    // freeing keep the number current.
    if (fs->free_clst > fs->n_fatent - 2) {
        DWORD n = 0;
        for (DWORD clst = 2; clst < fs->n_fatent; clst++) {
            const DWORD v = fs->fs_type == FS_EXFAT ? bitmap_get(fs, clst) : get_fat(fs, clst);
            if (v == DISK_FAILED) return FR_DISK_ERR;
            if (v == 0) n++;
        }
        // Stored for later calls, and the flag makes the next sync_fs() write it to the FSInfo
        // sector on FAT32.
        fs->free_clst = n;
        fs->fsi_flag = 1;
    }
    if (nclst) *nclst = fs->free_clst;
    return FR_OK;
}

FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, false);
    if (res != FR_OK) return res;
    if (fs->fs_type == FS_EXFAT) {
        if (label && (res = exfat_getlabel(fs, label)) != FR_OK) return res;
        if (vsn) {
            if ((res = move_window(fs, fs->volbase)) != FR_OK) return res;
            *vsn = ld_dword(fs->win + XBS_VOL_ID);
        }
        return FR_OK;
    }
    if (label) {
        DIR dj = {};
        dj.obj.fs = fs;
        dj.obj.sclust = root_cluster(fs);
        label[0] = 0;
        res = dir_sdi(&dj, 0);
        while (res == FR_OK) {
            BYTE* e = dir_entry(&dj, &res);
            if (!e) break;
            if (e[DIR_NAME] == 0) break;
            const BYTE a = e[DIR_ATTR] & AM_MASK;
            // Long-name entries contain the label bit too and must be excluded. The archive bit
            // may be set on a label and is ignored.
            if (e[DIR_NAME] != DELETED && a != AM_LFN && (a & ~AM_ARC) == AM_VOL) {
                UINT n = 11;
                memcpy(label, e, 11);
                if (BYTE(label[0]) == 0x05) label[0] = TCHAR(DELETED);
                while (n > 0 && label[n - 1] == ' ') n--;
                label[n] = 0;
                break;
            }
            res = dir_next(&dj, false);
        }
        // A root without a label entry is no error; the text stays empty.
        if (res == FR_NO_FILE) res = FR_OK;
        if (res != FR_OK) return res;
    }
    if (vsn) {
        if ((res = move_window(fs, fs->volbase)) != FR_OK) return res;
        *vsn = ld_dword(fs->win + (fs->fs_type == FS_FAT32 ? BS32_VOL_ID : BS16_VOL_ID));
    }
    return FR_OK;
}

FRESULT f_setlabel(const TCHAR* label) {
    FATFS* fs;
    FRESULT res = find_volume(&label, &fs, true);
    if (res != FR_OK) return res;
    if (fs->fs_type == FS_EXFAT) return exfat_setlabel(fs, label);
    BYTE name[11];
    memset(name, ' ', 11);
    UINT n = 0;
    // Labels follow stricter rules than names: neither dots nor the characters that only long
    // names may have, at most 11 characters, and in upper case.
    for (const TCHAR* p = label; BYTE(*p) >= ' '; p++) {
        const BYTE c = BYTE(*p);
        if (c == 0x7F || strchr("\"*+,./:;<=>?[]|\\", c)) return FR_INVALID_NAME;
        if (n >= 11) return FR_INVALID_NAME;
        const BYTE up = ff_uni_to_oem(ff_uni_upper(ff_oem_to_uni(c)));
        name[n++] = up ? up : c;
    }
    while (n > 0 && name[n - 1] == ' ') n--;
    // A leading space is refused, while an empty or blank text is fine and removes the label.
    if (n > 0 && name[0] == ' ') return FR_INVALID_NAME;
    if (name[0] == DELETED) name[0] = 0x05;

    DIR dj = {};
    dj.obj.fs = fs;
    dj.obj.sclust = root_cluster(fs);
    res = dir_sdi(&dj, 0);
    bool found = false;
    while (res == FR_OK) {
        BYTE* e = dir_entry(&dj, &res);
        if (!e) return res;
        if (e[DIR_NAME] == 0) break;
        const BYTE a = e[DIR_ATTR] & AM_MASK;
        if (e[DIR_NAME] != DELETED && a != AM_LFN && (a & ~AM_ARC) == AM_VOL) {
            if (n) {
                memcpy(e, name, 11);
                st_times(e, false);
            } else {
                // With an empty text the entry is freed, and nothing is added if there was none.
                e[DIR_NAME] = DELETED;
            }
            fs->wflag = 1;
            found = true;
            break;
        }
        res = dir_next(&dj, false);
    }
    if (res != FR_OK && res != FR_NO_FILE) return res;
    if (!found && n) {
        // Searches from the start for one free entry. A full fixed root on FAT12/16 gives
        // FR_DENIED.
        if ((res = dir_alloc(&dj, 1)) != FR_OK) return res;
        BYTE* e = dir_entry(&dj, &res);
        if (!e) return res;
        memset(e, 0, DIR_ENTRY);
        memcpy(e, name, 11);
        e[DIR_ATTR] = AM_VOL;
        st_times(e, false);
        fs->wflag = 1;
    }
    // The boot sector (and its FAT32 copy) carries the same label, so
    // checkers find the volume consistent.
    if (n == 0) memcpy(name, "NO NAME    ", 11);
    const UINT field = fs->fs_type == FS_FAT32 ? BS32_VOL_LAB : BS16_VOL_LAB;
    if ((res = move_window(fs, fs->volbase)) != FR_OK) return res;
    // Read while the boot sector is in the window, before the window moves to the copy. 0 means
    // there is none.
    const WORD backup = fs->fs_type == FS_FAT32 ? ld_word(fs->win + BPB_BK_BOOT_SEC) : 0;
    memcpy(fs->win + field, name, 11);
    fs->wflag = 1;
    // The copy has to lie in the reserved sectors before the FAT, or the label would be written
    // over other data.
    if (backup && backup < fs->fatbase - fs->volbase) {
        if ((res = move_window(fs, fs->volbase + backup)) != FR_OK) return res;
        // Only a sector that carries the boot signature is taken for a copy and changed.
        if (ld_word(fs->win + BS_SIGNATURE) == 0xAA55) {
            memcpy(fs->win + field, name, 11);
            fs->wflag = 1;
        }
    }
    return sync_fs(fs);
}

FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len) {
    const int vol = get_ldnumber(&path);
    if (vol < 0) return FR_INVALID_DRIVE;
    // Unmounts first, so the old state in memory is not used on the new volume. The next access
    // mounts it again.
    if (volumes[vol]) volumes[vol]->fs_type = 0;
    const BYTE pdrv = VolToPart[vol].pd;
    const BYTE pt = VolToPart[vol].pt;
    const DSTATUS st = disk_initialize(pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
    if (!work || len < SS) return FR_NOT_ENOUGH_CORE;
    if (!(opt & FM_ANY)) return FR_INVALID_PARAMETER;
    // au is in bytes here and must be a whole, power-of-two number of sectors, at most 16 MiB. The
    // layout functions get it in sectors; 0 lets them choose.
    if (au && (au % SS || !is_power_of_two(au) || au > 32768 * SS)) return FR_INVALID_PARAMETER;
    // FAT stores the sectors per cluster in one byte, and 128 is the largest power of two that
    // fits. Clusters above 64 KiB therefore need exFAT.
    if (au > 128 * SS && !(opt & FM_EXFAT)) return FR_INVALID_PARAMETER;
    if (pt > 4 || (pt && (opt & FM_SFD))) return FR_INVALID_PARAMETER;
    BYTE* buf = static_cast<BYTE*>(work);
    const UINT buf_sectors = len / SS;

    DWORD sz_blk = 1;
    // The erase block only serves alignment. When the disk does not tell or gives an unusable
    // value, 1 turns the alignment off instead of failing.
    if (disk_ioctl(pdrv, GET_BLOCK_SIZE, &sz_blk) != RES_OK || !is_power_of_two(sz_blk) || sz_blk > 32768) sz_blk = 1;

    LBA_t b_vol;
    DWORD sz_vol;
    if (pt) {
        if (disk_read(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
        if (ld_word(buf + BS_SIGNATURE) != 0xAA55) return FR_MKFS_ABORTED;
        partition_slot(buf, pt, &b_vol, &sz_vol);
        if (b_vol == 0 || sz_vol == 0) return FR_MKFS_ABORTED;
    } else {
        LBA_t sz_disk = 0;
        if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &sz_disk) != RES_OK) return FR_DISK_ERR;
        // Leaves the first 63 sectors for the partition table at the start of the disk. With
        // FM_SFD the volume takes the disk from sector 0 and there is no table.
        b_vol = (opt & FM_SFD) ? 0 : TRACK_SECTORS;
        if (sz_disk <= b_vol) return FR_MKFS_ABORTED;
        sz_vol = sz_disk - b_vol;
    }
    if (sz_vol < 128) return FR_MKFS_ABORTED;
    // Made from the fixed date and the volume's place and size, so formatting the same volume
    // again gives the same serial number.
    const DWORD vsn = (DWORD(FIXED_DATE) << 16 | FIXED_TIME) ^ b_vol ^ sz_vol;

    Layout l = {};
    FRESULT res;
    // exFAT when it is the only choice, for 32 GiB and more, or for
    // clusters FAT cannot have.
    if ((opt & FM_EXFAT) && (!(opt & (FM_FAT | FM_FAT32)) || sz_vol >= 0x4000000 || au > 128 * SS)) {
        l.fmt = FS_EXFAT;
        res = mkfs_exfat(pdrv, buf, buf_sectors, b_vol, sz_vol, au / SS, sz_blk, vsn);
    } else {
        res = choose_layout(&l, opt, au / SS, b_vol, sz_vol, sz_blk);
        if (res == FR_OK) res = mkfs_fat(pdrv, buf, buf_sectors, l, b_vol, sz_vol, vsn);
    }
    if (res != FR_OK) return res;

    // The partition's type now says what it holds; a whole disk without
    // FM_SFD gets a table with this one partition.
    if (pt || !(opt & FM_SFD)) {
        if (pt) {
            // buf was overwritten while formatting, so the table is read again. Only the type byte
            // of this partition changes, and the other slots stay as they are.
            if (disk_read(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
        } else {
            memset(buf, 0, SS);
            BYTE* e = buf + MBR_TABLE;
            // The last sector, not the one behind it. The same formula applied to sector 63 gives
            // cylinder 0, head 1, sector 1, which is the start written below.
            const LBA_t end = b_vol + sz_vol - 1;
            put_chs(e + PTE_ST_HEAD, 0, 1, 1);
            put_chs(e + PTE_ED_HEAD, end / (255 * TRACK_SECTORS), BYTE(end / TRACK_SECTORS % 255),
                BYTE(end % TRACK_SECTORS + 1));
            st_dword(e + PTE_ST_LBA, b_vol);
            st_dword(e + PTE_SIZ_LBA, sz_vol);
            st_word(buf + BS_SIGNATURE, 0xAA55);
        }
        buf[MBR_TABLE + (pt ? pt - 1 : 0) * PTE_SIZE + PTE_SYSTEM] = partition_type(l, sz_vol);
        if (disk_write(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    }
    return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

FRESULT f_fdisk(BYTE pdrv, const LBA_t szt[], void* work) {
    const DSTATUS st = disk_initialize(pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
    if (!work || !szt) return FR_INVALID_PARAMETER;
    LBA_t sz_disk = 0;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &sz_disk) != RES_OK) return FR_DISK_ERR;
    // Geometry: 63 sectors a track, heads doubled from 16 until the disk
    // fits in 1024 cylinders (at most 255).
    DWORD heads = 16;
    while (heads < 256 && sz_disk / (heads * TRACK_SECTORS) > 1024) heads *= 2;
    // 256 heads do not fit the usual geometry, so the last doubling is cut to 255. A disk of
    // 2097152 sectors stops at 64 heads, with 4032 sectors per cylinder and 520 cylinders.
    if (heads == 256) heads = 255;
    const DWORD sz_cyl = heads * TRACK_SECTORS;
    const DWORD tot_cyl = sz_disk / sz_cyl;
    if (tot_cyl == 0) return FR_MKFS_ABORTED;

    BYTE* buf = static_cast<BYTE*>(work);
    memset(buf, 0, SS);
    DWORD b_cyl = 0;
    for (UINT i = 0; i < 4; i++) {
        // Values up to 100 are a percentage of the disk, larger ones a number of sectors; both are
        // rounded down to whole cylinders. On a disk of 520 cylinders 50 gives 260.
        const DWORD p_cyl = szt[i] <= 100 ? DWORD(uint64_t(tot_cyl) * szt[i] / 100) : szt[i] / sz_cyl;
        // The slot stays empty, and later slots still follow directly behind the last one used.
        if (p_cyl == 0) continue;
        // Sums are checked before each slot is filled. Nothing has been written to the disk yet,
        // so a refusal leaves the old table in place.
        if (uint64_t(b_cyl) + p_cyl > tot_cyl) return FR_INVALID_PARAMETER;
        LBA_t start = b_cyl * sz_cyl;
        DWORD size = p_cyl * sz_cyl;
        BYTE s_head = 0;
        if (b_cyl == 0) {
            // The first track holds the MBR.
            start += TRACK_SECTORS;
            // The first partition gives up its first track but still ends on a cylinder border.
            // With 260 cylinders of 4032 sectors it starts at 63 and has 1048257 sectors.
            size -= TRACK_SECTORS;
            s_head = 1;
        }
        BYTE* e = buf + MBR_TABLE + i * PTE_SIZE;
        e[PTE_BOOT] = 0;
        put_chs(e + PTE_ST_HEAD, b_cyl, s_head, 1);
        e[PTE_SYSTEM] = 0x07; // replaced by the format of the volume
        put_chs(e + PTE_ED_HEAD, b_cyl + p_cyl - 1, BYTE(heads - 1), TRACK_SECTORS);
        st_dword(e + PTE_ST_LBA, start);
        st_dword(e + PTE_SIZ_LBA, size);
        b_cyl += p_cyl;
    }
    st_word(buf + BS_SIGNATURE, 0xAA55);
    if (disk_write(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// ---- Files ----

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if (!fp) return FR_INVALID_OBJECT;
    // Makes the object invalid until the end of the function, so after a failed open it is refused
    // by every other call.
    fp->obj.fs = nullptr;
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
    const bool creating = mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW);
    PathLookup lk;
    // Any mode bit besides FA_READ may change the volume, so a write-protected disk is refused
    // here already.
    FRESULT res = lookup_path(path, mode & ~FA_READ, &lk);
    FATFS* fs = lk.fs;
    DIR& dj = lk.dj;
    NameBuf& nb = lk.nb;
    LfnCollect& col = lk.col;
    // Without a volume the other fields of lk were never filled and must not be looked at.
    if (!fs) return res;
    const bool exfat = fs->fs_type == FS_EXFAT;
    if (res == FR_OK && (nb.flags & NS_NONAME)) return FR_INVALID_NAME;
    BYTE flag = mode;
    if (creating && res == FR_NO_FILE) {
        if (exfat) {
            // On exFAT the set is written complete with attributes and times. On FAT the new entry
            // is finished here through the window, which dir_register() left on it.
            res = exfat_register(&dj, &nb, AM_ARC, 0, 0);
        } else if ((res = dir_register(&dj, &nb)) == FR_OK) {
            BYTE* e = fs->win + (dj.dptr % ENTRIES_PER_SECTOR) * DIR_ENTRY;
            e[DIR_ATTR] = AM_ARC;
            st_times(e, true);
            fs->wflag = 1;
        }
        if (res != FR_OK) return res;
        col.attr = AM_ARC;
        col.sclust = 0;
        col.size = 0;
        col.stat = 0;
        flag |= FA_MODIFIED;
    } else {
        if (res != FR_OK) return res;
        if (creating) {
            if (mode & FA_CREATE_NEW) return FR_EXIST;
            if (col.attr & (AM_RDO | AM_DIR)) return FR_DENIED;
        } else {
            if (col.attr & AM_DIR) return FR_NO_FILE;
            if ((mode & FA_WRITE) && (col.attr & AM_RDO)) return FR_DENIED;
        }
        if (mode & FA_CREATE_ALWAYS) {
            // Remembered because freeing the old clusters loads FAT or bitmap sectors into the
            // window.
            const LBA_t dsect = dj.sect;
            if (!exfat) {
                BYTE* e = fs->win + (dj.dptr % ENTRIES_PER_SECTOR) * DIR_ENTRY;
                st_clust(fs, e, 0);
                st_dword(e + DIR_FILE_SIZE, 0);
                e[DIR_ATTR] = AM_ARC;
                st_times(e, true);
                fs->wflag = 1;
            }
            // On FAT the entry is emptied before its clusters are freed, so it does not point to
            // free clusters if this fails. An exFAT set is rewritten later by f_sync(), as the
            // file is marked modified.
            if (col.sclust) {
                if ((res = free_object(fs, col.sclust, col.stat, col.size)) != FR_OK) return res;
                // The next search begins one cluster after this value, so the file gets its old
                // place again first. If that was cluster 2, the hint 1 is replaced by the same
                // start.
                fs->last_clst = col.sclust - 1;
                if ((res = move_window(fs, dsect)) != FR_OK) return res;
            }
            col.attr = AM_ARC;
            col.sclust = 0;
            col.size = 0;
            col.stat = 0;
            flag |= FA_MODIFIED;
        }
    }
    fp->dir_sect = dj.sect;
    fp->dir_ofs = (dj.dptr % ENTRIES_PER_SECTOR) * DIR_ENTRY;
    // Records which directory holds the file and where its set begins, so that
    // exfat_store_object() can find the set again without the path.
    fp->obj.c_scl = dj.obj.sclust;
    fp->obj.c_size = dj.obj.objsize;
    fp->obj.c_stat = dj.obj.stat;
    fp->obj.c_ofs = dj.blk_ofs;
    fp->obj.attr = col.attr;
    fp->obj.stat = col.stat;
    fp->obj.sclust = col.sclust;
    fp->obj.objsize = col.size;
    fp->obj.fs = fs;
    fp->obj.id = fs->id;
    fp->err = 0;
    fp->fptr = 0;
    // No cluster is loaded yet. Reading and writing at position 0 take the first cluster from
    // obj.sclust and do not use this.
    fp->clust = 0;
    fp->sect = 0;
    // A contiguous exFAT file gets its chain before it can change.
    if ((mode & FA_WRITE) && (fp->obj.stat & XF_NO_FAT_CHAIN)) {
        // FA_MODIFIED is set afterwards because the set on disk still says contiguous, and
        // f_sync() has to store the new flag.
        if ((res = make_chain(fs, &fp->obj)) != FR_OK) {
            fp->obj.fs = nullptr;
            return res;
        }
        flag |= FA_MODIFIED;
    }
    fp->flag = BYTE(flag & (FA_READ | FA_WRITE | FA_MODIFIED));
    // Tests for the whole mask, since single bits of it can also belong to another mode. An empty
    // file needs no seek.
    if ((mode & FA_OPEN_APPEND) == FA_OPEN_APPEND && fp->obj.objsize > 0) {
        res = f_lseek(fp, fp->obj.objsize);
        if (res != FR_OK) {
            fp->obj.fs = nullptr;
            return res;
        }
    }
    return FR_OK;
}

FRESULT f_close(FIL* fp) {
    FRESULT res = f_sync(fp);
    // The object stays open when syncing fails, so the caller can try again or go on using it.
    if (res != FR_OK) return res;
    fp->obj.fs = nullptr;
    return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    UINT dummy;
    if (!br) br = &dummy;
    *br = 0;
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (fp->err) return FRESULT(fp->err);
    if (!(fp->flag & FA_READ)) return FR_DENIED;
    const FSIZE_t remain = fp->obj.objsize - fp->fptr;
    // The request is cut at the end of the file. Reading there gives FR_OK with fewer bytes, or
    // none, in *br.
    if (btr > remain) btr = UINT(remain);
    BYTE* out = static_cast<BYTE*>(buff);
    while (btr) {
        const UINT csect = UINT((fp->fptr / SS) & (fs->csize - 1u));
        // Just at the start of a cluster a new one is looked up. In between fp->clust is already
        // right, also after f_lseek(), which leaves it on the cluster of the byte before the
        // position.
        if (fp->fptr % SS == 0 && csect == 0) {
            const DWORD clst = fp->fptr == 0 ? fp->obj.sclust : next_cluster(fs, fp->obj.stat, fp->clust);
            if (clst == DISK_FAILED) return file_abort(fp, FR_DISK_ERR);
            if (clst < 2 || clst >= fs->n_fatent) return file_abort(fp, FR_INT_ERR);
            fp->clust = clst;
        }
        const LBA_t sect = file_sector(fp);
        if (sect == 0) return file_abort(fp, FR_INT_ERR);
        UINT done;
        UINT cc = btr / SS;
        if (fp->fptr % SS == 0 && cc) {
            // A direct transfer stays inside one cluster, as the next one may lie elsewhere.
            // Reading 20 sectors with 8 per cluster from sector 6 takes 2, 8, 8 and 2.
            if (csect + cc > fs->csize) cc = fs->csize - csect;
            // What the file buffer holds unwritten is newer than the disk.
            if ((res = file_flush(fp)) != FR_OK) return file_abort(fp, res);
            if (disk_read(fs->pdrv, out, sect, cc) != RES_OK) return file_abort(fp, FR_DISK_ERR);
            done = cc * SS;
        } else {
            // Small or unaligned parts go through the file's buffer. Reading on in the same sector
            // needs no disk access, and another sector is loaded only after unwritten data has
            // been saved.
            if (fp->sect != sect) {
                if ((res = file_flush(fp)) != FR_OK) return file_abort(fp, res);
                if (disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) return file_abort(fp, FR_DISK_ERR);
                fp->sect = sect;
            }
            const UINT ofs = UINT(fp->fptr % SS);
            // Takes what is left of this sector at most, so a read that begins in the middle
            // reaches a sector border and can continue directly.
            done = SS - ofs;
            if (done > btr) done = btr;
            memcpy(out, fp->buf + ofs, done);
        }
        out += done;
        fp->fptr += done;
        *br += done;
        btr -= done;
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    UINT dummy;
    if (!bw) bw = &dummy;
    *bw = 0;
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (fp->err) return FRESULT(fp->err);
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    // A FAT file ends below 4 GiB.
    if (fs->fs_type != FS_EXFAT && fp->fptr + btw > 0xFFFFFFFFull) btw = UINT(0xFFFFFFFFull - fp->fptr);
    const BYTE* in = static_cast<const BYTE*>(buff);
    while (btw) {
        const UINT csect = UINT((fp->fptr / SS) & (fs->csize - 1u));
        if (fp->fptr % SS == 0 && csect == 0) {
            DWORD clst;
            if (fp->fptr == 0) {
                clst = fp->obj.sclust ? fp->obj.sclust : create_chain(fs, 0);
            } else {
                // Returns the existing next cluster when old data is overwritten and adds one at
                // the end. A full volume ends the loop with FR_OK, so callers have to compare *bw
                // with what they asked for.
                clst = create_chain(fs, fp->clust);
            }
            if (clst == 0) break; // volume full: what fitted is written
            if (clst == BROKEN) return file_abort(fp, FR_INT_ERR);
            if (clst == DISK_FAILED) return file_abort(fp, FR_DISK_ERR);
            fp->clust = clst;
            // The first cluster of an empty file becomes its start. The entry on disk learns of it
            // in f_sync().
            if (fp->obj.sclust == 0) fp->obj.sclust = clst;
            fp->flag |= FA_MODIFIED;
        }
        const LBA_t sect = file_sector(fp);
        if (sect == 0) return file_abort(fp, FR_INT_ERR);
        UINT done;
        UINT cc = btw / SS;
        if (fp->fptr % SS == 0 && cc) {
            if (csect + cc > fs->csize) cc = fs->csize - csect;
            if (disk_write(fs->pdrv, in, sect, cc) != RES_OK) return file_abort(fp, FR_DISK_ERR);
            // A buffered sector inside the run is replaced by what was written.
            if (fp->sect >= sect && fp->sect < sect + cc) {
                // Without this the buffer would keep old data, and a later flush would write it
                // over the new sectors.
                memcpy(fp->buf, in + (fp->sect - sect) * SS, SS);
                fp->flag &= BYTE(~FA_DIRTY);
            }
            done = cc * SS;
        } else {
            if (fp->sect != sect) {
                if ((res = file_flush(fp)) != FR_OK) return file_abort(fp, res);
                // A sector that begins before the end of the file holds data that must survive
                // around the new bytes, so it is read first. One beyond the end has nothing to
                // keep and starts as zeros.
                if (fp->fptr - fp->fptr % SS < fp->obj.objsize) {
                    if (disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) return file_abort(fp, FR_DISK_ERR);
                } else {
                    memset(fp->buf, 0, SS);
                }
                fp->sect = sect;
            }
            const UINT ofs = UINT(fp->fptr % SS);
            done = SS - ofs;
            if (done > btw) done = btw;
            memcpy(fp->buf + ofs, in, done);
            fp->flag |= FA_DIRTY;
        }
        in += done;
        fp->fptr += done;
        *bw += done;
        btw -= done;
        // Only writing past the end makes the file longer. Overwriting inside it leaves the size
        // as it is.
        if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
        fp->flag |= FA_MODIFIED;
    }
    return FR_OK;
}

FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (fp->err) return FRESULT(fp->err);
    // A file open for reading only cannot grow, so a position behind its end becomes the end.
    if (ofs > fp->obj.objsize && !(fp->flag & FA_WRITE)) ofs = fp->obj.objsize;
    if (fs->fs_type != FS_EXFAT && ofs > 0xFFFFFFFFull) ofs = 0xFFFFFFFFull;
    const FSIZE_t bcs = FSIZE_t(fs->csize) * SS;
    if (ofs > 0) {
        // Uses the last byte before the position, so a position on a cluster border belongs to the
        // cluster before it. With 4096-byte clusters 8192 gives index 1, and the next read or
        // write moves on to the following one.
        const DWORD target = DWORD((ofs - 1) / bcs); // cluster index holding ofs - 1
        DWORD index = 0;
        DWORD clst;
        // Chains can only be followed forwards. If the target is at or behind the present cluster
        // the walk goes on from there; otherwise it begins again at the start of the file.
        if (fp->fptr > 0 && (fp->fptr - 1) / bcs <= target) {
            index = DWORD((fp->fptr - 1) / bcs);
            clst = fp->clust;
        } else {
            clst = fp->obj.sclust;
            if (clst == 0) {
                clst = create_chain(fs, 0);
                if (clst == BROKEN) return file_abort(fp, FR_INT_ERR);
                if (clst == DISK_FAILED) return file_abort(fp, FR_DISK_ERR);
                // No cluster was free, so the file stays empty and the position becomes 0. The
                // result is still FR_OK.
                if (clst == 0) ofs = 0;
                fp->obj.sclust = clst;
                fp->flag |= FA_MODIFIED;
            }
        }
        while (ofs > 0 && index < target) {
            // When writing is allowed, missing clusters are added on the way, so a seek behind the
            // end reserves the space. Otherwise the existing links are only followed.
            const DWORD next = (fp->flag & FA_WRITE) ? create_chain(fs, clst) : next_cluster(fs, fp->obj.stat, clst);
            if (next == DISK_FAILED) return file_abort(fp, FR_DISK_ERR);
            if (next == 0) {
                ofs = FSIZE_t(index + 1) * bcs; // volume full: the file ends here
                break;
            }
            if (next < 2 || next >= fs->n_fatent) return file_abort(fp, FR_INT_ERR);
            clst = next;
            index++;
        }
        fp->clust = clst;
    }
    fp->fptr = ofs;
    if (fp->fptr > fp->obj.objsize) {
        // The size follows the position here as well, which keeps the position from ever lying
        // behind the end of the file.
        fp->obj.objsize = fp->fptr;
        fp->flag |= FA_MODIFIED;
    }
    return FR_OK;
}

FRESULT f_truncate(FIL* fp) {
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (fp->err) return FRESULT(fp->err);
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if (fp->fptr >= fp->obj.objsize) return FR_OK;
    // Unwritten data of a cluster about to be freed must not land later.
    if ((res = file_flush(fp)) != FR_OK) return file_abort(fp, res);
    if (fp->obj.sclust) {
        // Cutting at 0 gives up all clusters, the first one included, and the file then has none,
        // like a newly created one.
        if (fp->fptr == 0) {
            res = remove_chain(fs, fp->obj.sclust, 0);
            fp->obj.sclust = 0;
        } else {
            // The FAT is valid for exFAT files too, as f_open() writes the chain of a contiguous
            // file when it is opened for writing.
            const DWORD next = get_fat(fs, fp->clust);
            if (next == DISK_FAILED) return file_abort(fp, FR_DISK_ERR);
            if (next == BROKEN) return file_abort(fp, FR_INT_ERR);
            // Keeps the cluster with the last remaining byte, makes it the new end and frees what
            // follows. A link beyond the last cluster means there is nothing behind it.
            if (next >= 2 && next < fs->n_fatent) res = remove_chain(fs, next, fp->clust);
        }
        if (res != FR_OK) return file_abort(fp, res);
    }
    fp->obj.objsize = fp->fptr;
    fp->flag |= FA_MODIFIED;
    // Forgets the buffered sector, as its cluster may have been freed. 0 is never a data sector,
    // so the next access loads what it needs.
    fp->sect = 0;
    return FR_OK;
}

FRESULT f_sync(FIL* fp) {
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (!(fp->flag & FA_MODIFIED)) return FR_OK;
    // Data goes first, then the directory entry, then the rest of the volume. The entry is not
    // updated if the data could not be written.
    if ((res = file_flush(fp)) != FR_OK) return res;
    if (fs->fs_type == FS_EXFAT) {
        if ((res = exfat_store_object(&fp->obj, true)) != FR_OK) return res;
    } else {
        if ((res = move_window(fs, fp->dir_sect)) != FR_OK) return res;
        BYTE* e = fs->win + fp->dir_ofs;
        e[DIR_ATTR] |= AM_ARC;
        st_clust(fs, e, fp->obj.sclust);
        st_dword(e + DIR_FILE_SIZE, DWORD(fp->obj.objsize));
        st_times(e, false);
        fs->wflag = 1;
    }
    res = sync_fs(fs);
    // Cleared only after everything has reached the disk, so a sync that failed can be repeated.
    if (res == FR_OK) fp->flag &= BYTE(~FA_MODIFIED);
    return res;
}

// ---- Directories and names ----

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if (!dp) return FR_INVALID_OBJECT;
    dp->obj.fs = nullptr;
    PathLookup lk;
    FRESULT res = lookup_path(path, false, &lk);
    FATFS* fs = lk.fs;
    DIR& dj = lk.dj;
    NameBuf& nb = lk.nb;
    LfnCollect& col = lk.col;
    if (!fs) return res;
    // For a directory to open, a missing last segment is a missing path as well.
    if (res == FR_NO_FILE) return FR_NO_PATH;
    if (res != FR_OK) return res;
    if (!(nb.flags & NS_NONAME)) {
        if (!(col.attr & AM_DIR)) return FR_NO_PATH;
        // follow_path() stops on the entry of the last segment, so the step into that directory is
        // still to be done. For the root the cursor is already right.
        enter_dir(&dj, &col);
    }
    dj.obj.id = fs->id;
    if ((res = dir_sdi(&dj, 0)) != FR_OK) return res;
    *dp = dj;
    return FR_OK;
}

FRESULT f_closedir(DIR* dp) {
    FRESULT res = validate(dp ? &dp->obj : nullptr, nullptr);
    // A disk that is not ready does not stop closing, since nothing has to be written for a
    // directory.
    if (res == FR_INVALID_OBJECT) return res;
    dp->obj.fs = nullptr;
    return FR_OK;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    FRESULT res = validate(dp ? &dp->obj : nullptr, nullptr);
    if (res != FR_OK) return res;
    // A null fno means back to the first entry.
    if (!fno) return dir_sdi(dp, 0);
    LfnCollect col;
    bool has_lfn = false;
    res = dir_read(dp, &col, &has_lfn);
    if (res == FR_NO_FILE) {
        // An empty name tells the caller that the listing is over, with FR_OK as result. Calling
        // again gives the same, because the cursor stays at its end.
        fno->fname[0] = 0;
        fno->altname[0] = 0;
        return FR_OK;
    }
    if (res != FR_OK) return res;
    // Must come before dir_next(), as the 8.3 entry is read from the window, where it still lies
    // after dir_read().
    fill_info(fno, sfn_entry(dp), &col, has_lfn);
    // Moves off the entry just reported. Reaching the end here is not passed on, as the entry is
    // valid; the next call will see it.
    res = dir_next(dp, false);
    return res == FR_NO_FILE ? FR_OK : res;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    PathLookup lk;
    const FRESULT res = lookup_path(path, false, &lk);
    if (res != FR_OK) return res;
    if (lk.nb.flags & NS_NONAME) return FR_INVALID_NAME;
    if (fno) fill_info(fno, sfn_entry(&lk.dj), &lk.col, lk.has_lfn);
    return FR_OK;
}

FRESULT f_unlink(const TCHAR* path) {
    PathLookup lk;
    FRESULT res = lookup_path(path, true, &lk);
    FATFS* fs = lk.fs;
    DIR& dj = lk.dj;
    NameBuf& nb = lk.nb;
    LfnCollect& col = lk.col;
    if (!fs) return res;
    if (res != FR_OK) return res;
    if (nb.flags & NS_NONAME) return FR_INVALID_NAME;
    if (col.attr & AM_RDO) return FR_DENIED;
    const DWORD dclst = col.sclust;
    const BYTE dstat = col.stat;
    const FSIZE_t dsize = col.size;
    if (col.attr & AM_DIR) {
        // A directory entry without a cluster of its own, or with that of the root, is refused,
        // since removing it would free the root's clusters.
        if (dclst == 0 || dclst == root_cluster(fs)) return FR_INT_ERR;
        // Looks inside with a copy, because dj has to stay on the entry that is removed
        // afterwards.
        DIR sub = dj;
        enter_dir(&sub, &col);
        if ((res = dir_sdi(&sub, 0)) != FR_OK) return res;
        bool sub_lfn;
        LfnCollect sub_col;
        res = dir_read(&sub, &sub_col, &sub_lfn);
        if (res == FR_OK) return FR_DENIED; // not empty
        // Only the end of the directory without any file or directory counts as empty. Dot entries
        // are skipped by dir_read() and do not keep a directory alive.
        if (res != FR_NO_FILE) return res;
    }
    // The name goes before its clusters. If the second step fails, some clusters stay marked as
    // used, but no entry points to clusters that are free.
    if ((res = dir_remove(&dj)) != FR_OK) return res;
    if ((res = free_object(fs, dclst, dstat, dsize)) != FR_OK) return res;
    return sync_fs(fs);
}

FRESULT f_mkdir(const TCHAR* path) {
    PathLookup lk;
    FRESULT res = lookup_path(path, true, &lk);
    FATFS* fs = lk.fs;
    DIR& dj = lk.dj;
    NameBuf& nb = lk.nb;
    if (!fs) return res;
    // Finding the path means the name is taken. The wanted result is FR_NO_FILE, which leaves dj
    // in the parent directory.
    if (res == FR_OK) return (nb.flags & NS_NONAME) ? FR_INVALID_NAME : FR_EXIST;
    if (res != FR_NO_FILE) return res;
    // The ".." entry of a directory directly below the root holds 0, on FAT32 too, although the
    // root has a real cluster there.
    const DWORD parent = dj.obj.sclust == root_cluster(fs) ? 0 : dj.obj.sclust;
    const DWORD dcl = create_chain(fs, 0);
    if (dcl == 0) return FR_DENIED;
    if (dcl == BROKEN) return FR_INT_ERR;
    if (dcl == DISK_FAILED) return FR_DISK_ERR;
    // Cleared before any entry points to the cluster, so old contents are never read as a
    // directory.
    res = clear_cluster(fs, dcl);
    if (res == FR_OK && fs->fs_type == FS_EXFAT) {
        // exFAT directories hold no dot entries; the set records the size.
        res = exfat_register(&dj, &nb, AM_DIR, dcl, FSIZE_t(fs->csize) * SS);
        if (res == FR_OK) return sync_fs(fs);
    } else if (res == FR_OK) {
        // "." and "..", in the cluster's first sector (now in the window).
        BYTE* e = fs->win;
        // Sets only the name to spaces; the rest of the entry is zero from clearing the cluster.
        memset(e, ' ', 11);
        e[DIR_NAME] = '.';
        e[DIR_ATTR] = AM_DIR;
        st_times(e, true);
        st_clust(fs, e, dcl);
        // ".." begins as a copy of "." and then gets its second dot and the parent's cluster.
        memcpy(e + DIR_ENTRY, e, DIR_ENTRY);
        e[DIR_ENTRY + 1] = '.';
        st_clust(fs, e + DIR_ENTRY, parent);
        // The dot entries exist only in the window so far. dir_register() loads sectors of the
        // parent, and the flag makes move_window() write this one first.
        fs->wflag = 1;
        res = dir_register(&dj, &nb);
    }
    if (res == FR_OK) {
        // dir_register() left its 8.3 entry in the window with the name only, so attribute, times
        // and cluster are added here.
        BYTE* de = fs->win + (dj.dptr % ENTRIES_PER_SECTOR) * DIR_ENTRY;
        de[DIR_ATTR] = AM_DIR;
        st_times(de, true);
        st_clust(fs, de, dcl);
        fs->wflag = 1;
        return sync_fs(fs);
    }
    // The name could not be entered, so the new cluster is given back. The results of this cleanup
    // are ignored, and the caller gets the error that caused it.
    remove_chain(fs, dcl, 0);
    sync_fs(fs);
    return res;
}
