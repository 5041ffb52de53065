#include "qdrmlib/ProgramPages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qdrm::lib {

namespace {

struct Released {
    std::size_t m_bytes = 0;
};

int ReleaseObject(dl_phdr_info* info, std::size_t, void* data) {
    // The program itself has no name, its libraries a path; anything else (the kernel's
    // vDSO) is no file's pages.
    const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    if (!program && info->dlpi_name[0] != '/') return 0;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Pages that any writable segment or the relocated read-only range touches hold what
    // was written at load time: those must stay.
    const auto writable = [&](std::uintptr_t start, std::uintptr_t end) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info->dlpi_phdr[i];
            const bool written = (header.p_type == PT_LOAD && (header.p_flags & PF_W) != 0) ||
                                 header.p_type == PT_GNU_RELRO;
            if (!written) continue;
            const std::uintptr_t from = (info->dlpi_addr + header.p_vaddr) & ~(page - 1);
            const std::uintptr_t to = (info->dlpi_addr + header.p_vaddr + header.p_memsz + page - 1) & ~(page - 1);
            if (start < to && from < end) return true;
        }
        return false;
    };
    // Code relocated at load time (a text relocation) differs from the file: none of it goes.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        for (; entry->d_tag != DT_NULL; ++entry)
            if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0))
                return 0;
    }
    auto& released = *static_cast<Released*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
        // Whole pages inside the segment only.
        const std::uintptr_t start = (info->dlpi_addr + header.p_vaddr + page - 1) & ~(page - 1);
        const std::uintptr_t end = (info->dlpi_addr + header.p_vaddr + header.p_filesz) & ~(page - 1);
        if (start >= end || writable(start, end)) continue;
        if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) released.m_bytes += end - start;
    }
    return 0;
}

}  // namespace

std::size_t ReleaseReadOnlyPages() {
    Released released;
    ::dl_iterate_phdr(ReleaseObject, &released);
    return released.m_bytes;
}

}  // namespace qdrm::lib
