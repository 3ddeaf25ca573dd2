// The host-directory back end, called directly through its operation table
// as the storage service calls it: FAT's name rules and results, and that no
// path leaves a volume's directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include "applications/services/storage/storage_i.h"
#include "applications/services/storage/storages/storage_ext.h"
#include "tests/storage/storage_host_fixture.h"

namespace {

using namespace storage_test;

// Plays the part of the service: sets up the volumes, mounts /ext and gives every handle a record,
// then calls the operation table directly. Paths are therefore in the back end's own form, such as
// "1:/f", and the service's aliases and waiting opens play no part.
class StorageHostBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // The 64 MiB given to the ext volume are what
        // VolumeSizeAndFreeSpaceFollowTheConfiguredSize expects as its total.
        card.create(STORAGE_HOST_BKP_SIZE_DEFAULT, 64ull << 20);
        // Starting from not ready, a later StorageStatusOK can only come from a mount.
        for (StorageData& storage : app.storage) storage.status = StorageStatusNotReady;
        storage_ext_init(&app.storage[ST_BKP], 0);
        // The number is the one its paths begin with: ext is volume 1 and answers to "1:/", the
        // backup is volume 0.
        storage_ext_init(&app.storage[ST_EXT], 1);
        ext = &app.storage[ST_EXT];
        // The card is brought up before the mount. Both are ASSERTs because GoogleTest skips the
        // test body after a fatal failure in SetUp, and no test can work without the volume.
        ASSERT_EQ(storage_ext_init_bsp(), FSE_OK);
        // Only ext is mounted. The backup stays not ready, which
        // MountNeedsTheCardAndTheVolumeFolder builds on.
        ASSERT_EQ(storage_ext_mount(ext), FSE_OK);
        ASSERT_EQ(ext->status, StorageStatusOK);
    }
    void TearDown() override {
        for (File* f : open_files) close(f);
        card.remove_if_passed();
    }

    // A handle with its service record, as the service makes one.
    File* handle(const char* path, FS_AccessMode mode) {
        // Zeroed memory, so the handle starts without an error or a type. It is paired with the
        // free in close.
        File* f = static_cast<File*>(calloc(1, sizeof(File)));
        f->storage = &app;
        // The record is pushed before the back end sees the handle and stays there when the open
        // fails, so close has one to pop in either case.
        storage_push_storage_file(&app, f, path, mode, ext);
        open_files.push_back(f);
        return f;
    }
    File* open(const char* path, FS_AccessMode access, FS_OpenMode mode, bool* ok) {
        File* f = handle(path, access);
        // Set before the open and whatever its result, because close uses the type to choose
        // between the file and the directory operations.
        f->type = FileTypeOpenFile;
        *ok = api().file.open(ext, f, path, access, mode);
        return f;
    }
    File* open_dir(const char* path, bool* ok) {
        // A directory is opened neither for reading nor for writing, so its record carries no
        // access bits.
        File* f = handle(path, FS_AccessMode(0));
        f->type = FileTypeOpenDir;
        *ok = api().dir.open(ext, f, path);
        return f;
    }
    bool close(File* f) {
        // The result is the back end's alone: false after a failed open, which
        // MissingParentAndDirectoriesAreNotFiles checks.
        const bool ok = f->type == FileTypeOpenDir ? api().dir.close(ext, f) : api().file.close(ext, f);
        // The record is found through the handle, so it is popped after the back end is done with
        // it and before the memory is freed.
        EXPECT_TRUE(storage_pop_storage_file(f, ext));
        std::erase(open_files, f);
        free(f);
        return ok;
    }
    const FS_Api& api() { return *ext->fs_api; }
    FS_Error stat(const char* path, FileInfo* info = nullptr) { return api().common.stat(ext, path, info); }

    HostCard card;
    // A bare structure without a running service: the tests use it for the volumes and their
    // records.
    Storage app = {};
    StorageData* ext = nullptr;
    std::vector<File*> open_files;
};

// One open and what it leaves behind. For an open that fails on an existing file, content_after is
// the untouched "old".
struct OpenCase {
    bool exists; // "1:/f" holds "old" before the open
    FS_AccessMode access;
    FS_OpenMode mode;
    FS_Error error;
    const char* content_after; // host file content after a write of "new", or null: no file
    const char* note;
};

