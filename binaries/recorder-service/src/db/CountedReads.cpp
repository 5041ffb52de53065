#include "CountedReads.h"

#include "qdrmrecorder/sqlite/ForwardingFile.h"

#include <cstdint>
#include <string>

namespace qdrm::recorderdb {

namespace {

// Ours first, the real file's own state right behind it; the methods live with the file,
// so that they are those of its real file's kind.
struct File {
    sqlite3_file base;
    sqlite3_io_methods methods;
    std::atomic<std::uint64_t>* bytes;
};

sqlite3_file* Real(sqlite3_file* file) { return sqlite3pp::RealFile<File>(file); }

std::atomic<std::uint64_t>& Bytes(sqlite3_file* file) { return *reinterpret_cast<File*>(file)->bytes; }

// Every method passes to the real file's; reads add what they asked for.
sqlite3_io_methods Counting(const sqlite3_io_methods& real) {
    sqlite3_io_methods m = sqlite3pp::ForwardingMethods<File>(real);
    m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
        Bytes(f).fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        return Real(f)->pMethods->xRead(Real(f), p, n, o);
    };
    if (real.iVersion >= 3) {
        // A page read through a memory map is read too.
        m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
            const int result = Real(f)->pMethods->xFetch(Real(f), o, n, out);
            if (result == SQLITE_OK && *out) Bytes(f).fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            return result;
        };
    }
    return m;
}

}  // namespace

CountedReads::CountedReads() : m_name("qdrm-counted-reads-" + std::to_string(reinterpret_cast<std::uintptr_t>(this))) {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    m_vfs.vfs = *real;
    m_vfs.vfs.pNext = nullptr;
    m_vfs.vfs.zName = m_name.c_str();
    m_vfs.vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    // The real file system's own data stays: its methods other than the open read it.
    m_vfs.vfs.xOpen = &CountedReads::Open;
    m_vfs.real = real;
    m_vfs.bytes = &m_bytes;
    sqlite3_vfs_register(&m_vfs.vfs, 0);
}

CountedReads::~CountedReads() { sqlite3_vfs_unregister(&m_vfs.vfs); }

int CountedReads::Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = reinterpret_cast<Wrapper*>(vfs);
    sqlite3_vfs* real = self->real;
    auto* counted = reinterpret_cast<File*>(file);
    sqlite3_file* inner = Real(file);
    file->pMethods = nullptr;
    const int result = real->xOpen(real, name, inner, flags, outFlags);
    if (inner->pMethods) {
        counted->methods = Counting(*inner->pMethods);
        counted->bytes = self->bytes;
        file->pMethods = &counted->methods;
    }
    return result;
}

}  // namespace qdrm::recorderdb
