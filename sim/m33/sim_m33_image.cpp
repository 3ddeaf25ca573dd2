/*
 * Turns an ELF file into the flat SRAM contents and start-up values held by SimM33Image. Loading
 * from a path reads the whole file into memory and hands it to the parser, which checks the ELF
 * header, copies the loadable segments, looks up a few symbols and last reads the first two vector
 * table words out of the copied SRAM. Rejected input gives false with a reason in *error, whereas
 * absent symbols are no failure and leave their fields 0.
 */
#include "sim/m33/sim_m33_image.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// Copies the value out, so the offset needs no alignment. *out is untouched on failure.
template <typename T>
bool read_at(const std::vector<uint8_t>& file, uint64_t offset, T* out) {
    // The offset is compared first so that the subtraction cannot wrap. In a 100-byte file, a
    // 32-byte header at offset 70 fails because only 30 bytes remain.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

// A debugger's knowledge of the image, from its symbol table: where the
// crash report halts, where the update executor takes each progress report,
// the heap's figures.
struct WantedSymbol {
    const char* names[2]; // plain and mangled
    int type;             // STT_FUNC, STT_OBJECT or STT_NOTYPE (an absolute value)
    // Receives the symbol's raw st_value: an address for a function or variable, but the figure
    // itself for an absolute symbol such as __heap_size__.
    uint32_t SimM33Image::*field;
};
const WantedSymbol kWantedSymbols[] = {
    {{"opal_crash_platform_halt", "_Z24opal_crash_platform_haltPKjbPKc"}, STT_FUNC, &SimM33Image::crash_halt},
    {{"update_executor_task_on_progress", "_Z32update_executor_task_on_progressPKc23UpdateExecutorTaskStagehPv"},
        STT_FUNC, &SimM33Image::progress_report},
    {{"xFreeBytesRemaining", "_ZN12_GLOBAL__N_119xFreeBytesRemainingE"}, STT_OBJECT, &SimM33Image::heap_free},
    {{"xMinimumEverFreeBytesRemaining", "_ZN12_GLOBAL__N_130xMinimumEverFreeBytesRemainingE"}, STT_OBJECT,
        &SimM33Image::heap_min_free},
    {{"__heap_size__", "__heap_size__"}, STT_NOTYPE, &SimM33Image::heap_size},
};

void find_symbols(const std::vector<uint8_t>& file, const Elf32_Ehdr& eh, SimM33Image* image) {
    // Clears results from an earlier parse, since the returns below may leave before any symbol is
    // found.
    for (const WantedSymbol& w : kWantedSymbols) image->*w.field = 0;
    if (eh.e_shentsize != sizeof(Elf32_Shdr)) return;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf32_Shdr sh;
        if (!read_at(file, uint64_t(eh.e_shoff) + uint64_t(i) * sizeof sh, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf32_Shdr strtab;
        // sh_link of a symbol table is the section index of the string table holding its names.
        if (!read_at(file, uint64_t(eh.e_shoff) + uint64_t(sh.sh_link) * sizeof strtab, &strtab)) return;
        // Takes whole entries only: with 16-byte entries, a 40-byte table yields two and the last
        // 8 bytes are ignored.
        for (uint64_t off = sh.sh_offset; off + sizeof(Elf32_Sym) <= uint64_t(sh.sh_offset) + sh.sh_size;
             off += sizeof(Elf32_Sym)) {
            Elf32_Sym sym;
            if (!read_at(file, off, &sym)) return;
            uint64_t name = uint64_t(strtab.sh_offset) + sym.st_name;
            if (name >= file.size()) continue;
            const char* text = reinterpret_cast<const char*>(file.data() + name);
            size_t room = file.size() - name;
            for (const WantedSymbol& w : kWantedSymbols) {
                if (int(ELF32_ST_TYPE(sym.st_info)) != w.type) continue;
                for (const char* n : w.names)
                    if (strnlen(text, room) == std::strlen(n) && std::strcmp(text, n) == 0)
                        image->*w.field = sym.st_value;
            }
        }
    }
}

} // namespace

bool sim_m33_image_parse(const std::vector<uint8_t>& file, SimM33Image* image, std::string* error) {
    Elf32_Ehdr eh;
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        *error = "not an ELF file";
        return false;
    }
    if (file[EI_CLASS] != ELFCLASS32 || file[EI_DATA] != ELFDATA2LSB) {
        *error = "not a little-endian 32-bit ELF file (another architecture)";
        return false;
    }
    if (!read_at(file, 0, &eh)) {
        *error = "ELF header cut short";
        return false;
    }
    if (eh.e_machine != EM_ARM) {
        *error = "ELF file for another architecture (machine " + std::to_string(eh.e_machine) + ", not ARM)";
        return false;
    }
    if (eh.e_type != ET_EXEC) {
        *error = "ELF file is not an executable image";
        return false;
    }
    if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0) {
        *error = "ELF file has no program headers";
        return false;
    }
    // Zeroing everything up front supplies the zero-filled parts of segments and the gaps between
    // them. From here on a failed parse leaves *image partly overwritten.
    image->sram.assign(kSimM33SramEnd - kSimM33SramBase, 0);
    image->image_end = kSimM33SramBase;
    bool loaded = false;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        if (!read_at(file, uint64_t(eh.e_phoff) + uint64_t(i) * sizeof ph, &ph)) {
            *error = "ELF program header " + std::to_string(i) + " lies past the file's end";
            return false;
        }
        // An empty segment is passed over before its address is checked, and does not count as
        // loaded.
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        // Where the boot stage puts the bytes: the load address.
        uint64_t start = ph.p_paddr;
        // Summed in 64 bits: 0xfffffff0 plus 0x20 gives 0x100000010, which the range check
        // rejects, where a 32-bit sum would wrap to 0x10.
        uint64_t end = start + ph.p_memsz;
        // The range check below covers p_memsz, so this is what keeps the copy of p_filesz bytes
        // within SRAM too.
        if (ph.p_filesz > ph.p_memsz) {
            *error = "ELF segment " + std::to_string(i) + " holds more file bytes than memory bytes";
            return false;
        }
        if (start < kSimM33SramBase || end > kSimM33SramEnd) {
            *error = "image does not fit SRAM: segment " + std::to_string(i) + " at " + hex(uint32_t(start)) + " to " +
                     hex(uint32_t(end)) + " leaves 0x20000000-0x20270000";
            return false;
        }
        if (uint64_t(ph.p_offset) + ph.p_filesz > file.size()) {
            *error = "ELF segment " + std::to_string(i) + " lies past the file's end";
            return false;
        }
        // A load address of 0x20001000 lands at index 0x1000 of the vector.
        std::memcpy(image->sram.data() + (start - kSimM33SramBase), file.data() + ph.p_offset, ph.p_filesz);
        if (end > image->image_end) image->image_end = uint32_t(end);
        loaded = true;
    }
    if (!loaded) {
        *error = "ELF file has no loadable segment";
        return false;
    }
    find_symbols(file, eh, image);
    std::memcpy(&image->initial_sp, image->sram.data(), 4);
    std::memcpy(&image->reset_handler, image->sram.data() + 4, 4);
    // Also catches an image with no segment over the vector table, as those words are then still
    // zero.
    if (image->reset_handler == 0) {
        *error = "vector table at 0x20000000 has a null reset handler";
        return false;
    }
    // Cortex-M runs only Thumb code and takes that state from bit 0 of the vector: 0x20000101
    // passes, 0x20000100 is refused.
    if ((image->reset_handler & 1u) == 0) {
        *error = "reset handler " + hex(image->reset_handler) + " is not Thumb code";
        return false;
    }
    return true;
}

bool sim_m33_image_load(const std::string& path, SimM33Image* image, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!sim_m33_image_parse(file, image, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}
