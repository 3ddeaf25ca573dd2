// The emulated Cortex-M33: loading an image (and refusing bad ones), and a
// small hand-written program that exercises exception entry and return
// (basic and FP frames, the process stack), SysTick, WFI, a bus fault on
// an address nothing answers and the system reset.
#include <elf.h>
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/core/sim_cpu.h"
#include "sim/device/sim_device.h"
#include "sim/m33/sim_m33_core.h"
#include "sim/m33/sim_m33_image.h"
#include "tests/pack/tool_test_support.h"

namespace {

// A one-segment ELF file as a linker would write it for the chip.
struct ElfLayout {
    std::vector<uint8_t> load; // the segment's file bytes
    uint32_t paddr = kSimM33SramBase;
    uint32_t memsz = 0; // 0: the file bytes' size
    uint16_t machine = EM_ARM;
    uint8_t elf_class = ELFCLASS32;
    // Function symbols (name, address) in a symbol table; none: no table.
    std::vector<std::pair<std::string, uint32_t>> functions;
};

std::vector<uint8_t> make_elf(const ElfLayout& layout) {
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = layout.elf_class;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = layout.machine;
    eh.e_version = EV_CURRENT;
    eh.e_entry = layout.paddr + 4;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = 1;
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = sizeof eh + sizeof ph;
    ph.p_vaddr = layout.paddr;
    ph.p_paddr = layout.paddr;
    ph.p_filesz = uint32_t(layout.load.size());
    ph.p_memsz = layout.memsz ? layout.memsz : uint32_t(layout.load.size());
    ph.p_flags = PF_R | PF_X;
    std::vector<uint8_t> file(sizeof eh + sizeof ph);
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + sizeof eh, &ph, sizeof ph);
    file.insert(file.end(), layout.load.begin(), layout.load.end());
    if (layout.functions.empty()) return file;
    // A symbol table and its names, then the section headers: none, the
    // table, the names.
    std::string names(1, '\0');
    std::vector<Elf32_Sym> symbols(1);
    for (const auto& [name, address] : layout.functions) {
        Elf32_Sym sym{};
        sym.st_name = uint32_t(names.size());
        sym.st_value = address;
        sym.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
        sym.st_shndx = SHN_ABS;
        symbols.push_back(sym);
        names += name + '\0';
    }
    Elf32_Shdr sections[3]{};
    sections[1].sh_type = SHT_SYMTAB;
    sections[1].sh_offset = uint32_t(file.size());
    sections[1].sh_size = uint32_t(symbols.size() * sizeof(Elf32_Sym));
    sections[1].sh_link = 2;
    sections[1].sh_entsize = sizeof(Elf32_Sym);
    const auto* sym_bytes = reinterpret_cast<const uint8_t*>(symbols.data());
    file.insert(file.end(), sym_bytes, sym_bytes + sections[1].sh_size);
    sections[2].sh_type = SHT_STRTAB;
    sections[2].sh_offset = uint32_t(file.size());
    sections[2].sh_size = uint32_t(names.size());
    file.insert(file.end(), names.begin(), names.end());
    Elf32_Ehdr with_sections;
    std::memcpy(&with_sections, file.data(), sizeof with_sections);
    with_sections.e_shoff = uint32_t(file.size());
    with_sections.e_shentsize = sizeof(Elf32_Shdr);
    with_sections.e_shnum = 3;
    std::memcpy(file.data(), &with_sections, sizeof with_sections);
    const auto* section_bytes = reinterpret_cast<const uint8_t*>(sections);
    file.insert(file.end(), section_bytes, section_bytes + sizeof sections);
    return file;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> list) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : list)
        for (int i = 0; i < 4; i++) bytes.push_back(uint8_t(w >> (8 * i)));
    return bytes;
}

TEST(M33Image, LoadsTheSegmentAndReadsTheVectorTable) {
    ElfLayout layout;
    layout.load = words({0x20270000u, 0x20000009u, 0x4770bf00u});
    layout.memsz = 0x100; // the rest is zero-initialised
    SimM33Image image;
    std::string error;
    ASSERT_TRUE(sim_m33_image_parse(make_elf(layout), &image, &error)) << error;
    EXPECT_EQ(image.initial_sp, 0x20270000u);
    EXPECT_EQ(image.reset_handler, 0x20000009u);
    EXPECT_EQ(image.image_end, 0x20000100u);
    EXPECT_EQ(image.sram[8], 0x00);
    EXPECT_EQ(image.sram[9], 0xbf);
}

