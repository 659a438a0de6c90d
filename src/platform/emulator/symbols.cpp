// Names of kernels and of static __shared__ variables for the emulator's
// reports, read from the symbol table of the loaded module that holds them.
// Kernels and __shared__ variables are mostly local symbols (anonymous
// namespaces, function statics), which only the full symbol table lists, so
// the module's file is read; without one, the dynamic symbol table serves.
#include "platform/emulator/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora::emu::detail {

namespace {

struct Module {
    const void* address = nullptr;  // in: an address inside the module
    std::string path;     // out
    uintptr_t bias = 0;
    bool found = false;
};

int find_module(dl_phdr_info* info, size_t, void* data) {
    auto* m = static_cast<Module*>(data);
    const uintptr_t a = reinterpret_cast<uintptr_t>(m->address);
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[k];
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && a >= start && a < start + ph.p_memsz) {
            m->path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
            m->bias = info->dlpi_addr;
            m->found = true;
            return 1;
        }
    }
    return 0;
}

std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || d == nullptr) return name;
    std::string out(d);
    std::free(d);
    return out;
}

// Looks up `value` among the symbols of `type` in the module's file: the
// symbol whose [st_value, st_value + st_size) holds it. Returns the demangled
// name and sets *offset to value - st_value; empty when nothing matches.
std::string lookup(const std::string& path, unsigned type, uintptr_t value, uintptr_t* offset) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
        close(fd);
        return {};
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return {};
    const auto* base = static_cast<const unsigned char*>(map);
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
    std::string result;
    const bool valid = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_shoff != 0 &&
                       eh->e_shoff + size_t(eh->e_shnum) * sizeof(ElfW(Shdr)) <= size;
    if (valid) {
        const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
        for (unsigned table : {unsigned(SHT_SYMTAB), unsigned(SHT_DYNSYM)}) {
            for (unsigned k = 0; k < eh->e_shnum && result.empty(); ++k) {
                if (sh[k].sh_type != table || sh[k].sh_link >= eh->e_shnum) continue;
                const ElfW(Shdr)& strtab = sh[sh[k].sh_link];
                if (sh[k].sh_offset + sh[k].sh_size > size || strtab.sh_offset + strtab.sh_size > size) continue;
                const auto* syms = reinterpret_cast<const ElfW(Sym)*>(base + sh[k].sh_offset);
                const size_t count = sh[k].sh_size / sizeof(ElfW(Sym));
                const char* names = reinterpret_cast<const char*>(base + strtab.sh_offset);
                for (size_t i = 0; i < count; ++i) {
                    const ElfW(Sym)& s = syms[i];
                    if (ELF64_ST_TYPE(s.st_info) != type || s.st_name >= strtab.sh_size) continue;
                    const uintptr_t extent = s.st_size > 0 ? s.st_size : 1;
                    if (value >= s.st_value && value - s.st_value < extent) {
                        result = demangle(names + s.st_name);
                        *offset = value - s.st_value;
                        break;
                    }
                }
            }
            if (!result.empty()) break;
        }
    }
    munmap(map, size);
    return result;
}

}  // namespace

std::string function_name(const void* address) {
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "kernel at %p", address);
    if (address == nullptr) return "anonymous kernel";
    Module m;
    m.address = address;
    dl_iterate_phdr(find_module, &m);
    if (!m.found) return fallback;
    uintptr_t offset = 0;
    std::string name = lookup(m.path, STT_FUNC, reinterpret_cast<uintptr_t>(address) - m.bias, &offset);
    return name.empty() ? std::string(fallback) : name;
}

std::string thread_local_name(const void* code, uintptr_t tls_offset) {
    Module m;
    m.address = code;
    dl_iterate_phdr(find_module, &m);
    if (!m.found) return {};
    uintptr_t offset = 0;
    std::string name = lookup(m.path, STT_TLS, tls_offset, &offset);
    if (!name.empty() && offset != 0) name += " + " + std::to_string(offset) + " bytes";
    return name;
}

}  // namespace velmora::emu::detail