TEST_F(StorageHostBackend, OpenModesCombineAsOnFat) {
    const OpenCase cases[] = {
        {true, FSAM_READ, FSOM_CREATE_NEW, FSE_EXIST, "old", "create new on an existing file"},
        {false, FSAM_READ, FSOM_OPEN_EXISTING, FSE_NOT_EXIST, nullptr, "open existing on a missing file"},
        {false, FSAM_WRITE, FSOM_OPEN_ALWAYS, FSE_OK, "new", "open always creates"},
        {true, FSAM_WRITE, FSOM_OPEN_ALWAYS, FSE_OK, "new", "open always keeps and overwrites from 0"},
        {true, FSAM_WRITE, FSOM_CREATE_ALWAYS, FSE_OK, "new", "create always truncates"},
        {true, FSAM_WRITE, FSOM_OPEN_APPEND, FSE_OK, "oldnew", "append writes at the end"},
        {false, FSAM_WRITE, FSOM_CREATE_NEW, FSE_OK, "new", "create new on a missing file"},
        {true, FSAM_READ_WRITE, FSOM_OPEN_EXISTING, FSE_OK, "new", "read-write from the start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        // Every row starts from a clean name. Removing a file that is not there is no error, so
        // the first turn needs no special case.
        std::filesystem::remove(card.ext() / "f");
        if (c.exists) write_host_file(card.ext() / "f", "old");
        bool ok = false;
        File* f = open("1:/f", c.access, c.mode, &ok);
        EXPECT_EQ(f->error_id, c.error);
        EXPECT_EQ(ok, c.error == FSE_OK);
        // Rows that open only for reading stop at the error check. The read-write mode contains
        // the write bit and takes part.
        if (ok && (c.access & FSAM_WRITE)) {
            // "new" is as long as "old": written from position 0 it replaces all of it, written at
            // the end it gives "oldnew".
            EXPECT_EQ(api().file.write(ext, f, "new", 3), 3);
        }
        // Closed before the host file is looked at, and before the next turn removes it.
        close(f);
        if (c.content_after) {
            EXPECT_EQ(read_host_file(card.ext() / "f"), c.content_after);
        } else {
            EXPECT_FALSE(std::filesystem::exists(card.ext() / "f"));
        }
    }
}

TEST_F(StorageHostBackend, MissingParentAndDirectoriesAreNotFiles) {
    std::filesystem::create_directories(card.ext() / "dir");
    // An open makes no missing parent, even in a mode that creates the file. A folder is no file:
    // asked for as an existing one it is not found, and creating over it is denied. The root has
    // no name that could be opened.
    struct {
        const char* path;
        FS_OpenMode mode;
        FS_Error error;
    } cases[] = {
        {"1:/nodir/f", FSOM_OPEN_ALWAYS, FSE_NOT_EXIST},
        {"1:/dir", FSOM_OPEN_EXISTING, FSE_NOT_EXIST},
        {"1:/dir", FSOM_CREATE_ALWAYS, FSE_DENIED},
        {"1:/", FSOM_OPEN_EXISTING, FSE_INVALID_NAME},
    };
    for (const auto& c : cases) {
        // Starts as true, so the false expected below has to come from the open.
        bool ok = true;
        File* f = open(c.path, FSAM_WRITE, c.mode, &ok);
        EXPECT_FALSE(ok) << c.path;
        EXPECT_EQ(f->error_id, c.error) << c.path;
        // The failed open still has its object: closing answers an error
        // and releases it.
        EXPECT_FALSE(close(f)) << c.path;
    }
}

// Every operation that takes a path refuses names a FAT volume cannot hold
// and segments that would climb out of the volume.
TEST_F(StorageHostBackend, RefusesDotSegmentsAndForbiddenCharacters) {
    write_host_file(card.root() / "outside.txt", "secret");
    write_host_file(card.ext() / "a" / "b.txt", "inside");
    // Dot segments are refused as such, even where they stay inside the volume, as in
    // "1:/a/../b.txt". " . " has nothing left once trailing dots and spaces are dropped, and the
    // last two names do not start with this volume's prefix. The literal with \x01 is split
    // because the "b" after it would be read as another hex digit.
    const char* names[] = {
        "1:/..",
        "1:/../outside.txt",
        "1:/a/../../outside.txt",
        "1:/a/../b.txt",
        "1:/./a/b.txt",
        "1:/a/./b.txt",
        "1:/a:b",
        "1:/a*b",
        "1:/a?b",
        "1:/a<b",
        "1:/a>b",
        "1:/a|b",
        "1:/a\"b",
        "1:/a\\b",
        "1:/a\x01"
        "b",
        "1:/ . ",
        "0:/a/b.txt",
        "a/b.txt",
    };
    // One character above the limit of 255. The name of exactly 255 at the end of the test shows
    // the other side.
    const std::string long_name = "1:/" + std::string(256, 'n');
    std::vector<std::string> all(std::begin(names), std::end(names));
    all.push_back(long_name);
    for (const std::string& name : all) {
        const char* path = name.c_str();
        EXPECT_EQ(stat(path), FSE_INVALID_NAME) << path;
        EXPECT_EQ(api().common.mkdir(ext, path), FSE_INVALID_NAME) << path;
        EXPECT_EQ(api().common.remove(ext, path), FSE_INVALID_NAME) << path;
        bool ok = true;
        // Were a name accepted, this mode would create the file, and the remove above would delete
        // it. The host checks after the loop would notice the lost files.
        File* f = open(path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS, &ok);
        EXPECT_FALSE(ok) << path;
        EXPECT_EQ(f->error_id, FSE_INVALID_NAME) << path;
        // A refused open still has its handle and record, so it is closed before f is used again
        // for the directory.
        close(f);
        f = open_dir(path, &ok);
        EXPECT_FALSE(ok) << path;
        EXPECT_EQ(f->error_id, FSE_INVALID_NAME) << path;
        close(f);
    }
    EXPECT_EQ(read_host_file(card.root() / "outside.txt"), "secret");
    EXPECT_EQ(read_host_file(card.ext() / "a" / "b.txt"), "inside");
    // A name of exactly 255 characters is a valid long name.
    EXPECT_EQ(api().common.mkdir(ext, ("1:/" + std::string(255, 'n')).c_str()), FSE_OK);
}

// A symbolic link in the volume's folder could lead anywhere on the host: it
// does not exist for the card.
TEST_F(StorageHostBackend, SymbolicLinksAreRefusedAndNotListed) {
    const auto outside = card.root() / "outside";
    std::filesystem::create_directories(outside);
    write_host_file(outside / "secret.txt", "secret");
    // Links to a folder and to a file are both tried, since one can stand in the middle of a path
    // and the other only at its end.
    std::filesystem::create_directory_symlink(outside, card.ext() / "link");
    std::filesystem::create_symlink(outside / "secret.txt", card.ext() / "file_link");
    write_host_file(card.ext() / "plain.txt", "x");

    // "LINK" takes the look-up that ignores case, which has to end in the same refusal as the
    // exact spelling.
    for (const char* path : {"1:/link", "1:/link/secret.txt", "1:/file_link", "1:/LINK/secret.txt"}) {
        EXPECT_EQ(stat(path), FSE_INVALID_NAME) << path;
        EXPECT_EQ(api().common.remove(ext, path), FSE_INVALID_NAME) << path;
        bool ok = true;
        // If the link were followed, this mode would empty secret.txt, which is why its content is
        // compared after the loop.
        File* f = open(path, FSAM_READ_WRITE, FSOM_CREATE_ALWAYS, &ok);
        EXPECT_FALSE(ok) << path;
        EXPECT_EQ(f->error_id, FSE_INVALID_NAME) << path;
        close(f);
    }
    // Here the link is only the parent of the new name. The refusal has to come before anything is
    // created in the target folder.
    EXPECT_EQ(api().common.mkdir(ext, "1:/link/new"), FSE_INVALID_NAME);
    EXPECT_EQ(read_host_file(outside / "secret.txt"), "secret");
    EXPECT_FALSE(std::filesystem::exists(outside / "new"));

    bool ok = false;
    File* d = open_dir("1:/", &ok);
    ASSERT_TRUE(ok);
    char name[64];
    std::vector<std::string> names;
    while (api().dir.read(ext, d, nullptr, name, sizeof(name))) names.push_back(name);
    // Both links lie in the folder beside plain.txt and are left out of the listing, so no caller
    // learns a name that every operation refuses.
    EXPECT_EQ(names, std::vector<std::string>{"plain.txt"});
}

TEST_F(StorageHostBackend, NamesMatchIgnoringCaseAndKeepTheirCase) {
    // Mixed case on the host in the folder and in the file, so the look-ups below have to match
    // both parts of the path.
    write_host_file(card.ext() / "Update" / "Hello.TXT", "hello");
    FileInfo info = {};
    EXPECT_EQ(stat("1:/update/hello.txt", &info), FSE_OK);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(api().common.mkdir(ext, "1:/UPDATE"), FSE_EXIST);

    bool ok = false;
    // Creating under another spelling has to find the existing file and empty it, not put a second
    // one beside it.
    File* f = open("1:/UPDATE/HELLO.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(api().file.write(ext, f, "bye", 3), 3);
    close(f);
    EXPECT_EQ(read_host_file(card.ext() / "Update" / "Hello.TXT"), "bye");
    // Exactly one entry: the host may well hold two names that differ only in case, so a second
    // file would show here.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(card.ext() / "Update"), {}), 1);

    // New names are stored as given; FAT drops trailing dots and spaces.
    EXPECT_EQ(api().common.mkdir(ext, "1:/update/NewDir. "), FSE_OK);
    // "NewDir. " was asked for; the trailing dot and space are gone, and the capitals are kept.
    EXPECT_TRUE(std::filesystem::is_directory(card.ext() / "Update" / "NewDir"));
    // Doubled separators are accepted.
    EXPECT_EQ(stat("1://update//hello.txt"), FSE_OK);
}

TEST_F(StorageHostBackend, ListsEntriesInAStableOrderThenEndsWithNotExist) {
    // Each file holds its own name as content, so "a.txt" has a size of 5.
    for (const char* n : {"b.txt", "a.txt", "C.bin"}) write_host_file(card.ext() / "d" / n, n);
    // A folder among files: the listing is sorted by name alone, and "sub" comes last for its
    // letter, not for its kind.
    std::filesystem::create_directories(card.ext() / "d" / "sub");
    bool ok = false;
    File* d = open_dir("1:/d", &ok);
    ASSERT_TRUE(ok);
    std::vector<std::pair<std::string, FileInfo>> entries;
    FileInfo info;
    char name[32];
    while (api().dir.read(ext, d, &info, name, sizeof(name))) entries.emplace_back(name, info);
    EXPECT_EQ(d->error_id, FSE_NOT_EXIST);
    ASSERT_EQ(entries.size(), 4u);
    // Capitals sort before small letters, so "C.bin" stands ahead of "a.txt". The order is by
    // character value and does not ignore case as look-ups do.
    EXPECT_EQ(entries[0].first, "C.bin");
    EXPECT_EQ(entries[1].first, "a.txt");
    EXPECT_EQ(entries[1].second.size, 5u);
    EXPECT_EQ(entries[1].second.flags, 0);
    EXPECT_EQ(entries[2].first, "b.txt");
    EXPECT_EQ(entries[3].first, "sub");
    EXPECT_EQ(entries[3].second.flags, FSF_DIRECTORY);

    // The name is cut to the buffer; rewinding starts over.
    EXPECT_TRUE(api().dir.rewind(ext, d));
    // Three bytes hold two characters and the closing null, so "C.bin" is cut to "C.". The read
    // still succeeds, and the caller is not told of the cut.
    char small[3];
    EXPECT_TRUE(api().dir.read(ext, d, nullptr, small, sizeof(small)));
    EXPECT_STREQ(small, "C.");

    bool file_ok = false;
    File* not_dir = open_dir("1:/d/a.txt", &file_ok);
    EXPECT_FALSE(file_ok);
    // The counterpart of opening a folder as a file: asked for as a directory, a file counts as
    // not there.
    EXPECT_EQ(not_dir->error_id, FSE_NOT_EXIST);
}

TEST_F(StorageHostBackend, RemoveAndMkdirResults) {
    write_host_file(card.ext() / "full" / "x", "x");
    std::filesystem::create_directories(card.ext() / "empty");
    write_host_file(card.ext() / "file", "f");
    // A missing name and a missing parent give the same error. A folder goes only when it is
    // empty, so removing a tree means removing its content first.
    struct {
        const char* path;
        FS_Error remove;
    } removes[] = {
        {"1:/full", FSE_DENIED},
        {"1:/empty", FSE_OK},
        {"1:/file", FSE_OK},
        {"1:/missing", FSE_NOT_EXIST},
        {"1:/nodir/x", FSE_NOT_EXIST},
        {"1:/", FSE_INVALID_NAME},
    };
    for (const auto& r : removes) EXPECT_EQ(api().common.remove(ext, r.path), r.remove) << r.path;
    EXPECT_TRUE(std::filesystem::exists(card.ext() / "full" / "x"));
    EXPECT_FALSE(std::filesystem::exists(card.ext() / "empty"));

    EXPECT_EQ(api().common.mkdir(ext, "1:/new"), FSE_OK);
    EXPECT_EQ(api().common.mkdir(ext, "1:/new"), FSE_EXIST);
    // "a" does not exist, and mkdir makes only the last folder of a path.
    EXPECT_EQ(api().common.mkdir(ext, "1:/a/b"), FSE_NOT_EXIST);
    EXPECT_EQ(stat("1:/"), FSE_INVALID_NAME) << "the root has no entry";
}

TEST_F(StorageHostBackend, ReadWriteSeekAndTruncate) {
    bool ok = false;
    File* f = open("1:/data.bin", FSAM_READ_WRITE, FSOM_CREATE_NEW, &ok);
    ASSERT_TRUE(ok);
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);
    EXPECT_EQ(api().file.write(ext, f, data.data(), 1000), 1000);
    EXPECT_EQ(api().file.tell(ext, f), 1000u);
    // The position stands at 1000 after the write, which is the size, so the end is reached
    // without a read having failed.
    EXPECT_TRUE(api().file.eof(ext, f));
    EXPECT_TRUE(api().file.seek(ext, f, 100, true));
    EXPECT_TRUE(api().file.seek(ext, f, 10, false));
    EXPECT_EQ(api().file.tell(ext, f), 110u);
    char buf[16];
    EXPECT_EQ(api().file.read(ext, f, buf, 16), 16);
    // The seeks lead to 100 + 10 = 110, so the 16 bytes are those from 110 to 125.
    EXPECT_EQ(std::string(buf, 16), data.substr(110, 16));
    EXPECT_TRUE(api().file.seek(ext, f, 500, true));
    // Truncation cuts at the position, here 500, and not at a length passed in.
    EXPECT_TRUE(api().file.truncate(ext, f));
    EXPECT_EQ(api().file.size(ext, f), 500u);
    // A writable file grows when the position moves past its end.
    EXPECT_TRUE(api().file.seek(ext, f, 600, true));
    EXPECT_EQ(api().file.size(ext, f), 600u);
    close(f);
    // Only the first 500 bytes are compared. The 100 that the seek to 600 added are left out, as
    // nothing was written there.
    EXPECT_EQ(read_host_file(card.ext() / "data.bin").substr(0, 500), data.substr(0, 500));

    // A file open for reading stops at its end and refuses changes.
    f = open("1:/data.bin", FSAM_READ, FSOM_OPEN_EXISTING, &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(api().file.seek(ext, f, 5000, true));
    // The seek to 5000 reports success but stops at 600, the size. A reader that needs the exact
    // position has to ask for it.
    EXPECT_EQ(api().file.tell(ext, f), 600u);
    EXPECT_EQ(api().file.read(ext, f, buf, 16), 0);
    // Zero bytes with FSE_OK is the end of the file. The same zero with FSE_DENIED, further down,
    // is a refused read.
    EXPECT_EQ(f->error_id, FSE_OK);
    EXPECT_EQ(api().file.write(ext, f, "x", 1), 0);
    EXPECT_EQ(f->error_id, FSE_DENIED);
    EXPECT_FALSE(api().file.truncate(ext, f));
    EXPECT_EQ(f->error_id, FSE_DENIED);
    close(f);

    f = open("1:/data.bin", FSAM_WRITE, FSOM_OPEN_EXISTING, &ok);
    ASSERT_TRUE(ok);
    // Write access does not include reading; a handle that needs both has to be opened with
    // FSAM_READ_WRITE.
    EXPECT_EQ(api().file.read(ext, f, buf, 1), 0);
    EXPECT_EQ(f->error_id, FSE_DENIED) << "reading a file opened only for writing";
    close(f);

    // Appending starts at the end, and the position follows every write.
    f = open("1:/data.bin", FSAM_READ_WRITE, FSOM_OPEN_APPEND, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(api().file.tell(ext, f), 600u);
    EXPECT_EQ(api().file.write(ext, f, "xy", 2), 2);
    EXPECT_EQ(api().file.tell(ext, f), 602u);
    EXPECT_TRUE(api().file.eof(ext, f));
    // Append mode only sets where the handle starts. It can be moved back to 0 afterwards and read
    // from there.
    EXPECT_TRUE(api().file.seek(ext, f, 0, true));
    EXPECT_FALSE(api().file.eof(ext, f));
    EXPECT_EQ(api().file.read(ext, f, buf, 3), 3);
    EXPECT_EQ(api().file.tell(ext, f), 3u);
    close(f);
    const std::string after = read_host_file(card.ext() / "data.bin");
    // 600 bytes from before and the two appended ones.
    EXPECT_EQ(after.size(), 602u);
    EXPECT_EQ(after.substr(600), "xy");
}

// Reads of a file open for reading, of any size and after seeks, give the
// file's bytes, and a change through another handle is read at once.
TEST_F(StorageHostBackend, ReadsOfAFileOpenForReadingFollowSeeksAndOtherHandlesWrites) {
    bool ok = false;
    // This handle stays open while a reader is opened on the same path. In the service the second
    // open would wait, but the conflict rule is not the back end's, so both can be used side by
    // side here.
    File* w = open("1:/big.bin", FSAM_READ_WRITE, FSOM_CREATE_NEW, &ok);
    ASSERT_TRUE(ok);
    std::string data(200000, '\0');
    // The shift stretches the pattern: it repeats only every 2048 bytes, so data taken from a
    // slightly wrong position does not match.
    for (size_t i = 0; i < data.size(); i++) data[i] = char((i * 131) >> 3);
    // One request carries at most 65535 bytes, so the 200000 go in four writes of 50000.
    for (size_t at = 0; at < data.size(); at += 50000) {
        ASSERT_EQ(api().file.write(ext, w, data.data() + at, 50000), 50000);
    }
    File* r = open("1:/big.bin", FSAM_READ, FSOM_OPEN_EXISTING, &ok);
    ASSERT_TRUE(ok);
    std::string got;
    std::vector<char> buf(40000);
    // The sizes put the reads at 0, 512, 513, 5024, 45024 and 45056 and end at 53248. Small, odd
    // and large requests follow each other, so a read may begin in the middle of what an earlier
    // one fetched.
    for (const uint16_t size : {512, 1, 4511, 40000, 32, 8192}) {
        const size_t at = got.size();
        ASSERT_EQ(api().file.read(ext, r, buf.data(), size), size);
        got.append(buf.data(), size);
        EXPECT_EQ(got.substr(at), data.substr(at, size)) << "a read of " << size << " at " << at;
    }
    EXPECT_EQ(api().file.tell(ext, r), got.size());
    EXPECT_TRUE(api().file.seek(ext, r, 199990, true));
    // 200000 - 199990 leaves 10 of the 100 bytes asked for. A short count at the end is no
    // failure.
    EXPECT_EQ(api().file.read(ext, r, buf.data(), 100), 10) << "stops at the end";
    EXPECT_EQ(std::string(buf.data(), 10), data.substr(199990));
    // After the 16 bytes read from here the reader stands at 70016, exactly where the writer then
    // puts "CHANGED". It reads on without a seek, so nothing but the write itself can tell it that
    // the bytes are new.
    EXPECT_TRUE(api().file.seek(ext, r, 70000, true));
    EXPECT_EQ(api().file.read(ext, r, buf.data(), 16), 16);
    EXPECT_EQ(std::string(buf.data(), 16), data.substr(70000, 16));

    // The writer changes bytes the reader has read ahead, then grows the file.
    EXPECT_TRUE(api().file.seek(ext, w, 70016, true));
    EXPECT_EQ(api().file.write(ext, w, "CHANGED", 7), 7);
    EXPECT_EQ(api().file.read(ext, r, buf.data(), 7), 7);
    EXPECT_EQ(std::string(buf.data(), 7), "CHANGED");
    EXPECT_TRUE(api().file.seek(ext, r, 199995, true));
    EXPECT_EQ(api().file.read(ext, r, buf.data(), 5), 5);
    // The reader has now met the end at 200000. The next steps show that this is not remembered
    // once the file grows.
    EXPECT_EQ(api().file.read(ext, r, buf.data(), 5), 0);
    EXPECT_TRUE(api().file.seek(ext, w, 200000, true));
    EXPECT_EQ(api().file.write(ext, w, "more", 4), 4);
    // The writer added 4 bytes at 200000, where the reader still stands, so 4 of the 8 bytes
    // arrive.
    EXPECT_EQ(api().file.read(ext, r, buf.data(), 8), 4) << "the grown file's new end";
    EXPECT_EQ(std::string(buf.data(), 4), "more");
    // A truncation through the writer: the reader stops at the new end.
    EXPECT_TRUE(api().file.seek(ext, w, 1000, true));
    EXPECT_TRUE(api().file.truncate(ext, w));
    EXPECT_TRUE(api().file.seek(ext, r, 990, true));
    // The file now ends at 1000, so 10 bytes are left from 990, although the reader has seen data
    // far beyond that.
    EXPECT_EQ(api().file.read(ext, r, buf.data(), 100), 10);
    // So is a change from outside the device (a card edited on the host).
    std::filesystem::resize_file(card.ext() / "big.bin", 500);
    EXPECT_TRUE(api().file.seek(ext, r, 400, true));
    // Cut to 500 on the host, with no call through the back end: from 400 there are 100 bytes
    // left.
    EXPECT_EQ(api().file.read(ext, r, buf.data(), 200), 100);
}

TEST_F(StorageHostBackend, VolumeSizeAndFreeSpaceFollowTheConfiguredSize) {
    // 1000 bytes in a subfolder and 24 in the root make the 1024 taken off the free space below.
    // Files count by their exact length, at any depth.
    write_host_file(card.ext() / "a" / "one", std::string(1000, 'a'));
    write_host_file(card.ext() / "two", std::string(24, 'b'));
    uint64_t total = 0, free_space = 0;
    EXPECT_EQ(api().common.fs_info(ext, "1:/", &total, &free_space), FSE_OK);
    EXPECT_EQ(total, 64ull << 20);
    EXPECT_EQ(free_space, (64ull << 20) - 1024);
    // Either output may be null, for a caller that only wants to know whether the volume answers.
    EXPECT_EQ(api().common.fs_info(ext, "1:/", nullptr, nullptr), FSE_OK);

    SDInfo info;
    EXPECT_EQ(api().storage.info(ext, &info), FSE_OK);
    // 64 MiB are 65536 KiB.
    EXPECT_EQ(info.kb_total, 65536u);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(info.fs_type, FST_EXFAT);
}

TEST_F(StorageHostBackend, MountNeedsTheCardAndTheVolumeFolder) {
    StorageData* bkp = &app.storage[ST_BKP];
    // Without the volume's folder the mount has nothing to use and answers FSE_NOT_EXIST, while
    // the card itself is still present.
    std::filesystem::remove_all(card.bkp());
    EXPECT_EQ(storage_ext_mount(bkp), FSE_NOT_EXIST);
    EXPECT_EQ(bkp->status, StorageStatusNotReady) << "a failed mount leaves the status";

    // Unmounted first, so that the mount at the end starts from a volume that is not ready.
    EXPECT_EQ(storage_ext_unmount(ext), FSE_OK);
    EXPECT_EQ(ext->status, StorageStatusNotReady);
    storage_host_set_card_present(false);
    // With the card gone both steps refuse by themselves: the mount answers not ready too and does
    // not count on the bring-up having been checked.
    EXPECT_EQ(storage_ext_init_bsp(), FSE_NOT_READY);
    EXPECT_EQ(storage_ext_mount(ext), FSE_NOT_READY);
}

TEST_F(StorageHostBackend, FormatEmptiesTheVolumeAndLabelsIt) {
    write_host_file(card.ext() / "a" / "b", "x");
    EXPECT_EQ(api().storage.format(ext), FSE_OK);
    // The volume is usable straight after the format, without another mount by the caller.
    EXPECT_EQ(ext->status, StorageStatusOK);
    // is_empty throws if the folder is missing, so this also shows that the volume's own folder
    // survives the format.
    EXPECT_TRUE(std::filesystem::is_empty(card.ext()));
    SDInfo info;
    EXPECT_EQ(api().storage.info(ext, &info), FSE_OK);
    EXPECT_STREQ(info.label, "Bramble SD");
}

TEST_F(StorageHostBackend, EquivalentPathIgnoresCase) {
    // This operation takes paths as the service writes them, with "/ext" in front, and no volume
    // argument.
    EXPECT_TRUE(api().common.equivalent_path("/ext/A", "/ext/a"));
    EXPECT_FALSE(api().common.equivalent_path("/ext/a", "/ext/b"));
}

} // namespace

namespace {

// Each step changes the folder, from the device's side (through the back
// end) or the host's (another writer), and then looks every name up at once:
// a look-up never answers from names the folder no longer holds.
TEST_F(StorageHostBackend, LookUpsFollowEveryChangeOfTheFolderFromEitherSide) {
    const fs::path d = card.ext() / "res";
    // One change and the look-up that follows it. The change is a function so that it runs in the
    // loop, in its turn, and not while the table is built.
    struct Step {
        const char* note;
        std::function<void()> change;
        const char* path;
        FS_Error expected;
    };
    // The steps build on each other: each starts from the folder as the one before left it, so
    // they cannot be reordered or dropped singly. Names are looked up in another case than they
    // were made in at several points, so that an exact match on the host is not enough.
    const std::vector<Step> steps = {
        {"a name the folder never held", [] {}, "1:/res/a.bin", FSE_NOT_EXIST},
        {"the host writes it", [&] { write_host_file(d / "A.bin", "a"); }, "1:/res/a.bin", FSE_OK},
        {"the host removes it", [&] { fs::remove(d / "A.bin"); }, "1:/res/a.bin", FSE_NOT_EXIST},
        {"the device creates it",
            [&] {
                bool ok = false;
                // The new file is closed at once, so the look-up and the remove in the next step
                // find no open handle on it.
                close(open("1:/res/a.bin", FSAM_WRITE, FSOM_CREATE_NEW, &ok));
                EXPECT_TRUE(ok);
            },
            "1:/RES/A.BIN", FSE_OK},
        {"the device removes it", [&] { EXPECT_EQ(api().common.remove(ext, "1:/res/A.BIN"), FSE_OK); }, "1:/res/a.bin",
            FSE_NOT_EXIST},
        {"the host renames a file into it",
            [&] {
                write_host_file(card.ext() / "elsewhere.bin", "e");
                // A file that arrives by a rename is not created in this folder, so its name has
                // to be picked up from the move.
                fs::rename(card.ext() / "elsewhere.bin", d / "Moved.bin");
            },
            "1:/res/moved.bin", FSE_OK},
        {"the host replaces the whole folder",
            [&] {
                // The folder that comes back has the same path but is another folder. Names kept
                // for the old one must not answer for it.
                fs::remove_all(d);
                write_host_file(d / "fresh.bin", "f");
            },
            "1:/res/moved.bin", FSE_NOT_EXIST},
        {"... and the replacement's names are found", [] {}, "1:/res/FRESH.bin", FSE_OK},
        {"the host moves the folder away", [&] { fs::rename(d, card.ext() / "gone"); }, "1:/res/fresh.bin",
            FSE_NOT_EXIST},
        {"... where it is found under its new name", [] {}, "1:/gone/fresh.bin", FSE_OK},
        {"a folder inside a folder the host then moves away",
            [&] { write_host_file(card.ext() / "gone" / "inner" / "deep.bin", "d"); }, "1:/gone/inner/deep.bin",
            FSE_OK},
        {"... and replaces by one whose inner folder is empty",
            [&] {
                // The inner folder is not touched itself; only its parent moves. What is known
                // about "gone/inner" has to go with it, or deep.bin would still be found in the
                // empty folder made next.
                fs::rename(card.ext() / "gone", card.ext() / "old");
                fs::create_directories(card.ext() / "gone" / "inner");
            },
            "1:/gone/inner/deep.bin", FSE_NOT_EXIST},
        {"... while the moved one is found where it went", [] {}, "1:/old/inner/deep.bin", FSE_OK},
        {"a file the host replaces by a link (a rename over it)",
            [&] {
                write_host_file(card.ext() / "old" / "swap.bin", "s");
                // This look-up makes the name known as a plain file before the link takes its
                // place.
                EXPECT_EQ(stat("1:/old/swap.bin"), FSE_OK);
                // The link is made under another name and renamed over the file, so "swap.bin"
                // exists the whole time and no removal announces the change.
                fs::create_symlink(card.ext() / "old" / "inner" / "deep.bin", card.ext() / "old" / "swap.tmp");
                fs::rename(card.ext() / "old" / "swap.tmp", card.ext() / "old" / "swap.bin");
            },
            "1:/old/swap.bin", FSE_INVALID_NAME},
        {"a file the host replaces by a folder",
            [&] {
                // The name now stands for a folder, after having been a file and then a link, and
                // the look-up has to go through it to in.bin.
                fs::remove(card.ext() / "old" / "swap.bin");
                write_host_file(card.ext() / "old" / "swap.bin" / "in.bin", "i");
            },
            "1:/old/swap.bin/in.bin", FSE_OK},
    };
    // Made before the first step, so that step looks into an existing, empty folder and not below
    // a missing one.
    fs::create_directories(d);
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(stat(step.path), step.expected) << step.note << ": " << step.path;
    }
}

// Many names in one folder, made by the device, each found again under
// another case, and a case variant the host adds beside one: the sorted
// first of the two is the one the card sees.
TEST_F(StorageHostBackend, ManyNamesInOneFolderAreFoundAndCaseVariantsResolveToTheSortedFirst) {
    ASSERT_EQ(api().common.mkdir(ext, "1:/many"), FSE_OK);
    for (int i = 0; i < 300; i++) {
        bool ok = false;
        File* f = open(("1:/many/item_" + std::to_string(i) + ".bin").c_str(), FSAM_WRITE, FSOM_CREATE_NEW, &ok);
        ASSERT_TRUE(ok) << i;
        // One byte, so that its size tells this file from the six bytes of the variant the host
        // adds later.
        EXPECT_EQ(api().file.write(ext, f, "x", 1), 1);
        close(f);
    }
    // All the names are looked up only after the last was made, in capitals throughout, the folder
    // included.
    for (int i = 0; i < 300; i++) EXPECT_EQ(stat(("1:/MANY/ITEM_" + std::to_string(i) + ".BIN").c_str()), FSE_OK) << i;
    // Only the host can add this: through the back end the name would match item_7.bin and open
    // that file.
    write_host_file(card.ext() / "many" / "ITEM_7.bin", "longer");
    FileInfo info = {};
    ASSERT_EQ(stat("1:/many/item_7.bin", &info), FSE_OK);
    EXPECT_EQ(info.size, 6u); // "ITEM_7.bin" sorts before "item_7.bin"
    // With the variant gone, the same look-up has to come back to the device's own file, seen by
    // its size of 1.
    fs::remove(card.ext() / "many" / "ITEM_7.bin");
    ASSERT_EQ(stat("1:/many/item_7.bin", &info), FSE_OK);
    EXPECT_EQ(info.size, 1u);
}

// More change notices than one read of them takes (2,000 names made by the
// host at once, then a folder of them removed): every one is applied before
// the next look-up.
TEST_F(StorageHostBackend, ABurstOfHostChangesIsAppliedWhole) {
    const fs::path d = card.ext() / "burst";
    fs::create_directories(d / "sub");
    EXPECT_EQ(stat("1:/burst/sub"), FSE_OK); // both folders' names are kept from here on
    // The names are long and nothing is looked up in between, so the notices pile up until the
    // first stat below.
    for (int i = 0; i < 2000; i++) write_host_file(d / ("host_made_file_" + std::to_string(i) + ".bin"), "h");
    write_host_file(d / "sub" / "inner.bin", "i");
    // Every 97th name gives 21 samples spread from 0 to 1940. The very last one, 1999, is asked
    // for separately, as it is the one lost if only part of the burst were applied.
    for (int i = 0; i < 2000; i += 97) {
        EXPECT_EQ(stat(("1:/BURST/HOST_MADE_FILE_" + std::to_string(i) + ".BIN").c_str()), FSE_OK) << i;
    }
    EXPECT_EQ(stat("1:/burst/host_made_file_1999.bin"), FSE_OK);
    EXPECT_EQ(stat("1:/burst/sub/inner.bin"), FSE_OK);
    for (int i = 0; i < 2000; i++) fs::remove(d / ("host_made_file_" + std::to_string(i) + ".bin"));
    // The folder goes after the 2000 files, so its notices stand at the end of the second burst.
    fs::remove_all(d / "sub");
    // These stats are the first look-ups since the removals, so the answers have to come from the
    // folder as it is now.
    EXPECT_EQ(stat("1:/burst/host_made_file_1999.bin"), FSE_NOT_EXIST);
    EXPECT_EQ(stat("1:/burst/sub/inner.bin"), FSE_NOT_EXIST);
    EXPECT_EQ(stat("1:/burst/sub"), FSE_NOT_EXIST);
    fs::create_directories(d / "sub");
    EXPECT_EQ(stat("1:/burst/sub/inner.bin"), FSE_NOT_EXIST) << "a folder made again under the same name is new";
}

} // namespace
