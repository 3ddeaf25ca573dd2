// The storage client against the running storage service over a host card:
// results callers see, the open-conflict rule and its wake-up, the read-only
// backup volume, path aliases, chunked transfers, and paths that try to leave
// a volume.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "applications/services/storage/storage.h"
#include "applications/services/storage/storage_i.h"
#include "lib/opal/core/api_lock.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/pubsub.h"
#include "tests/storage/storage_service_fixture.h"

namespace {

using namespace storage_test;

// Each test starts from a HostCard of its own. A body lays out host files first, runs the service
// through with_storage, and looks at the host folder again once that call has returned.
// StorageBackupSize derives from this class and makes the card a second time with another size.
class StorageClient : public ::testing::Test {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override { card.remove_if_passed(); }
    HostCard card;
};

// A handle's open and close in one call, with the error seen.
FS_Error open_error(Storage* s, const char* path, FS_AccessMode access, FS_OpenMode mode) {
    // The result of storage_file_open is dropped on purpose: callers of this helper compare the
    // error, which says more than true or false.
    File* f = storage_file_alloc(s);
    storage_file_open(f, path, access, mode);
    // The error lives in the handle, so it has to be copied out before the free.
    const FS_Error e = storage_file_get_error(f);
    // The free also gives up the open, whether it succeeded or not. Without it the path would stay
    // taken, and the table below opens /bkp/backup.txt twice in a row.
    storage_file_free(f);
    return e;
}

TEST_F(StorageClient, ResultsCallersSee) {
    // The folder "full" comes into being with its file x. The mkdir row needs the folder to exist
    // (FSE_EXIST) and the remove row needs it to be non-empty (FSE_DENIED).
    write_host_file(card.ext() / "full" / "x", "x");
    write_host_file(card.ext() / "file.txt", "hello");
    write_host_file(card.bkp() / "backup.txt", "b");
    with_storage([&](Storage* s) {
        // The requests are made inside the initializers, so they run from top to bottom while the
        // array is built, and the loop below only compares. A row that changes the card therefore
        // affects the rows under it.
        struct {
            const char* what;
            FS_Error got;
            FS_Error expected;
        } cases[] = {
            {"stat of a file", storage_common_stat(s, "/ext/file.txt", nullptr), FSE_OK},
            {"stat of a missing file", storage_common_stat(s, "/ext/missing", nullptr), FSE_NOT_EXIST},
            {"mkdir of an existing folder", storage_common_mkdir(s, "/ext/full"), FSE_EXIST},
            {"remove of a non-empty folder", storage_common_remove(s, "/ext/full"), FSE_DENIED},
            {"mkdir on the backup volume", storage_common_mkdir(s, "/bkp/new"), FSE_DENIED},
            {"path on no volume", storage_common_stat(s, "/extra/a", nullptr), FSE_INVALID_NAME},
            {"short path on no volume", storage_common_stat(s, "/bk", nullptr), FSE_INVALID_NAME},
            {"forbidden character", storage_common_mkdir(s, "/ext/a?b"), FSE_INVALID_NAME},
            {"create new on an existing file", open_error(s, "/ext/file.txt", FSAM_WRITE, FSOM_CREATE_NEW), FSE_EXIST},
            {"open of a missing file", open_error(s, "/ext/nope", FSAM_READ, FSOM_OPEN_EXISTING), FSE_NOT_EXIST},
            {"open below a missing folder", open_error(s, "/ext/no/f", FSAM_WRITE, FSOM_OPEN_ALWAYS), FSE_NOT_EXIST},
            {"write open on the backup volume", open_error(s, "/bkp/backup.txt", FSAM_WRITE, FSOM_OPEN_EXISTING),
                FSE_DENIED},
            {"read open on the backup volume", open_error(s, "/bkp/backup.txt", FSAM_READ, FSOM_OPEN_EXISTING), FSE_OK},
        };
        for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

        // A handle the service does not know.
        File* f = storage_file_alloc(s);
        // Four bytes against the five of "hello": a full read leaves one byte over, which the read
        // after the injected failure makes use of.
        char buf[4];
        // Zero bytes is also what the end of a file gives. Only the error, read next, tells an
        // unknown handle from an end.
        EXPECT_EQ(storage_file_read(f, buf, sizeof(buf)), 0u);
        EXPECT_EQ(storage_file_get_error(f), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_file_seek(f, 0, true));
        EXPECT_EQ(storage_file_get_error(f), FSE_INVALID_PARAMETER);

        // A host failure the card has no name for is an internal error,
        // with the host's code beside it.
        ASSERT_TRUE(storage_file_open(f, "/ext/file.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        // Injected after the open, so that the failure meets the read and not the open.
        storage_host_inject_error(EIO);
        EXPECT_EQ(storage_file_read(f, buf, sizeof(buf)), 0u);
        EXPECT_EQ(storage_file_get_error(f), FSE_INTERNAL);
        EXPECT_EQ(storage_file_get_internal_error(f), EIO);
        // A full 4 also shows that the failed read left the position at 0. Had it moved on by 4,
        // only the last byte of "hello" would have come back.
        EXPECT_EQ(storage_file_read(f, buf, sizeof(buf)), 4u) << "the failure was one read";
        storage_file_close(f);

        // Any open handle blocks a remove of its path.
        ASSERT_TRUE(storage_file_open(f, "/ext/file.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        // The remove answers at once instead of waiting like a conflicting open. This thread holds
        // the handle, so a wait here would have nobody to end it.
        EXPECT_EQ(storage_common_remove(s, "/ext/file.txt"), FSE_ALREADY_OPEN);
        // Freed without a close: the remove on the next line succeeds only because the free gives
        // up the open as well.
        storage_file_free(f);
        EXPECT_EQ(storage_common_remove(s, "/ext/file.txt"), FSE_OK);
        EXPECT_EQ(std::string(storage_error_get_desc(FSE_ALREADY_OPEN)), "file is already open");
        EXPECT_EQ(std::string(storage_error_get_desc(FS_Error(42))), "unknown error");
    });
    // The backup rows were either refused or only read, so the file has to be on the host still.
    EXPECT_TRUE(std::filesystem::exists(card.bkp() / "backup.txt"));
}

TEST_F(StorageClient, WithoutACardEveryVolumeIsNotReady) {
    // Set before the service starts, so that its start-up already meets the empty slot and logs
    // it. APulledCardAnswersNotReady covers a card that goes away later.
    storage_host_set_card_present(false);
    const DeviceRun run = with_storage([&](Storage* s) {
        EXPECT_EQ(storage_common_stat(s, "/ext/a", nullptr), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(s, "/bkp/a", nullptr), FSE_NOT_READY);
        EXPECT_EQ(open_error(s, "/ext/a", FSAM_WRITE, FSOM_OPEN_ALWAYS), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(s, "/ext"), FSE_NOT_READY);
        // The volume name is judged before the card: a path on no volume is an invalid name even
        // when nothing is inserted.
        EXPECT_EQ(storage_sd_status(s, "/nowhere"), FSE_INVALID_NAME);
    });
    EXPECT_NE(run.log.find("Storage bsp init failed: 1"), std::string::npos) << run.log;
}

TEST_F(StorageClient, APulledCardAnswersNotReady) {
    write_host_file(card.ext() / "a", "abc");
    with_storage([&](Storage* s) {
        File* f = storage_file_alloc(s);
        ASSERT_TRUE(storage_file_open(f, "/ext/a", FSAM_READ, FSOM_OPEN_EXISTING));
        // The card goes while a handle is open, so the open itself has succeeded and the loss
        // first shows in the next request.
        storage_host_set_card_present(false);
        char buf[3];
        // The request matches the file's three bytes from position 0, so the 0 cannot be an end of
        // file.
        EXPECT_EQ(storage_file_read(f, buf, 3), 0u);
        EXPECT_EQ(storage_file_get_error(f), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(s, "/ext/a", nullptr), FSE_NOT_READY);
        EXPECT_EQ(storage_common_mkdir(s, "/ext/b"), FSE_NOT_READY);
        EXPECT_EQ(open_error(s, "/ext/c", FSAM_WRITE, FSOM_OPEN_ALWAYS), FSE_NOT_READY);
        storage_file_free(f); // the handle is still released
        // No mount call follows. Putting the card back is enough for the next stat to find the
        // file.
        storage_host_set_card_present(true);
        EXPECT_EQ(storage_common_stat(s, "/ext/a", nullptr), FSE_OK);
    });
    // The host folder was there all the time, so a request that slipped past the card check would
    // have left "b" or "c" in it.
    EXPECT_FALSE(std::filesystem::exists(card.ext() / "b"));
    EXPECT_FALSE(std::filesystem::exists(card.ext() / "c"));
}

// Paths that would leave a volume are refused before they reach the host,
// whatever the alias they come through.
TEST_F(StorageClient, PathsThatLeaveAVolumeAreInvalidNames) {
    write_host_file(card.root() / "outside.txt", "secret");
    // With this link /ext/up/outside.txt names a file the host could really open, without any dot
    // segment in the path. Only a check for links can refuse it.
    std::filesystem::create_directory_symlink(card.root(), card.ext() / "up");
    with_storage([&](Storage* s) {
        // The aliases stand for folders inside /ext, so the climb is longer: /data is
        // /ext/apps_data/<id>, and three ".." lead from there past apps_data and ext to
        // outside.txt. From /assets, two ".." only reach /ext itself, and the path is refused all
        // the same, because the segments count and not where they end.
        for (const char* path : {"/ext/../outside.txt", "/ext/..", "/data/../../../outside.txt",
                 "/assets/../../outside.txt", "/ext/up/outside.txt", "/ext/./up", "/ext/sub/../../bkp"}) {
            // An accepted open in this mode would create the file, and an accepted remove would
            // delete it, so a wrong answer would also leave a trace on the host.
            EXPECT_EQ(open_error(s, path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS), FSE_INVALID_NAME) << path;
            EXPECT_EQ(storage_common_stat(s, path, nullptr), FSE_INVALID_NAME) << path;
            EXPECT_EQ(storage_common_remove(s, path), FSE_INVALID_NAME) << path;
            // A directory open returns only true or false, so the reason is read from the handle,
            // which needs its free after a refusal too.
            File* d = storage_file_alloc(s);
            EXPECT_FALSE(storage_dir_open(d, path)) << path;
            EXPECT_EQ(storage_file_get_error(d), FSE_INVALID_NAME) << path;
            storage_file_free(d);
        }
    });
    EXPECT_EQ(read_host_file(card.root() / "outside.txt"), "secret");
}

// Two readers share a path; a writer waits until both have closed, then gets
// in without being asked again.
TEST_F(StorageClient, WriterWaitsForReadersAndWakesOnTheirClose) {
    write_host_file(card.ext() / "a", "content");
    with_storage([&](Storage* s) {
        // Both threads add to this list, and the order of the entries is the result: "writer in"
        // has to come after the second close.
        std::vector<std::string> events;
        File* r1 = storage_file_alloc(s);
        File* r2 = storage_file_alloc(s);
        ASSERT_TRUE(storage_file_open(r1, "/ext/a", FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(storage_file_open(r2, "/ext/a", FSAM_READ, FSOM_OPEN_EXISTING)) << "two readers share";

        // A waiting open blocks its caller, so the writer needs a thread of its own. Asked from
        // here it would never return, since this thread is the one that has to close the readers.
        AppThread* writer = start_app("writer", [&] {
            File* w = storage_file_alloc(s);
            events.push_back("writer asks");
            EXPECT_TRUE(storage_file_open(w, "/ext/a", FSAM_WRITE, FSOM_OPEN_EXISTING));
            events.push_back("writer in");
            EXPECT_EQ(storage_file_write(w, "X", 1), 1u);
            storage_file_free(w);
        });
        // Time for the writer to start and ask while both readers are still open.
        opal_delay_ms(50);
        events.push_back("first reader closes");
        storage_file_close(r1);
        // Time for a writer that wrongly gets in with one reader left: its "writer in" would then
        // land before "second reader closes".
        opal_delay_ms(50);
        events.push_back("second reader closes");
        storage_file_close(r2);
        // The join comes before the comparison, so the writer has added its last entry and written
        // its byte.
        join_app(writer);
        EXPECT_EQ(events,
            (std::vector<std::string>{"writer asks", "first reader closes", "second reader closes", "writer in"}));
        storage_file_free(r1);
        storage_file_free(r2);

        // A directory open conflicts with any open of its path, also a reader.
        File* d = storage_file_alloc(s);
        File* f = storage_file_alloc(s);
        std::filesystem::create_directories(card.ext() / "dir");
        ASSERT_TRUE(storage_file_open(f, "/ext/dir", FSAM_READ, FSOM_OPEN_EXISTING) == false);
        // The failed open keeps its record until this free. It has to come before the directory
        // open, which would otherwise conflict with a handle held by the same thread.
        storage_file_free(f);
        ASSERT_TRUE(storage_dir_open(d, "/ext/dir"));
        EXPECT_EQ(storage_common_remove(s, "/ext/dir"), FSE_ALREADY_OPEN);
        storage_file_free(d);
        EXPECT_EQ(storage_common_remove(s, "/ext/dir"), FSE_OK);
    });
    // One byte written at position 0 turns "content" into "Xontent". The rest stays, as
    // FSOM_OPEN_EXISTING does not truncate.
    EXPECT_EQ(read_host_file(card.ext() / "a"), "Xontent");
}

// The conflict rule compares paths as the card compares names: a spelling
// that differs only in case is the same file, so a second writer on it waits
// until the first has closed (else it would overwrite the first one's data).
struct ConflictCase {
    // Becomes the end of the test's name, so it has to be unique in the table and made of
    // characters GoogleTest accepts there.
    const char* name;
    const char* first;
    FS_AccessMode first_mode;
    const char* second;
    FS_AccessMode second_mode;
    bool waits; // the second open waits for the first handle's close
};

// A pair waits when both paths name one file on the card and at least one side writes. Two readers
// go ahead, and so do two different names. The row across volumes reads on both sides because the
// backup volume refuses write opens.
const ConflictCase kConflictCases[] = {
    {"WriterOnTheUpperCaseSpelling", "/ext/a.txt", FSAM_WRITE, "/ext/A.TXT", FSAM_WRITE, true},
    {"WriterWhileAReaderHoldsAnotherSpelling", "/ext/a.txt", FSAM_READ, "/ext/A.txt", FSAM_WRITE, true},
    {"ReaderWhileAWriterHoldsAnotherSpelling", "/ext/A.txt", FSAM_WRITE, "/ext/a.txt", FSAM_READ, true},
    {"CaseVariantInTheFolderName", "/ext/Dir/a.txt", FSAM_WRITE, "/ext/dir/a.txt", FSAM_WRITE, true},
    // Code page 850: 0x82 is e acute, 0x90 its capital.
    {"CodePageLetterInTheOtherCase", "/ext/\x82t\x82", FSAM_WRITE, "/ext/\x90T\x90", FSAM_WRITE, true},
    {"TwoReadersOfTwoSpellings", "/ext/a.txt", FSAM_READ, "/ext/A.TXT", FSAM_READ, false},
    {"AnotherName", "/ext/a.txt", FSAM_WRITE, "/ext/b.txt", FSAM_WRITE, false},
    {"TheSameNameOnTheOtherVolume", "/ext/a.txt", FSAM_READ, "/bkp/a.txt", FSAM_READ, false},
};

// The same card handling as StorageClient, with one table row per test, so each row gets its own
// card and its own run of the service.
class StorageConflict : public ::testing::TestWithParam<ConflictCase> {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override { card.remove_if_passed(); }
    HostCard card;
};

TEST_P(StorageConflict, ComparesPathsAsTheCardComparesNames) {
    const ConflictCase& c = GetParam();
    // Every file the table names is made for every row. The opens use FSOM_OPEN_EXISTING, so a
    // second open that is not in yet is waiting and not failing on a missing file.
    for (const char* name : {"a.txt", "b.txt", "\x82t\x82"}) write_host_file(card.ext() / name, "1");
    write_host_file(card.ext() / "Dir" / "a.txt", "1");
    write_host_file(card.bkp() / "a.txt", "1");
    // Filled in during the run and checked after it. An ASSERT inside the lambda would leave only
    // the lambda, skipping the free that wakes the second app and the join.
    bool first_open = false, in_before_close = false, second_open = false;
    const DeviceRun run = with_storage([&](Storage* s) {
        File* first = storage_file_alloc(s);
        first_open = storage_file_open(first, c.first, c.first_mode, FSOM_OPEN_EXISTING);
        AppThread* other = start_app("second", [&] {
            File* f = storage_file_alloc(s);
            second_open = storage_file_open(f, c.second, c.second_mode, FSOM_OPEN_EXISTING);
            storage_file_free(f);
        });
        // Long enough for the second app to reach its open and, if nothing holds it back, to
        // finish it.
        opal_delay_ms(50);
        // While the second open waits, second_open is still false. The copy has to be taken before
        // the first handle is freed, because after that the open gets in either way.
        in_before_close = second_open;
        storage_file_free(first);
        join_app(other);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    ASSERT_TRUE(first_open);
    EXPECT_EQ(in_before_close, !c.waits);
    EXPECT_TRUE(second_open) << "the second open gets in once the first handle has closed";
}

INSTANTIATE_TEST_SUITE_P(Cases, StorageConflict, ::testing::ValuesIn(kConflictCases),
    [](const ::testing::TestParamInfo<ConflictCase>& info) { return std::string(info.param.name); });

// A request the service does not know is refused with an invalid parameter,
// and the service serves the next request as usual.
TEST_F(StorageClient, UnknownCommandIsRefusedAndTheServiceGoesOn) {
    write_host_file(card.ext() / "a", "still served");
    // The start values are the opposite of what is expected, so a run that ends before the answers
    // arrive fails the checks below.
    FS_Error refused = FSE_OK;
    FileInfo info = {};
    FS_Error after = FSE_INTERNAL;
    const DeviceRun run = with_storage([&](Storage* s) {
        // The request is put together by hand and sent straight to the service's queue. The
        // service works through the pointers to data and result, so both have to live until it has
        // answered.
        SAData data = {};
        data.path.path = "/ext/a";
        data.path.thread_id = opal_thread_get_current_id();
        SAReturn result = {};
        StorageMessage message = {};
        // Allocated locked, so the wait below blocks until the service unlocks it.
        message.lock = opal_api_lock_alloc_locked();
        // One past StorageCommandBackupReadOnly. The test needs that command to stay the last one:
        // with another added after it, this value would be known to the service.
        message.command = StorageCommand(StorageCommandBackupReadOnly + 1);
        message.data = &data;
        message.return_data = &result;
        opal_message_queue_put(s->message_queue, &message, OpalWaitForever);
        // The result may be read only after this wait, which also frees the lock.
        opal_api_lock_wait_unlock_and_free(message.lock);
        refused = result.error_value;
        after = storage_common_stat(s, "/ext/a", &info);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message;
    EXPECT_EQ(refused, FSE_INVALID_PARAMETER);
    EXPECT_EQ(after, FSE_OK);
    // "still served" has 12 characters, so the stat after the refusal has read the real file.
    EXPECT_EQ(info.size, 12u);
}

TEST_F(StorageClient, DataAndAssetsAliasesUseTheCallersApplication) {
    write_host_file(card.ext() / "apps_assets" / "front_display" / "a.png", "png");
    with_storage([&](Storage* s) {
        run_as_app("front_display", [&] {
            File* f = storage_file_alloc(s);
            EXPECT_TRUE(storage_file_open(f, "/data/config.json", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            EXPECT_EQ(storage_file_write(f, "{}", 2), 2u);
            storage_file_free(f);
            FileInfo info = {};
            EXPECT_EQ(storage_common_stat(s, "/assets/a.png", &info), FSE_OK);
            EXPECT_EQ(info.size, 3u);
            EXPECT_EQ(storage_common_stat(s, "/assets/b.png", nullptr), FSE_NOT_EXIST);

            OpalString* path = opal_string_alloc_set_str("/data/x");
            // Rewrites the string in place, from the alias to the full path of the calling
            // application.
            storage_common_resolve_path(s, path);
            EXPECT_STREQ(opal_string_get_cstr(path), "/ext/apps_data/front_display/x");
            opal_string_free(path);
            // The alias is resolved before the comparison, and the slash at the end of the second
            // path makes no difference.
            EXPECT_TRUE(storage_common_equivalent_path(s, "/data", "/ext/apps_data/front_display/", false));
        });
        // A thread without an application id is "system".
        run_as_app(nullptr, [&] {
            EXPECT_TRUE(storage_simply_mkdir(s, "/data"));
            // storage_common_mkdir answers FSE_EXIST for the same request. This call turns that
            // into success, so callers need not look first.
            EXPECT_TRUE(storage_simply_mkdir(s, "/data")) << "an existing folder is fine";
        });
    });
    EXPECT_EQ(read_host_file(card.ext() / "apps_data" / "front_display" / "config.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(card.ext() / "apps_assets" / "front_display" / "b.png"));
    EXPECT_TRUE(std::filesystem::is_directory(card.ext() / "apps_data" / "system"));
}

TEST_F(StorageClient, EquivalentPaths) {
    with_storage([&](Storage* s) {
        // With true as the last argument, a path inside the first folder counts as equivalent too.
        // The match goes by whole segments: "/ext/app" is a prefix of the text "/ext/apps" but not
        // its parent.
        EXPECT_TRUE(storage_common_equivalent_path(s, "/ext/apps/", "/ext/apps/x", true));
        EXPECT_FALSE(storage_common_equivalent_path(s, "/ext/app", "/ext/apps", true));
        EXPECT_TRUE(storage_common_equivalent_path(s, "/ext/A", "/ext/a", false));
        EXPECT_FALSE(storage_common_equivalent_path(s, "/ext/a", "/bkp/a", false));
    });
}

// Reads and writes go in requests of at most 65535 bytes.
TEST_F(StorageClient, LongTransfersAreChunked) {
    std::string content(150000, '\0');
    // The index shifted by 8 keeps neighbouring blocks of 256 bytes apart, which i * 131 alone
    // would make equal. A chunk read from 65535 bytes too early or too late differs in every byte.
    for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 131 + (i >> 8));
    write_host_file(card.ext() / "big.bin", content);
    with_storage([&](Storage* s) {
        std::vector<char> buffer(200000, 0);
        File* f = storage_file_alloc(s);
        ASSERT_TRUE(storage_file_open(f, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        // Called to empty the list, so that the next call returns only the requests of the read in
        // between.
        storage_host_take_read_requests();
        // The buffer is larger than the file. Two full requests give 131070 bytes; 68930 bytes of
        // buffer are left, so the third again asks for 65535, gets the last 18930 and makes
        // 150000.
        EXPECT_EQ(storage_file_read(f, buffer.data(), buffer.size()), 150000u);
        // Three requests; the short third one ends the read.
        EXPECT_EQ(storage_host_take_read_requests(), (std::vector<uint16_t>{65535, 65535, 65535}));
        EXPECT_EQ(std::string(buffer.data(), 150000), content);
        EXPECT_TRUE(storage_file_eof(f));
        EXPECT_TRUE(storage_file_seek(f, 100, true));
        EXPECT_TRUE(storage_file_seek(f, 10, false));
        // 100 from the start, then 10 from the current position: true as the last argument of a
        // seek means from the start, false means from here.
        EXPECT_EQ(storage_file_tell(f), 110u);
        storage_file_free(f);

        File* w = storage_file_alloc(s);
        ASSERT_TRUE(storage_file_open(w, "/ext/copy.bin", FSAM_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_write(w, buffer.data(), 150000), 150000u);
        EXPECT_EQ(storage_file_size(w), 150000u);
        EXPECT_TRUE(storage_file_seek(w, 1000, true));
        // Cuts at the current position, so the seek to 1000 decides the length left on the host.
        EXPECT_TRUE(storage_file_truncate(w));
        storage_file_free(w);
        // The old handle is already freed, and w takes a new one inside the call. It was not
        // opened, yet reading nothing still gives 0.
        EXPECT_EQ(storage_file_read(w = storage_file_alloc(s), buffer.data(), 0), 0u);
        storage_file_free(w);
    });
    EXPECT_EQ(read_host_file(card.ext() / "copy.bin"), content.substr(0, 1000));
}

TEST_F(StorageClient, FailedOpenStaysOpenUntilFreed) {
    with_storage([&](Storage* s) {
        File* f = storage_file_alloc(s);
        EXPECT_FALSE(storage_file_open(f, "/ext/missing", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(f), FSE_NOT_EXIST);
        // Open here means that an open was asked for and not yet closed, not that a file was
        // found. Callers have to go by the result or the error.
        EXPECT_TRUE(storage_file_is_open(f));
        EXPECT_FALSE(storage_file_is_dir(f));
        storage_file_free(f);
        // The failed open's record is gone: a writer gets the path.
        EXPECT_EQ(open_error(s, "/ext/missing", FSAM_WRITE, FSOM_OPEN_ALWAYS), FSE_OK);
    });
}

TEST_F(StorageClient, DirectoryReadEndsWithNotExist) {
    write_host_file(card.ext() / "d" / "one", "1");
    write_host_file(card.ext() / "d" / "two", "22");
    with_storage([&](Storage* s) {
        File* d = storage_file_alloc(s);
        ASSERT_TRUE(storage_dir_open(d, "/ext/d"));
        EXPECT_TRUE(storage_file_is_dir(d));
        char name[16];
        FileInfo info;
        std::vector<std::string> names;
        while (storage_dir_read(d, &info, name, sizeof(name))) names.push_back(name);
        // The loop ends on false, which a failure would give as well. FSE_NOT_EXIST marks the
        // plain end of the listing.
        EXPECT_EQ(storage_file_get_error(d), FSE_NOT_EXIST);
        EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
        EXPECT_TRUE(storage_dir_rewind(d));
        // Both outputs may be null: the entry is passed over and the call still says that there
        // was one.
        EXPECT_TRUE(storage_dir_read(d, nullptr, nullptr, 0));
        EXPECT_TRUE(storage_dir_close(d));
        // A close ends the open but leaves the handle allocated, so the free is still due.
        EXPECT_FALSE(storage_file_is_open(d));
        storage_file_free(d);
    });
}

TEST_F(StorageClient, NextFreeFilename) {
    with_storage([&](Storage* s) {
        OpalString* name = opal_string_alloc();
        EXPECT_TRUE(storage_simply_mkdir(s, "/ext/log"));
        storage_get_next_filename(s, "/ext/log", "a", ".txt", name, 255);
        EXPECT_STREQ(opal_string_get_cstr(name), "a");
        write_host_file(card.ext() / "log" / "a.txt", "");
        write_host_file(card.ext() / "log" / "a1.txt", "");
        // "a" and "a1" are taken, so the first free name is "a2". The answer carries no extension,
        // though the extension takes part in the look-up.
        storage_get_next_filename(s, "/ext/log", "a", ".txt", name, 255);
        EXPECT_STREQ(opal_string_get_cstr(name), "a2");
        // The limit counts the characters of the name: "a2" has two and does not fit into 1, so
        // the plain "a" comes back although a.txt exists.
        storage_get_next_filename(s, "/ext/log", "a", ".txt", name, 1);
        EXPECT_STREQ(opal_string_get_cstr(name), "a");
        opal_string_free(name);
        EXPECT_TRUE(storage_file_exists(s, "/ext/log/a.txt"));
        // The path exists but is a folder, and only files count here.
        EXPECT_FALSE(storage_file_exists(s, "/ext/log"));
    });
}

// Adds the type of each event to the vector given as context at the subscription, so a test can
// compare both the kinds and their order.
void count_event(const void* message, void* context) {
    auto* types = static_cast<std::vector<int>*>(context);
    types->push_back(static_cast<const StorageEvent*>(message)->type);
}

TEST_F(StorageClient, ClosesArePublished) {
    with_storage([&](Storage* s) {
        std::vector<int> types;
        OpalPubSubSubscription* sub = opal_pubsub_subscribe(storage_get_pubsub(s), count_event, &types);
        File* f = storage_file_alloc(s);
        storage_file_open(f, "/ext/x", FSAM_WRITE, FSOM_OPEN_ALWAYS);
        storage_file_close(f);
        storage_dir_open(f, "/ext");
        storage_dir_close(f);
        // The handle was closed before, so this free adds no third event to the list.
        storage_file_free(f);
        // The subscription holds a pointer to types, so it has to end before the vector goes out
        // of scope.
        opal_pubsub_unsubscribe(storage_get_pubsub(s), sub);
        EXPECT_EQ(types, (std::vector<int>{StorageEventTypeFileClose, StorageEventTypeDirClose}));
    });
}

struct BackupSizeCase {
    uint64_t bkp_size;
    bool mounted;
    const char* note;
};

// Takes the card and its set-up from StorageClient and adds the size as a parameter.
class StorageBackupSize : public StorageClient, public ::testing::WithParamInterface<BackupSizeCase> {};

// The backup volume's size decides at start whether the card is used at all
// (one boot per case: the service starts once per device).
TEST_P(StorageBackupSize, DecidesWhetherTheCardIsMounted) {
    const BackupSizeCase& c = GetParam();
    // Replaces the card that SetUp made with the default size. It has to happen before
    // with_storage, since the service looks at the size when it starts.
    card.create(c.bkp_size);
    const DeviceRun run = with_storage([&](Storage* s) {
        // The file is missing in every case. FSE_NOT_EXIST therefore means that the volume was
        // searched, while FSE_NOT_READY means that the backup's size kept /ext from being mounted
        // too.
        EXPECT_EQ(storage_common_stat(s, "/ext/x", nullptr), c.mounted ? FSE_NOT_EXIST : FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(s, "/bkp"), c.mounted ? FSE_OK : FSE_NOT_READY);
        uint64_t total = 0;
        EXPECT_EQ(storage_common_fs_info(s, "/bkp", &total, nullptr), c.mounted ? FSE_OK : FSE_NOT_READY);
        if (c.mounted) {
            EXPECT_EQ(total, c.bkp_size);
        }
    });
    // The log gives whole MiB, rounded down: 0x20100000 bytes are logged as 513MiB. The limit, one
    // byte less, would be 512MiB, and there the line must not appear.
    const bool refused = run.log.find("Backup partition is too big, probably old partition table, size: " +
                                      std::to_string(c.bkp_size / 1048576) + "MiB") != std::string::npos;
    EXPECT_EQ(refused, !c.mounted) << run.log;
}

INSTANTIATE_TEST_SUITE_P(Sizes, StorageBackupSize,
    ::testing::Values(BackupSizeCase{256ull << 20, true, "the current layout"},
        BackupSizeCase{0x200FFFFFull, true, "the limit itself"}, BackupSizeCase{0x20100000ull, false, "one byte above"},
        BackupSizeCase{600ull << 20, false, "an old layout"}),
    [](const ::testing::TestParamInfo<BackupSizeCase>& info) {
        return "Backup" + std::to_string(info.param.bkp_size) + "Bytes";
    });

TEST_F(StorageClient, BackupReadOnlyCanBeLifted) {
    with_storage([&](Storage* s) {
        // The volume starts read-only. The same open is repeated after the switch, so the switch
        // alone explains the different answer.
        EXPECT_EQ(open_error(s, "/bkp/x", FSAM_WRITE, FSOM_OPEN_ALWAYS), FSE_DENIED);
        EXPECT_TRUE(storage_backup_set_read_only(s, false));
        EXPECT_EQ(open_error(s, "/bkp/x", FSAM_WRITE, FSOM_OPEN_ALWAYS), FSE_OK);
        uint32_t stamp = 1;
        EXPECT_EQ(storage_common_timestamp(s, "/bkp", &stamp), FSE_OK);
    });
    EXPECT_TRUE(std::filesystem::exists(card.bkp() / "x"));
}

} // namespace