TEST(M33Image, RefusesWhatTheBootStageCouldNotLoad) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* reason;
    };
    auto elf = [](auto change) {
        ElfLayout layout;
        layout.load = words({0x20270000u, 0x20000009u});
        change(layout);
        return make_elf(layout);
    };
    const Case cases[] = {
        {"text", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}, "not an ELF file"},
        {"empty", {}, "not an ELF file"},
        {"x86-64", elf([](ElfLayout& s) { s.machine = EM_X86_64; }), "another architecture"},
        {"64-bit", elf([](ElfLayout& s) { s.elf_class = ELFCLASS64; }), "another architecture"},
        {"past SRAM", elf([](ElfLayout& s) { s.memsz = kSimM33SramEnd - kSimM33SramBase + 4; }), "does not fit SRAM"},
        {"below SRAM", elf([](ElfLayout& s) { s.paddr = 0x08000000u; }), "does not fit SRAM"},
        {"null reset", elf([](ElfLayout& s) {
             s.load = words({0x20270000u, 0});
         }),
            "null reset handler"},
        {"ARM state reset", elf([](ElfLayout& s) {
             s.load = words({0x20270000u, 0x20000008u});
         }),
            "not Thumb"},
    };
    for (const Case& c : cases) {
        SimM33Image image;
        std::string error;
        EXPECT_FALSE(sim_m33_image_parse(c.file, &image, &error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
    }
}

// bramble-sim refuses such an image with exit status 2 and one line,
// before anything runs.
TEST(M33Image, TheSimulatorRefusesABadImageInOneLine) {
    const auto dir = tool_test_dir("m33");
    ElfLayout layout;
    layout.load = words({0x20270000u, 0});
    std::vector<uint8_t> bad = make_elf(layout);
    tool_test_write(dir / "null.elf", std::string(bad.begin(), bad.end()));
    tool_test_write(dir / "text.elf", "not an image\n");
    for (const char* name : {"null.elf", "text.elf", "missing.elf"}) {
        const ToolTestRun run = tool_test_run(tool_test_program("bramble-sim") + " --core cortex-m33 --elf " +
                                              (dir / name).string() + " --out " + (dir / "out").string() + " 2>&1");
        EXPECT_EQ(run.status, 2) << name << ": " << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << name << ": " << run.out;
        EXPECT_NE(run.out.find(name), std::string::npos) << run.out;
        EXPECT_FALSE(std::filesystem::exists(dir / "out" / "result.json")) << name;
    }
}

// The program (assembled once from the listing below; its literal pool
// follows the code):
//   vectors: sp 0x20001000, reset, ..., BusFault, ..., SVC, ..., SysTick
//   reset:   SHCSR = BUSFAULTENA; VTOR = 0x20000000; SysTick's priority
//            byte (SHPR3, a byte store) = 0xF0, below the bus fault's
//            PSP = 0x20000C00; CONTROL = SPSEL; r0..r3 = 0x11, 0x22, 0x33, 0x44
//            s0 = r1 (the FPU in use: an extended frame); svc #0
//            store r0..r3, CONTROL, s0 at 0x20000810.. (0x2000083C for s0)
//            SysTick LOAD = 15999, CTRL = enable | interrupt | core clock
//   loop:    wfi; b loop
//   systick: count at 0x20000800; at 5, store to 0x60000000 (nothing there)
//   svc:     PSP, IPSR, lr to 0x20000804, 0x20000808, 0x2000080C;
//            clobber r0..r3 and s0 (the frame must bring them back); bx lr
//   busfault: BFAR, CFSR to 0x20000824, 0x20000828; AIRCR = SYSRESETREQ
const uint32_t kProgram[] = {
    0x20001000,
    0x20000041,
    0x200000dd,
    0x200000dd,
    0x200000dd,
    0x200000c9,
    0x200000dd,
    0x00000000,
    0x00000000,
    0x00000000,
    0x00000000,
    0x200000a9,
    0x200000dd,
    0x00000000,
    0x200000dd,
    0x20000095,
    0xf44f4827,
    0x60013100,
    0xf04f4826,
    0x60015100,
    0x21f04825,
    0x48257001,
    0x8809f380,
    0xf3802002,
    0xf3bf8814,
    0x20118f6f,
    0x22332122,
    0xee002344,
    0xdf001a10,
    0xc40f4c1e,
    0x8514f3ef,
    0xee106025,
    0x61e55a10,
    0xf643481b,
    0x6041617f,
    0x60012107,
    0xe7fdbf30,
    0x68014818,
    0x60013101,
    0xd1022905,
    0x40c0f04f,
    0x47706001,
    0x8009f3ef,
    0x60084913,
    0x8205f3ef,
    0xf8c1604a,
    0x2099e008,
    0x0a10ee00,
    0x22002100,
    0x47702300,
    0x6801480d,
    0x60114a0d,
    0x6801480d,
    0x480d6051,
    0x6001490d,
    0x0000e7fe,
    0xe000ed24,
    0xe000ed08,
    0xe000ed23,
    0x20000c00,
    0x20000810,
    0xe000e010,
    0x20000800,
    0x20000804,
    0xe000ed38,
    0x20000824,
    0xe000ed28,
    0xe000ed0c,
    0x05fa0004,
};

SimM33Image g_image;
void run_program() { sim_m33_run(g_image); }

TEST(M33Core, ExceptionsFramesTicksAndABusFault) {
    std::vector<uint8_t> code(
        reinterpret_cast<const uint8_t*>(kProgram), reinterpret_cast<const uint8_t*>(kProgram) + sizeof kProgram);
    ElfLayout layout;
    layout.load = code;
    layout.memsz = 0x1000;
    std::string error;
    ASSERT_TRUE(sim_m33_image_parse(make_elf(layout), &g_image, &error)) << error;
    SimDeviceOptions options;
    options.entry = run_program;
    options.time_limit_ns = 1000000000ull;
    const SimDeviceResult result = sim_device_run(options);
    const uint64_t hz = sim_core_cm33_core_clock_hz(); // the clock controller's reset clock, unchanged
    EXPECT_EQ(result.outcome, SimOutcomeReset) << result.message;
    // SVC from thread mode on the process stack with the FPU in use: an
    // extended frame (26 words) below PSP, EXC_RETURN "thread, PSP, FP".
    EXPECT_EQ(sim_m33_read32(0x20000804), 0x20000C00u - 26 * 4);
    EXPECT_EQ(sim_m33_read32(0x20000808), 11u);
    EXPECT_EQ(sim_m33_read32(0x2000080C), 0xFFFFFFEDu);
    // The return brought back r0..r3 and s0 and the process stack.
    EXPECT_EQ(sim_m33_read32(0x20000810), 0x11u);
    EXPECT_EQ(sim_m33_read32(0x20000814), 0x22u);
    EXPECT_EQ(sim_m33_read32(0x20000818), 0x33u);
    EXPECT_EQ(sim_m33_read32(0x2000081C), 0x44u);
    EXPECT_EQ(sim_m33_read32(0x20000820) & 2u, 2u);
    EXPECT_EQ(sim_m33_read32(0x2000083C), 0x22u);
    // Five ticks, each LOAD + 1 core cycles, then the fault report.
    EXPECT_EQ(sim_m33_read32(0x20000800), 5u);
    EXPECT_EQ(sim_m33_read32(0x20000824), 0x60000000u);
    EXPECT_EQ(sim_m33_read32(0x20000828) & 0x8200u, 0x8200u); // PRECISERR, BFARVALID
    const uint64_t ticks_ns = 5 * 16000 * 1000000000ull / hz;
    EXPECT_GE(result.end_ns, ticks_ns);
    // The set-up before the first tick and the handlers after the fifth
    // are some 60 instructions, one cycle each.
    EXPECT_LT(result.end_ns, ticks_ns + 100 * 1000000000ull / hz);
}

// A processor fault ends a bramble-sim run "crashed", with the fault
// status registers and the faulting address in result.json and in the
// message, even when the image's handler only spins (as a default handler
// does). The program (assembled once from the listing below):
//   vectors: sp 0x20001000, reset, every other vector to spin
//   reset:   SHCSR = config; if kind == 0: load from 0x60000000 (nothing
//            there) at 0x20000050; else: udf #0 at 0x20000054
//   spin:    b spin
// clang-format off
const uint32_t kFaultProgram[] = {
    0x20001000, 0x20000041, 0x20000059, 0x20000059, 0x20000059, 0x20000059, 0x20000059, 0x20000059,
    0x20000059, 0x20000059, 0x20000059, 0x20000059, 0x20000059, 0x20000059, 0x20000059, 0x20000059,
    0x49064808, 0x4a066001, 0xd1032a00, 0x40c0f04f, 0xe7fe6801, 0xe7fede00, 0xbf00e7fe,
    0x00000000, // config: the SHCSR value
    0x00000000, // kind: 0 a load from nowhere, 1 an undefined instruction
    0xe000ed24,
};
// clang-format on
constexpr size_t kFaultConfigWord = 23, kFaultKindWord = 24;

std::string json_text(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

TEST(M33Core, AProcessorFaultEndsTheRunCrashedWithItsStatusRegisters) {
    if (!tool_test_has_card_tools()) GTEST_SKIP() << "the card image tools are not installed";
    const auto dir = tool_test_dir("m33");
    const ToolTestRun card = tool_test_make_card_image(dir / "card.img");
    ASSERT_EQ(card.status, 0) << card.out;
    struct Case {
        const char* name;
        uint32_t shcsr, kind;
        const char* exception;
        const char* cfsr;
        const char* hfsr;
        const char* bfar;
        const char* address;
        const char* stacked_pc; // null: not checked (a bus fault's is its block's start)
    };
    const Case cases[] = {
        // A bus fault with BusFault disabled escalates to HardFault.
        {"hard", 0, 0, "HardFault", "0x00008200", "0x40000000", "0x60000000", "0x60000000", nullptr},
        {"bus", 1u << 17, 0, "BusFault", "0x00008200", "0x00000000", "0x60000000", "0x60000000", nullptr},
        {"usage", 1u << 18, 1, "UsageFault", "0x00010000", "0x00000000", "0x00000000", "0x20000054", "0x20000054"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> program(std::begin(kFaultProgram), std::end(kFaultProgram));
        program[kFaultConfigWord] = c.shcsr;
        program[kFaultKindWord] = c.kind;
        ElfLayout layout;
        layout.load.assign(reinterpret_cast<const uint8_t*>(program.data()),
            reinterpret_cast<const uint8_t*>(program.data() + program.size()));
        layout.memsz = 0x1000;
        const std::vector<uint8_t> elf = make_elf(layout);
        const auto path = dir / (std::string(c.name) + ".elf");
        tool_test_write(path, std::string(elf.begin(), elf.end()));
        const auto out = dir / c.name;
        const ToolTestRun run = tool_test_run(
            tool_test_program("bramble-sim") + " --quiet --time-limit 30 --core cortex-m33 --elf " + path.string() +
            " --card " + (dir / "card.img").string() + " --out " + out.string() + " 2>&1");
        EXPECT_EQ(run.status, 3) << run.out;
        cJSON* result = cJSON_Parse(tool_test_read_text(out / "result.json").c_str());
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(json_text(result, "outcome"), "crashed");
        const cJSON* fault = cJSON_GetObjectItemCaseSensitive(result, "fault");
        EXPECT_EQ(json_text(fault, "exception"), c.exception);
        EXPECT_EQ(json_text(fault, "cfsr"), c.cfsr);
        EXPECT_EQ(json_text(fault, "hfsr"), c.hfsr);
        EXPECT_EQ(json_text(fault, "bfar"), c.bfar);
        EXPECT_EQ(json_text(fault, "address"), c.address);
        if (c.stacked_pc) {
            EXPECT_EQ(json_text(fault, "stacked_pc"), c.stacked_pc);
        }
        const std::string message = json_text(result, "message");
        EXPECT_NE(message.find(c.exception), std::string::npos) << message;
        EXPECT_NE(message.find(std::string("CFSR ") + c.cfsr), std::string::npos) << message;
        EXPECT_NE(message.find(c.address), std::string::npos) << message;
        // A spinning handler is given a second, not the whole time limit.
        const cJSON* ms = cJSON_GetObjectItemCaseSensitive(result, "virtual_ms");
        EXPECT_TRUE(cJSON_IsNumber(ms) && ms->valuedouble < 2000) << run.out;
        cJSON_Delete(result);
    }
}

// A fault handler that ends in the crash report: the run ends where the
// report halts (a breakpoint on the image's opal_crash_platform_halt), with
// the report's message and the fault's registers after it. The program:
//   vectors: sp 0x20001000, reset, every other vector to report
//   reset:   SHCSR = BUSFAULTENA; load from 0x60000000 (nothing there)
//   report:  r2 = "BusFault"; b halt
//   halt:    b halt (the symbol opal_crash_platform_halt)
// clang-format off
const uint32_t kCrashReportProgram[] = {
    0x20001000, 0x20000041, 0x20000051, 0x20000051, 0x20000051, 0x20000051, 0x20000051, 0x20000051,
    0x20000051, 0x20000051, 0x20000051, 0x20000051, 0x20000051, 0x20000051, 0x20000051, 0x20000051,
    0xf44f4808, 0x60013100, 0x40c0f04f, 0xe7fe6801, 0xe7ff4a05, 0xbf00e7fe, 0x46737542, 0x746c7561,
    0xbf000000, 0xe000ed24, 0x20000058,
};
// clang-format on

TEST(M33Core, AFaultHandlerThatReachesTheCrashReportEndsTheRunThere) {
    if (!tool_test_has_card_tools()) GTEST_SKIP() << "the card image tools are not installed";
    const auto dir = tool_test_dir("m33");
    const ToolTestRun card = tool_test_make_card_image(dir / "card.img");
    ASSERT_EQ(card.status, 0) << card.out;
    ElfLayout layout;
    layout.load.assign(reinterpret_cast<const uint8_t*>(kCrashReportProgram),
        reinterpret_cast<const uint8_t*>(kCrashReportProgram) + sizeof kCrashReportProgram);
    layout.memsz = 0x1000;
    layout.functions = {{"opal_crash_platform_halt", 0x20000055u}};
    const std::vector<uint8_t> elf = make_elf(layout);
    SimM33Image image;
    std::string error;
    ASSERT_TRUE(sim_m33_image_parse(elf, &image, &error)) << error;
    EXPECT_EQ(image.crash_halt, 0x20000055u);
    tool_test_write(dir / "report.elf", std::string(elf.begin(), elf.end()));
    const ToolTestRun run =
        tool_test_run(tool_test_program("bramble-sim") + " --quiet --time-limit 30 --core cortex-m33 --elf " +
                      (dir / "report.elf").string() + " --card " + (dir / "card.img").string() + " --out " +
                      (dir / "out").string() + " 2>&1");
    EXPECT_EQ(run.status, 3) << run.out;
    cJSON* result = cJSON_Parse(tool_test_read_text(dir / "out/result.json").c_str());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(json_text(result, "outcome"), "crashed");
    // The stacked pc is the start of the emulator's block (not checked).
    const std::string report =
        "BusFault (BusFault: CFSR 0x00008200 HFSR 0x00000000 BFAR 0x60000000, fault address 0x60000000, stacked pc ";
    EXPECT_EQ(json_text(result, "message").substr(0, report.size()), report);
    // At once, not after a second of a spinning handler.
    const cJSON* ms = cJSON_GetObjectItemCaseSensitive(result, "virtual_ms");
    EXPECT_TRUE(cJSON_IsNumber(ms) && ms->valuedouble < 100) << run.out;
    cJSON_Delete(result);
}

// The linked image reaches the card only through the SD card model: without
// --card the blank card folder in the output goes onto an image and comes
// back, with what was written into it before boot (the displays' settings).
TEST(M33Image, ABlankCardFolderGoesOntoAnImageAndComesBack) {
    if (!tool_test_has_card_tools()) GTEST_SKIP() << "the card image tools are not installed";
    const auto dir = tool_test_dir("m33");
    ElfLayout layout;
    layout.load = words({0x20270000u, 0x20000009u, 0xe7fee7feu});
    std::vector<uint8_t> elf = make_elf(layout);
    tool_test_write(dir / "loop.elf", std::string(elf.begin(), elf.end()));
    const ToolTestRun run = tool_test_run(tool_test_program("bramble-sim") +
                                          " --quiet --time-limit 1 --brightness 40 --core cortex-m33 "
                                          "--elf " +
                                          (dir / "loop.elf").string() + " --out " + (dir / "out").string() + " 2>&1");
    EXPECT_NE(run.status, 2) << run.out;
    cJSON* result = cJSON_Parse(tool_test_read_text(dir / "out/result.json").c_str());
    ASSERT_NE(result, nullptr) << run.out;
    EXPECT_EQ(json_text(result, "outcome"), "timeout");
    cJSON_Delete(result);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out/card/bkp"));
    EXPECT_NE(
        tool_test_read_text(dir / "out/card/ext/apps_data/back_display/config.json").find("40"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "out/card-folder.img"));
}

} // namespace
