// bramble-pack: makes, installs and checks update packages on the host.
//
//   bramble-pack create --out DIR --target N --name NAME [--firmware FILE@ADDR]...
//                       [--radio FILE] [--m4 FILE] [--resources DIR] [--stage FILE]
//                       [--timestamp SECONDS] [--compress gzip|heatshrink]
//   bramble-pack install --package DIR --card DIR|IMAGE [--only firmware,radio,m4,resources] [--force]
//   bramble-pack check [--target N] DIR
//
// Exit status: 0 done (check: no problems), 1 the device refuses the package
// (check, and install without --force), 2 bad usage or an input that cannot
// be read (one line naming it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pack_package.h"
#include "tool_version.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: bramble-pack create --out DIR --target N --name NAME [--firmware FILE@ADDR]...\n"
    "                           [--radio FILE] [--m4 FILE] [--resources DIR] [--stage FILE]\n"
    "                           [--timestamp SECONDS] [--compress gzip|heatshrink]\n"
    "       bramble-pack install --package DIR --card DIR|IMAGE [--only firmware,radio,m4,resources] [--force]\n"
    "       bramble-pack check [--target N] DIR\n";

constexpr const char* kHelp =
    "Makes, installs and checks update packages of the Bramble updater.\n"
    "  create        make a package folder (bramble-pack create --help)\n"
    "  install       put a package on a card folder (bramble-pack install --help)\n"
    "  check         validate a package as the device will (bramble-pack check --help)\n"
    "  -h, --help    this help\n"
    "  --version     the build's version record\n"
    "exit status: 0 done (check: no problems), 1 check found problems,\n"
    "             2 bad usage or an input that cannot be read\n";

constexpr const char* kCreateHelp =
    "usage: bramble-pack create --out DIR --target N --name NAME [options]\n"
    "Makes an update package: update.json, firmware.dfu, the SiWx917 images, the stage file and resources.tar.\n"
    "  --out DIR             the package folder to write (required)\n"
    "  --target N            hardware target the package is for, 0 to 255 (required)\n"
    "  --name NAME           the package's name in its manifest (required)\n"
    "  --firmware FILE@ADDR  MCU firmware image at a flash address on an 8 KB page (0x08000000 and up);\n"
    "                        repeat for more elements\n"
    "  --radio FILE          SiWx917 radio stack image (.rps)\n"
    "  --m4 FILE             SiWx917 firmware image (.rps)\n"
    "  --resources DIR       resource tree, packed as resources.tar with its Manifest\n"
    "  --stage FILE          updater stage file (the device refuses a package without one)\n"
    "  --timestamp SECONDS   the resource manifest's T line (default SOURCE_DATE_EPOCH, else now)\n"
    "  -h, --help            this help\n";

constexpr const char* kInstallHelp =
    "usage: bramble-pack install --package DIR --card DIR [--only LIST]\n"
    "Copies a package to CARD/ext/<package folder name>/ and writes the pointer and session files.\n"
    "  --package DIR   the package folder (made by create)\n"
    "  --card DIR      the card folder (one folder per volume: bkp/, ext/)\n"
    "  --only LIST     the components to install, comma separated: firmware, radio, m4, resources\n"
    "                  (default all)\n"
    "  -h, --help      this help\n";

constexpr const char* kCheckHelp =
    "usage: bramble-pack check [--target N] DIR\n"
    "Validates a package as the device will and prints every problem and warning; only reads.\n"
    "  DIR           the package folder, or its manifest\n"
    "  --target N    also check that the package is for hardware target N (0 to 255)\n"
    "  -h, --help    this help\n";

