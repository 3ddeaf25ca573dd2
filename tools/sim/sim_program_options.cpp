// bramble-sim's options: parsing and the checks of every input before the
// device boots, so that a bad input never becomes a half-done run.
#include "sim_program_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/models/mcu/sim_identity.h"

namespace fs = std::filesystem;

namespace {

// Behaviours the models offer on the command line; the first is the default.
// A model that is not part of the virtual device yet offers only its default.
struct Behaviour {
    const char* name;
    const char* meaning; // one line of the help
};

// A row feeds both the help text and the parser, so a new behaviour needs no other change here.
// `names` must not be empty, as the help takes its first entry for the default. The parser never
// assigns that default: the field's initial value in SimProgramOptions has to match it.
struct BehaviourOption {
    const char* option;
    const char* value; // the value's name in the help
    const char* what;
    std::string SimProgramOptions::*field;
    std::vector<Behaviour> names;
};

const BehaviourOption kBehaviours[] = {
    {"--siwx917", "B", "SiWx917 behaviour", &SimProgramOptions::siwx917,
        {
            {"normal", "answers as the chip's ROM bootloader does"},
            {"silent", "never says anything"},
            {"install-failure", "every install ends with \"Upgradation Failed\""},
            {"nak", "NAKs a Kermit packet"},
            {"wrong-sequence", "acknowledges a Kermit packet with the next sequence number"},
            {"short-send-init", "answers the Send-Init with 9 parameter bytes"},
            {"small-max-packet", "announces a maximum packet length of 20 (long packets 200)"},
            {"no-lock", "never answers at the raised baud rate"},
            {"garbage", "diagnostic noise before every prompt"},
            {"slow-install", "the install takes much longer than usual"},
            {"split-prompts", "prompts come in pieces of 3 bytes, 3 ms apart"},
        }},
    {"--usb-source", "P", "USB-C source", &SimProgramOptions::usb_source,
        {
            {"none", "nothing on the USB-C port"},
            {"5v", "a 5 V source"},
            {"9v-pps", "fixed 9 V and a PPS range"},
        }},
    {"--battery", "S", "battery scenario", &SimProgramOptions::battery,
        {
            {"normal", "a battery that charges"},
            {"none", "no battery"},
            {"full", "a full battery"},
            {"charger-silent", "the charger stops answering"},
        }},
};

// The flash size when the flash-size register reads 0 or 0xFFFF.
constexpr uint32_t kDefaultFlashKb = 4096;

// Base 0 lets strtoll take prefixes: "0x10" is 16 and "010" is 8. `min` and `max` are both allowed
// values, and `out` is written only on success, so a caller's preset value survives a refusal.
bool parse_number(const char* text, long long min, long long max, long long* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // error would make a good number fail.
    errno = 0;
    const long long v = strtoll(text, &end, 0);
    // The test of `end` refuses text after the number, such as "12x", which strtoll alone would
    // read as 12.
    if (*end != '\0' || errno != 0 || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Runs once, after the last argument, because the checks depend on each other while options may
// come in any order: the flash file's size is judged by the identity, which may be named later on
// the command line. An empty path means that the option was not given. The first problem found
// ends the checks.
bool check_inputs(const SimProgramOptions& o, std::string* error) {
    // The kind of file at the path decides between image and folder. Opening an image for both
    // reading and writing neither creates nor truncates it, so the test leaves its contents alone.
    if (!o.card_dir.empty() && fs::is_regular_file(o.card_dir)) {
        // A disk image: the card model reads and writes it in place.
        if (!std::fstream(o.card_dir, std::ios::in | std::ios::out | std::ios::binary)) {
            *error = o.card_dir + ": card image cannot be read and written";
            return false;
        }
    } else if (!o.card_dir.empty()) {
        if (!fs::is_directory(o.card_dir)) {
            *error = o.card_dir + ": no such card folder or image";
            return false;
        }
        // Either volume may be missing. These calls follow links, so a link to a folder passes
        // here, although sim_card_folder_check refuses it.
        for (const char* volume : {"bkp", "ext"}) {
            const fs::path p = fs::path(o.card_dir) / volume;
            if (fs::exists(p) && !fs::is_directory(p)) {
                *error = p.string() + ": a volume must be a folder";
                return false;
            }
        }
    }
    // A negative target means that none was chosen, and target 0 then stands in. The identity is
    // kept for the flash size needed further down.
    SimIdentity identity = sim_identity_default(o.hw_target >= 0 ? o.hw_target : 0);
    if (!o.identity_path.empty()) {
        // Starts again from a blank identity, so that nothing of the default one remains in what
        // the file does not set.
        identity = SimIdentity{};
        std::string reason;
        if (!sim_identity_load(o.identity_path, &identity, &reason)) {
            *error = o.identity_path + ": " + reason;
            return false;
        }
    }
    // An existing path must be a regular file that opens for reading. For a new one the parent
    // folder must exist, since the file is created later. Making the path absolute matters for a
    // bare name like "backup.bin", whose parent path would otherwise be empty and never count as a
    // folder.
    if (!o.backup_path.empty() &&
        (fs::exists(o.backup_path) ? !fs::is_regular_file(o.backup_path) || !std::ifstream(o.backup_path)
                                   : !fs::is_directory(fs::absolute(o.backup_path).parent_path()))) {
        *error = o.backup_path + ": backup domain file cannot be read or created";
        return false;
    }
    if (!o.siwx917_state.empty()) {
        std::error_code ec;
        // Unlike the other checks, this one changes the disk: the folder is created along with its
        // missing parents. The error code is not examined because the next test settles it,
        // whether the folder is new, was there before or is blocked by a file of that name.
        fs::create_directories(o.siwx917_state, ec);
        if (!fs::is_directory(o.siwx917_state)) {
            *error = o.siwx917_state + ": SiWx917 state folder cannot be created";
            return false;
        }
    }
    if (!o.flash_path.empty()) {
        // The same rule as for the backup file: an existing image has to open for reading, and a
        // new one needs an existing parent folder.
        if (fs::exists(o.flash_path) ? !std::ifstream(o.flash_path, std::ios::binary)
                                     : !fs::is_directory(fs::absolute(o.flash_path).parent_path())) {
            *error = o.flash_path + ": flash image cannot be read or created";
            return false;
        }
        // An image of another size is some other file: the device would
        // resize it and lose what it held.
        const uint32_t kb =
            identity.flash_size_kb == 0 || identity.flash_size_kb == 0xFFFF ? kDefaultFlashKb : identity.flash_size_kb;
        // A missing file has no size to compare and is accepted. With a flash-size register of 0
        // the default of 4096 KiB applies, so an existing file must have exactly 4194304 bytes.
        // The factor is widened to 64 bits before the multiplication so that the product cannot
        // wrap.
        if (fs::exists(o.flash_path) && fs::file_size(o.flash_path) != uint64_t(kb) * 1024) {
            *error = o.flash_path + ": flash image of " + std::to_string(fs::file_size(o.flash_path)) +
                     " bytes, the device's flash holds " + std::to_string(uint64_t(kb) * 1024);
            return false;
        }
    }
    return true;
}

} // namespace

const char* sim_program_default_elf() { return BRAMBLE_DEVICE_ELF_DEFAULT; }

const char* sim_program_usage() {
    // The text is put together on the first call and kept in a static string, so the returned
    // pointer stays valid for later use and must not be freed.
    static const std::string usage = [] {
        std::string u =
            "usage: bramble-sim [--card DIR|IMAGE] [--out DIR] [--flash FILE] [--identity FILE]\n"
            "                   [--backup FILE] [--siwx917-state DIR] [--boot-mode N] [--debug] [--hw-target N]\n"
            "                   [--cut-at KIND:N|time:MICROSECONDS] [--count-cuts]\n"
            "                   [--card-read-error N] [--card-write-error N] [--card-removed-at US]\n"
            "                   [--flash-error program:N|erase:N] [--usart2-noise RATE[:SEED]] [--siwx917-reset-at N]\n"
            "                   [--siwx917 BEHAVIOUR] [--usb-source PROFILE] [--battery SCENARIO]\n"
            "                   [--siwx917-port pty|PATH] [--brightness N|auto] [--time-limit SECONDS] [--log-pty] "
            "[--quiet] [--no-report]\n"
            "                   [--core host|cortex-m33] [--elf FILE]\n"
            "Boots the updater image on the virtual device and runs it until the device resets, crashes,\n"
            "halts on the failure screen or the time limit passes.\n"
            "  --card DIR          SD card: one folder per volume (bkp/, ext/); default a blank card in OUT/card\n"
            "  --card IMAGE        SD card: a disk image (MBR, bkp and ext partitions), changed in place\n"
            "  --out DIR           results: log.txt, result.json, report.html, flash.bin, screens/\n"
            "                      (default out/sim)\n"
            "  --core cortex-m33   run the linked device image on an emulated Cortex-M33 (default host:\n"
            "                      the host-compiled image); it needs --card IMAGE\n"
            "  --elf FILE          the image --core cortex-m33 runs (default the one ./bramble device built)\n"
            "  --flash FILE        flash image, kept between runs (default erased, not kept)\n"
            "  --identity FILE     OTP blocks and unique id (default: the build's identity)\n"
            "  --backup FILE       backup domain (boot record, RTC), read at boot, written when the run ends\n"
            "                      (default blank, not kept)\n"
            "  --siwx917-state DIR the SiWx917's stored images, kept between runs (default none, not kept)\n"
            "  --cut-at KIND:N     power cut at the N-th event from boot: flash (page erase or program),\n"
            "                      card (a block or file change written), radio (Kermit packet to the SiWx917)\n"
            "  --cut-at time:US    power cut at a virtual time in microseconds\n"
            "  --count-cuts        count the cut points of each kind (result.json cut_points)\n"
            "  --card-read-error N   the N-th card block read (a file read on a card folder) fails\n"
            "  --card-write-error N  the N-th card block write (a file write on a card folder) fails\n"
            "  --card-removed-at US  the card leaves its slot at a virtual time in microseconds\n"
            "  --flash-error program:N|erase:N  the N-th page program or erase ends with its error flag\n"
            "  --usart2-noise RATE[:SEED]  each byte on the SiWx917's line is hit with probability RATE\n"
            "                      (half flip a bit, half are lost; the same seed, the same hits)\n"
            "  --siwx917-reset-at N  the SiWx917 resets at the N-th Kermit packet it receives\n"
            "  --boot-mode N       boot record's boot mode, 0 to 255: 0 normal, 1 update (default 0)\n"
            "  --debug             boot record's debug flag (log at Debug level)\n"
            "  --hw-target N       default identity's hardware target, 0 to 255 (default the build's)\n";
        for (const BehaviourOption& o : kBehaviours) {
            // snprintf cuts a row that does not fit, and the newline at its end would be lost with
            // it. A behaviour's name and meaning therefore have to stay well below 160 characters
            // together.
            char line[160];
            // The temporary string that joins option and value lives until the end of this
            // statement, so its c_str() is valid for the whole snprintf call.
            snprintf(line, sizeof line, "  %-19s %s (default %s):\n", (std::string(o.option) + " " + o.value).c_str(),
                o.what, o.names.front().name);
            u += line;
            for (const Behaviour& b : o.names) {
                snprintf(line, sizeof line, "      %-18s %s\n", b.name, b.meaning);
                u += line;
            }
        }
        u += "  --siwx917-port pty|PATH  the SiWx917's line (USART2) to a new pseudo-terminal or a serial\n"
             "                      device, paced in real time, in place of the chip's model\n";
        u += "  --brightness N|auto both displays' brightness setting on the card before boot: a percentage\n"
             "                      0 to 100, or auto (the light level decides) (default: as the card has it)\n"
             "  --time-limit S      virtual seconds before the run ends with outcome timeout, 1 to 86400\n"
             "                      (default 600)\n"
             "  --log-pty           log on a pseudo-terminal, run at real-time pace\n"
             "  --quiet             no progress bar\n"
             "  --no-report         no report.html in OUT\n"
             "  -h, --help          this help\n"
             "  --version           the build's version record\n"
             "exit status: 0 reset after a successful update, 1 update failed, 3 crashed,\n"
             "             4 time limit, 5 power cut, 6 power cycle (the charger's system reset),\n"
             "             7 dfu (the system bootloader entered), 128+SIGNAL interrupted (SIGINT, SIGTERM),\n"
             "             2 bad usage, unreadable input or unwritable results\n";
        return u;
    }();
    return usage.c_str();
}

// Walks the arguments once and writes into `o` as it goes. Fields of options not given keep the
// values they came with, a repeated option overwrites the earlier one, and after a failure `o` may
// be partly filled. Paths are only stored here; check_inputs looks at them at the end.
bool sim_program_options_parse(int argc, const char* const* argv, SimProgramOptions* o, std::string* error) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Only a look ahead: the next argument is not used up until need_value is called, so flags
        // without a value leave it for the next round.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long long number = 0;
        // Moves the loop past the value, so a branch must call it exactly once, and before it
        // reads `value`, which is null at the end of the line. `value` itself does not move with
        // the index.
        auto need_value = [&]() {
            if (value == nullptr) {
                *error = arg + " needs a value";
                return false;
            }
            i++;
            return true;
        };
        // Parsing goes on after --help and --version, so a bad option behind them is still an
        // error.
        if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--version") {
            o->version = true;
        } else if (arg == "--debug") {
            o->debug = true;
        } else if (arg == "--log-pty") {
            o->log_pty = true;
        } else if (arg == "--quiet") {
            o->quiet = true;
        } else if (arg == "--no-report") {
            o->report = false;
        } else if (arg == "--count-cuts") {
            o->count_cuts = true;
        } else if (arg == "--card-read-error" || arg == "--card-write-error" || arg == "--siwx917-reset-at" ||
                   arg == "--card-removed-at") {
            if (!need_value()) {
                return false;
            }
            // Events are counted from 1, while a time may be 0. The flag also picks the wording of
            // the error, whose pieces join to "not a number of microseconds" or "not an event
            // number from 1".
            const bool time = arg == "--card-removed-at";
            // The search for other characters is stricter than parse_number alone, which would
            // also take a sign, leading spaces or a hexadecimal number.
            if (!parse_number(value, time ? 0 : 1, INT64_MAX, &number) ||
                std::string(value).find_first_not_of("0123456789") != std::string::npos) {
                *error = arg + ": not a" + (time ? " number of microseconds: " : "n event number from 1: ") + value;
                return false;
            }
            (arg == "--card-read-error"       ? o->faults.card_read_error
                : arg == "--card-write-error" ? o->faults.card_write_error
                : arg == "--siwx917-reset-at" ? o->faults.siwx917_reset_at_packet
                                              : o->card_removed_at_us) = uint64_t(number);
        } else if (arg == "--flash-error") {
            if (!need_value()) {
                return false;
            }
            const std::string v = value;
            // "erase:3" splits into the kind "erase" and the number "3". Without a colon the whole
            // text becomes the kind and the number stays empty, which the test below refuses even
            // for a correct kind.
            const size_t colon = v.find(':');
            const std::string kind = v.substr(0, colon);
            const std::string n = colon == std::string::npos ? "" : v.substr(colon + 1);
            if ((kind != "program" && kind != "erase") || n.empty() ||
                n.find_first_not_of("0123456789") != std::string::npos ||
                !parse_number(n.c_str(), 1, INT64_MAX, &number)) {
                *error = arg + ": expected program:N or erase:N (N from 1), got \"" + v + "\"";
                return false;
            }
            (kind == "program" ? o->faults.flash_program_error : o->faults.flash_erase_error) = uint64_t(number);
        } else if (arg == "--usart2-noise") {
            if (!need_value()) {
                return false;
            }
            const std::string v = value;
            const size_t colon = v.find(':');
            char* end = nullptr;
            // "0.01:7" gives the rate 0.01 and the seed 7. Without a colon the whole text is the
            // rate and the seed stays 1, so runs with the same rate get the same seed.
            const std::string rate_text = v.substr(0, colon);
            errno = 0;
            const double rate = strtod(rate_text.c_str(), &end);
            long long seed = 1;
            // The range is tested as a negated "inside" because strtod accepts "nan": every
            // comparison with it is false, so "below 0 or above 1" would let it through. An empty
            // rate needs its own test, as strtod returns 0 for it and leaves `end` at the
            // terminator. A colon with nothing after it is refused by parse_number.
            if (rate_text.empty() || *end != '\0' || errno != 0 || !(rate >= 0 && rate <= 1) ||
                (colon != std::string::npos && !parse_number(v.c_str() + colon + 1, 0, INT64_MAX, &seed))) {
                *error = arg + ": expected RATE[:SEED], a probability from 0 to 1 and a number, got \"" + v + "\"";
                return false;
            }
            o->faults.usart2_error_rate = rate;
            o->faults.usart2_seed = uint64_t(seed);
        } else if (arg == "--cut-at") {
            if (!need_value()) {
                return false;
            }
            std::string why;
            if (!sim_cut_point_parse(value, &o->cut_point, &why)) {
                *error = arg + ": " + why;
                return false;
            }
            // Set only once the cut point has been parsed, so a true flag goes with a usable
            // `cut_point`.
            o->cut = true;
        } else if (arg == "--core") {
            if (!need_value()) return false;
            // The name is checked here because `core` is kept as plain text, with no later check
            // in check_inputs.
            if (std::string(value) != "host" && std::string(value) != "cortex-m33") {
                *error = "--core must be host or cortex-m33, not '" + std::string(value) + "'";
                return false;
            }
            o->core = value;
        } else if (arg == "--elf") {
            if (!need_value()) return false;
            o->elf_path = value;
        } else if (arg == "--card" || arg == "--out" || arg == "--flash" || arg == "--identity" || arg == "--backup" ||
                   arg == "--siwx917-state") {
            if (!need_value()) {
                return false;
            }
            // The reference picks the field that the one assignment below fills. The last arm has
            // no test of its own and stands for --siwx917-state, so an option added to the
            // condition above also needs an arm here, or its value would land in that field.
            std::string& field = arg == "--card"       ? o->card_dir
                                 : arg == "--out"      ? o->out_dir
                                 : arg == "--flash"    ? o->flash_path
                                 : arg == "--identity" ? o->identity_path
                                 : arg == "--backup"   ? o->backup_path
                                                       : o->siwx917_state;
            field = value;
        } else if (arg == "--boot-mode" || arg == "--hw-target") {
            if (!need_value()) {
                return false;
            }
            // The limits are those of one unsigned byte. Hexadecimal such as "0x1f" is accepted
            // here, as there is no digits-only test.
            if (!parse_number(value, 0, 255, &number)) {
                *error = arg + ": not a number from 0 to 255: " + value;
                return false;
            }
            (arg == "--boot-mode" ? o->boot_mode : o->hw_target) = int(number);
        } else if (arg == "--siwx917-port") {
            if (!need_value()) {
                return false;
            }
            o->siwx917_port = value;
        } else if (arg == "--brightness") {
            if (!need_value()) {
                return false;
            }
            // -1 is also what sim_display_settings_write takes for automatic. It cannot be
            // mistaken for a percentage, because the number parsed in the other branch starts at
            // 0; a typed "-1" is refused.
            if (strcmp(value, "auto") == 0) {
                o->brightness = -1;
            } else if (parse_number(value, 0, 100, &number)) {
                o->brightness = int(number);
            } else {
                *error = arg + ": not a percentage from 0 to 100 or auto: " + value;
                return false;
            }
        } else if (arg == "--time-limit") {
            if (!need_value()) {
                return false;
            }
            // The upper limit is one day, 24 * 3600 = 86400 seconds, and has to match the number
            // written out in the message and in the help.
            if (!parse_number(value, 1, 24 * 3600, &number)) {
                *error = arg + ": not a number of seconds from 1 to 86400: " + value;
                return false;
            }
            o->time_limit_s = uint64_t(number);
        } else {
            // Whatever the fixed options above did not match is looked up in the behaviour table,
            // so a row whose option has the name of a fixed one would never be reached.
            const BehaviourOption* behaviour = nullptr;
            for (const BehaviourOption& b : kBehaviours) {
                if (arg == b.option) {
                    behaviour = &b;
                }
            }
            // Tested before the value is asked for, so that a misspelt option at the end of the
            // line is called unknown and not said to lack a value.
            if (behaviour == nullptr) {
                *error = "unknown option " + arg;
                return false;
            }
            if (!need_value()) {
                return false;
            }
            bool known = false;
            std::string names;
            // The loop does not stop at a match because it also collects the names for the error
            // message, which lists the whole choice.
            for (const Behaviour& b : behaviour->names) {
                known = known || strcmp(b.name, value) == 0;
                names += std::string(names.empty() ? "" : ", ") + b.name;
            }
            if (!known) {
                *error = arg + ": unknown behaviour \"" + value + "\" (this virtual device offers: " + names + ")";
                return false;
            }
            // The table row holds a pointer to the member, so this single line fills the right
            // field for each behaviour option. The text stored is one of the row's names, compared
            // exactly and with case.
            o->*(behaviour->field) = value;
        }
    }
    // Help and version succeed without check_inputs, so they work even when a path on the same
    // command line is bad, and no state folder is created for them. In other cases the result and
    // the error text are those of the checks.
    return o->help || o->version || check_inputs(*o, error);
}
