// A card folder on a card image: the checks, the image's making and the
// way back, with sfdisk, mkfs.fat and mtools run as child programs (no
// shell: the folder's names go to them as arguments).
#include "sim_card_folder_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "deps/fatfs/ff_name.h"
#include "sim/storage_host/storage_host.h"
#include "sim/storage_host/storage_host_name_key.h"

namespace fs = std::filesystem;

namespace {

// The partitions, in 512-byte sectors: the volumes' sizes are the host back
// end's, so the device sees the same card either way.
constexpr uint64_t kSector = 512;
// The first volume starts 1 MiB into the image, which leaves sector 0 to the MBR that sfdisk
// writes.
constexpr uint64_t kBkpStart = 2048;
constexpr uint64_t kBkpSectors = STORAGE_HOST_BKP_SIZE_DEFAULT / kSector;
// The second volume follows the first without a gap. With the 256 MiB "/bkp" volume that is 2048 +
// 524288 = sector 526336.
constexpr uint64_t kExtStart = kBkpStart + kBkpSectors;
constexpr uint64_t kExtSectors = STORAGE_HOST_EXT_SIZE_DEFAULT / kSector;
constexpr uint64_t kImageBytes = (kExtStart + kExtSectors) * kSector;

// One row serves the check, the making and the reading back, so all three agree on where a volume
// lies. `cluster` and `cluster_bytes` must be changed together: mkfs.fat formats with the first,
// and check_tree counts space with the second.
struct Volume {
    const char* folder; // below the card folder
    uint64_t start;     // first sector
    uint64_t sectors;
    const char* fat;        // mkfs.fat -F
    const char* cluster;    // sectors per cluster
    uint64_t cluster_bytes; // the same in bytes
    const char* label;
    const char* type; // MBR partition type
};
constexpr Volume kVolumes[] = {
    {"bkp", kBkpStart, kBkpSectors, "16", "16", 16 * kSector, "BKP", "6"},
    {"ext", kExtStart, kExtSectors, "32", "8", 8 * kSector, "BRAMBLE SD", "c"},
};

// A status of -1 means there is no exit code: a pipe or the fork failed, or a signal ended the
// child. 127 comes from the child itself when it cannot enter `cwd` or start the program.
struct Ran {
    int status = -1;
    std::string out; // stdout and stderr
};

// Runs a program with `args` in `cwd`, in the C locale and UTC (mtools
// stamps and reads FAT times in local time).
Ran run(const std::vector<std::string>& args, const std::string& cwd = "", const std::string& input = "") {
    Ran r;
    int out_pipe[2], in_pipe[2];
    // The dup2 copies in the child lose the close-on-exec flag, while the original descriptors
    // close at exec. Otherwise the program would hold the write end of its own input pipe and
    // never see the end of its input.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written a second time.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        setenv("LC_ALL", "C", 1);
        setenv("TZ", "UTC", 1);
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        const char* path = getenv("PATH");
        // The system folders go last, so entries of the caller's PATH win. They are added because
        // sfdisk and mkfs.fat are commonly installed there and a normal user's PATH may leave them
        // out.
        setenv("PATH", (std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin").c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        fprintf(stderr, "%s: cannot run it\n", argv[0]);
        _exit(127);
    }
    // The parent must give up the child's ends: the read loop below only ends once no write end of
    // the output pipe is open.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (pid > 0) {
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = write(in_pipe[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
    }
    // Closing the pipe is the end of input that sfdisk waits for after its table. A program
    // started without input sees that end at once and cannot sit waiting for an answer.
    close(in_pipe[1]);
    char buffer[4096];
    // The output is drained before waitpid, because a child with more output than the pipe holds
    // would block and never exit.
    for (ssize_t n; (n = read(out_pipe[0], buffer, sizeof buffer)) > 0;) r.out.append(buffer, size_t(n));
    close(out_pipe[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A program's complaint on one line.
std::string said(const Ran& r) {
    // Trailing newlines go first, or the last line would be empty: "warning\nbad size\n" gives
    // "bad size". A program that said nothing is reported by its exit status.
    std::string text = r.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const size_t last = text.rfind('\n');
    if (last != std::string::npos) text = text.substr(last + 1);
    return text.empty() ? "exit status " + std::to_string(r.status) : text;
}

// mtools runs in the folder it copies from: the image is named absolutely.
std::string volume_of(const fs::path& image, const Volume& v) {
    // The number after "@@" is the volume's offset in bytes, not sectors: "/bkp" at sector 2048
    // gives "@@1048576".
    std::error_code ec;
    return fs::absolute(image, ec).string() + "@@" + std::to_string(v.start * kSector);
}

// The folder's tree, checked entry by entry; adds the bytes its clusters take.
bool check_tree(const fs::path& dir, const Volume& v, uint64_t* bytes, std::string* error) {
    // The map belongs to one call and so to one folder: the same name may occur again in another
    // folder. `bytes` runs on through the recursion, so the caller sets it to zero once per
    // volume.
    std::map<std::u16string, std::string> seen; // name key -> first name
    std::error_code ec;
    std::vector<fs::path> children;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        children.push_back(it->path());
    if (ec) {
        *error = dir.string() + ": cannot list the folder: " + ec.message();
        return false;
    }
    // The order of a directory listing is unspecified. Sorting makes the same folder report the
    // same first problem on each run.
    std::sort(children.begin(), children.end());
    *bytes += v.cluster_bytes; // the folder's own entries (one cluster at least)
    for (const fs::path& child : children) {
        const std::string name = child.filename().string();
        const std::string where = child.string();
        if (name.size() > FF_MAX_LFN) {
            *error = where + ": the name is longer than a FAT card's " + std::to_string(FF_MAX_LFN) + " characters";
            return false;
        }
        if (ff_name_trimmed_length(name.data(), name.size()) != name.size()) {
            *error = where + ": a FAT card drops a name's trailing dots and spaces";
            return false;
        }
        // The loop variable is unsigned so that bytes from 0x80 up compare as such; a plain char
        // may be negative.
        for (unsigned char c : name) {
            if (c >= 0x80) {
                *error = where + ": the name is not ASCII (the card's names are code page 850 bytes)";
                return false;
            }
            if (c == '\\' || !ff_name_byte_allowed(c)) {
                *error = where + ": a FAT card cannot hold a name with this character";
                return false;
            }
        }
        // emplace keeps the entry that is already there, so `other` is the earlier name. With
        // "README" and "readme", the first sorts ahead and is stored, and the second fails with
        // "README" in its message.
        const auto [other, fresh] = seen.emplace(storage_host_name_key(name.c_str()), name);
        if (!fresh) {
            *error =
                where + ": differs only in case from \"" + other->second + "\", which a FAT card cannot tell apart";
            return false;
        }
        // symlink_status does not follow links, so a link to a folder is refused below and cannot
        // lead the recursion out of the tree or round in a loop.
        const fs::file_status st = fs::symlink_status(child, ec);
        if (ec) {
            *error = where + ": " + ec.message();
            return false;
        }
        if (fs::is_directory(st)) {
            if (!check_tree(child, v, bytes, error)) return false;
        } else if (fs::is_regular_file(st)) {
            // The size is rounded up to whole clusters. With 8192-byte clusters, 1 byte counts as
            // 8192, 8193 bytes as 16384 and an empty file as nothing.
            const uintmax_t size = fs::file_size(child, ec);
            if (ec) {
                *error = where + ": " + ec.message();
                return false;
            }
            *bytes += (uint64_t(size) + v.cluster_bytes - 1) / v.cluster_bytes * v.cluster_bytes;
        } else {
            *error = where + (fs::is_symlink(st) ? ": a symbolic link" : ": neither a file nor a folder") +
                     ", which a FAT card cannot hold";
            return false;
        }
    }
    return true;
}

// The entries of a folder, as arguments.
std::vector<std::string> entries_of(const fs::path& dir) {
    // These are bare names, which only mean something to a program run with `dir` as its working
    // folder. Names that begin with a dot are included; "." and ".." are not.
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

bool sim_card_folder_check(const fs::path& folder, std::string* error) {
    std::error_code ec;
    for (const Volume& v : kVolumes) {
        const fs::path dir = folder / v.folder;
        const fs::file_status st = fs::symlink_status(dir, ec);
        // A missing volume folder is allowed. A dangling link still counts as existing here, since
        // the link itself is examined, and is refused by the next test.
        if (!fs::exists(st)) continue;
        if (!fs::is_directory(st)) {
            *error = dir.string() + ": the volume is not a folder (a symbolic link or a file)";
            return false;
        }
        uint64_t bytes = 0;
        if (!check_tree(dir, v, &bytes, error)) return false;
        // The file allocation tables and the root take some 1% of a volume.
        const uint64_t room = v.sectors * kSector / 100 * 99;
        // For a 256 MiB volume the limit is 268435456 / 100 * 99 = 265751046 bytes, which the
        // message shows as 253 MiB.
        if (bytes > room) {
            *error = dir.string() + ": more data (" + std::to_string(bytes >> 20) +
                     " MiB in whole clusters) than the card's /" + v.folder + " volume holds (" +
                     std::to_string(room >> 20) + " MiB)";
            return false;
        }
    }
    return true;
}

bool sim_card_folder_to_image(const fs::path& folder, const fs::path& image, std::string* error) {
    std::error_code ec;
    // Removing the old file first means that a link at this path is replaced, not written through.
    // A failed removal is left for open to report.
    fs::remove(image, ec);
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Growing the empty file leaves a hole that reads as zeros and takes hardly any disk space.
    if (fd < 0 || ftruncate(fd, off_t(kImageBytes)) != 0) {
        if (fd >= 0) close(fd);
        *error = image.string() + ": cannot make the card image";
        return false;
    }
    close(fd);
    std::string table = "label: dos\n";
    for (const Volume& v : kVolumes)
        table += "start=" + std::to_string(v.start) + ", size=" + std::to_string(v.sectors) + ", type=" + v.type + "\n";
    // The two --no options keep sfdisk from checking for use of the disk and from telling the
    // kernel about new partitions; the target is a plain file.
    Ran r = run({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image.string()}, "", table);
    if (r.status != 0) {
        *error = image.string() + ": sfdisk cannot write the partition table: " + said(r);
        return false;
    }
    for (const Volume& v : kVolumes) {
        const fs::path dir = folder / v.folder;
        // The partition stays in the table but gets no file system, which is what the mdir probe
        // on the way back detects.
        if (!fs::is_directory(dir)) continue;
        // The units differ: --offset counts sectors, while the last argument is the size in
        // 1024-byte blocks, 262144 for 256 MiB. Without that size the volume would not stop at its
        // partition's end.
        r = run({"mkfs.fat", "-F", v.fat, "-s", v.cluster, "-n", v.label, "--offset", std::to_string(v.start),
            image.string(), std::to_string(v.sectors * kSector / 1024)});
        if (r.status != 0) {
            *error = image.string() + ": mkfs.fat cannot make the /" + std::string(v.folder) + " volume: " + said(r);
            return false;
        }
        std::vector<std::string> args = {"mcopy", "-Q", "-s", "-m", "-i", volume_of(image, v)};
        const std::vector<std::string> names = entries_of(dir);
        // An empty folder still gets its formatted volume, but mcopy without a source would fail.
        if (names.empty()) continue;
        args.insert(args.end(), names.begin(), names.end());
        args.push_back("::");
        r = run(args, dir.string());
        if (r.status != 0) {
            *error = dir.string() + ": mcopy cannot copy the folder onto the card image: " + said(r);
            return false;
        }
    }
    return true;
}

bool sim_card_folder_from_image(const fs::path& image, const fs::path& folder, std::string* error) {
    std::error_code ec;
    // `fresh` and `old` are siblings of `dir`, so the swap is done by renames and not by copying.
    struct Staged {
        fs::path dir, fresh, old;
    };
    std::vector<Staged> staged;
    auto drop_staged = [&] {
        for (const Staged& s : staged) fs::remove_all(s.fresh, ec);
    };
    for (const Volume& v : kVolumes) {
        const fs::path dir = folder / v.folder;
        const Ran probed = run({"mdir", "-a", "-i", volume_of(image, v), "::/"});
        if (probed.status != 0) {
            // No file system: the volume was not there, or the device left
            // none (then there is nothing to bring back, as on a host card).
            if (!fs::exists(dir)) continue;
            drop_staged();
            *error = image.string() + ": the /" + std::string(v.folder) + " volume cannot be read: " + said(probed) +
                     "; " + folder.string() + " is as it was before the run";
            return false;
        }
        const std::string hidden = std::string(".") + v.folder;
        const Staged s{dir, folder / (hidden + ".from-card"), folder / (hidden + ".before-run")};
        // Leftovers of an earlier failed run would otherwise mix with the files read now.
        fs::remove_all(s.fresh, ec);
        fs::create_directories(s.fresh, ec);
        // Listed before the copy starts, so that drop_staged also removes a half-filled folder.
        staged.push_back(s);
        // The root as a whole: a name of the volume given as a source would be
        // a pattern to mtools ("a[1]" matches "a1").
        const Ran copied =
            run({"mcopy", "-Q", "-s", "-m", "-n", "-i", volume_of(image, v), "::/", s.fresh.string() + "/"});
        if (ec || copied.status != 0) {
            drop_staged();
            *error = image.string() + ": mcopy cannot read the /" + std::string(v.folder) +
                     " volume back: " + (ec ? ec.message() : said(copied)) + "; " + folder.string() +
                     " is as it was before the run";
            return false;
        }
    }
    // Both volumes are read: swap them in.
    for (size_t i = 0; i < staged.size(); i++) {
        const Staged& s = staged[i];
        fs::remove_all(s.old, ec);
        // A failed removal of leftovers must not stop the swap by itself. The error also has to be
        // clear when there is no folder to set aside, because the second rename only runs without
        // one.
        ec.clear();
        if (fs::exists(s.dir)) fs::rename(s.dir, s.old, ec);
        if (!ec) fs::rename(s.fresh, s.dir, ec);
        if (ec) {
            *error =
                s.dir.string() + ": cannot put the card's volume in place (" + ec.message() + "): " +
                (i == 0 ? std::string("nothing is swapped yet") : staged[0].dir.string() + " is the card's already") +
                "; the card's is in " + s.fresh.string() + ", the earlier one in " + s.old.string();
            // Nothing is cleaned up here: the staged and the set-aside folders may hold the only
            // copies, and the message names both.
            return false;
        }
    }
    // The earlier folders are deleted only after every swap has succeeded.
    for (const Staged& s : staged) fs::remove_all(s.old, ec);
    return true;
}