// A command's help is asked for anywhere among its arguments.
bool wants_help(int argc, char** argv) {
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

// Returns the exit status instead of leaving the program, so the message and the status stay
// together at the call. It serves mistakes in the command line itself; a failure over files goes
// through input_error, which keeps to one line and leaves the usage text out.
int usage_error(const std::string& message) {
    fprintf(stderr, "bramble-pack: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

int input_error(const std::string& message) {
    fprintf(stderr, "bramble-pack: %s\n", message.c_str());
    return kExitUsage;
}

// Accepts a string that is one number from 0 to 0xFFFFFFFF as a whole, and leaves *out untouched
// otherwise. Base 0 lets the prefix choose the notation: "0x08000000" is hexadecimal, "8192"
// decimal, and a leading zero means octal, so "010" gives 8.
bool parse_u32(const char* text, uint32_t* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    // The end pointer catches trailing text such as "12k", errno catches values beyond 64 bits,
    // and the comparison those beyond 32. The minus sign needs its own test because strtoull wraps
    // negative input: "-18446744073709551615" would come back as 1 with no error.
    if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFull || text[0] == '-') {
        return false;
    }
    *out = uint32_t(v);
    return true;
}

// Walks "--key value" pairs; `take` handles one and returns false on a bad
// one. Flags named in `flags` take no value and are set in `set_flags`.
template <typename Take>
bool parse_options(int argc, char** argv, int first, std::vector<std::string>* positional, std::string* error,
    Take take, const std::vector<std::string>& flags = {}, std::vector<std::string>* set_flags = nullptr) {
    for (int i = first; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            positional->push_back(arg);
            continue;
        }
        if (set_flags != nullptr && std::find(flags.begin(), flags.end(), arg) != flags.end()) {
            set_flags->push_back(arg);
            continue;
        }
        if (i + 1 >= argc) {
            *error = arg + " needs a value";
            return false;
        }
        if (!take(arg, argv[++i], error)) {
            if (error->empty()) {
                *error = "unknown option " + arg;
            }
            return false;
        }
    }
    return true;
}

int run_create(int argc, char** argv) {
    PackCreateOptions options;
    options.timestamp = uint64_t(time(nullptr));
    if (const char* epoch = getenv("SOURCE_DATE_EPOCH")) {
        options.timestamp = strtoull(epoch, nullptr, 10);
    }
    bool has_target = false;
    std::vector<std::string> positional;
    std::string error;
    const bool parsed = parse_options(
        argc, argv, 2, &positional, &error, [&](const std::string& key, const char* value, std::string* err) {
            uint32_t number = 0;
            if (key == "--out") {
                options.out_dir = value;
            } else if (key == "--target") {
                if (!parse_u32(value, &number) || number > 255) {
                    *err = std::string("--target: not a hardware target (0 to 255): ") + value;
                    return false;
                }
                options.target = number;
                has_target = true;
            } else if (key == "--name") {
                options.name = value;
            } else if (key == "--firmware") {
                const char* at = strrchr(value, '@');
                if (at == nullptr || !parse_u32(at + 1, &number)) {
                    *err = std::string("--firmware: expected FILE@ADDRESS: ") + value;
                    return false;
                }
                options.firmware.push_back({std::string(value, at), number});
            } else if (key == "--radio") {
                options.radio = value;
            } else if (key == "--m4") {
                options.m4 = value;
            } else if (key == "--resources") {
                options.resources = value;
            } else if (key == "--stage") {
                options.stage = value;
            } else if (key == "--compress") {
                const std::string form = value;
                if (form == "gzip") {
                    options.compress = PackCompress::Gzip;
                } else if (form == "heatshrink") {
                    options.compress = PackCompress::Heatshrink;
                } else {
                    *err = "--compress: gzip or heatshrink, not \"" + form + "\"";
                    return false;
                }
            } else if (key == "--timestamp") {
                if (!parse_u32(value, &number)) {
                    *err = std::string("--timestamp: not a number of seconds: ") + value;
                    return false;
                }
                options.timestamp = number;
            } else {
                return false;
            }
            return true;
        });
    if (!parsed) {
        return usage_error(error);
    }
    if (!positional.empty()) {
        return usage_error("unexpected argument " + positional[0]);
    }
    if (options.out_dir.empty() || !has_target || options.name.empty()) {
        return usage_error("create needs --out, --target and --name");
    }
    if (!pack_create(options, &error)) {
        return input_error(error);
    }
    if (options.stage.empty()) {
        fprintf(stderr, "bramble-pack: warning: no --stage: the device refuses a package without an updater stage\n");
    }
    printf("%s\n", options.out_dir.c_str());
    return kExitOk;
}

int run_install(int argc, char** argv) {
    std::string package;
    std::string card;
    PackComponents only;
    std::vector<std::string> positional;
    std::vector<std::string> flags;
    std::string error;
    const bool parsed = parse_options(
        argc, argv, 2, &positional, &error,
        [&](const std::string& key, const char* value, std::string* err) {
            if (key == "--package") {
                package = value;
            } else if (key == "--card") {
                card = value;
            } else if (key == "--only") {
                only = PackComponents{false, false, false, false};
                std::istringstream list(value);
                std::string item;
                while (std::getline(list, item, ',')) {
                    bool* component = item == "firmware"    ? &only.firmware
                                      : item == "radio"     ? &only.radio
                                      : item == "m4"        ? &only.m4
                                      : item == "resources" ? &only.resources
                                                            : nullptr;
                    if (component == nullptr) {
                        *err = "--only: unknown component \"" + item + "\" (firmware, radio, m4, resources)";
                        return false;
                    }
                    *component = true;
                }
            } else {
                return false;
            }
            return true;
        },
        {"--force"}, &flags);
    if (!parsed) {
        return usage_error(error);
    }
    if (!positional.empty()) {
        return usage_error("unexpected argument " + positional[0]);
    }
    if (package.empty() || card.empty()) {
        return usage_error("install needs --package and --card");
    }
    const bool force = !flags.empty();
    if (!std::filesystem::is_regular_file(std::filesystem::path(package) / "update.json")) {
        return input_error((std::filesystem::path(package) / "update.json").string() + ": no package manifest");
    }
    // The device's verdict first, with the components this install switches on.
    const PackReport report = pack_check(package, std::nullopt, only);
    for (const std::string& w : report.warnings) {
        fprintf(stderr, "bramble-pack: warning: %s\n", w.c_str());
    }
    for (const std::string& p : report.problems) {
        fprintf(stderr, "bramble-pack: %s: %s\n", force ? "warning" : "problem", p.c_str());
    }
    if (!report.ok() && !force) {
        fprintf(stderr, "bramble-pack: %s: the device refuses this package; not installed (--force installs it)\n",
            package.c_str());
        return kExitProblems;
    }
    if (!pack_install(package, card, only, &error)) {
        return input_error(error);
    }
    return kExitOk;
}

int run_check(int argc, char** argv) {
    std::optional<uint8_t> target;
    std::vector<std::string> positional;
    std::string error;
    const bool parsed = parse_options(
        argc, argv, 2, &positional, &error, [&](const std::string& key, const char* value, std::string* err) {
            uint32_t number = 0;
            if (key != "--target") {
                return false;
            }
            if (!parse_u32(value, &number) || number > 255) {
                *err = std::string("--target: not a hardware target (0 to 255): ") + value;
                return false;
            }
            target = uint8_t(number);
            return true;
        });
    if (!parsed) {
        return usage_error(error);
    }
    if (positional.size() != 1) {
        return usage_error("check needs one package folder");
    }
    if (!std::filesystem::exists(positional[0])) {
        return input_error(positional[0] + ": no such package folder or manifest");
    }
    const PackReport report = pack_check(positional[0], target);
    for (const std::string& w : report.warnings) {
        printf("warning: %s\n", w.c_str());
    }
    for (const std::string& p : report.problems) {
        printf("problem: %s\n", p.c_str());
    }
    printf("%s: %s\n", positional[0].c_str(),
        report.ok() ? "the device accepts this package" : "the device refuses this package");
    return report.ok() ? kExitOk : kExitProblems;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage_error("no command");
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        printf("%s%s", kUsage, kHelp);
        return kExitOk;
    }
    if (command == "--version") {
        printf("%s", tool_version_text("bramble-pack").c_str());
        return kExitOk;
    }
    struct Command {
        const char* name;
        int (*run)(int, char**);
        const char* help;
    };
    const Command commands[] = {
        {"create", run_create, kCreateHelp},
        {"install", run_install, kInstallHelp},
        {"check", run_check, kCheckHelp},
    };
    for (const Command& c : commands) {
        if (command != c.name) continue;
        if (wants_help(argc, argv)) {
            printf("%s", c.help);
            return kExitOk;
        }
        return c.run(argc, argv);
    }
    return usage_error("unknown command " + command);
}
