#pragma once
// A full disk without a file system of its own: SQLite's default file system wrapped so
// that, while it is switched on, every write of every file fails as on a full disk
// (SQLITE_FULL), or, switched to a failing disk, with an I/O error that waiting does not
// mend (SQLITE_IOERR_WRITE); or, switched to locked, a disk on which another program holds
// the file's exclusive lock for every connection that opens the file only to read it (the
// first read of such a connection meets SQLITE_BUSY). It is the default for the connections
// opened during its life; it must outlive them.
#include <sqlite3.h>

#include <atomic>

#include "qdrmrecorder/sqlite/ForwardingFile.h"

namespace qdrm::test {

class FullDisk {
public:
    FullDisk() {
        s_real = sqlite3_vfs_find(nullptr);
        m_vfs = *s_real;
        m_vfs.zName = "qdrm-full-disk";
        m_vfs.szOsFile = static_cast<int>(sizeof(File)) + s_real->szOsFile;
        m_vfs.xOpen = &Open;
        sqlite3_vfs_register(&m_vfs, 1);
    }
    ~FullDisk() {
        s_error = 0;
        s_lockedForReaders = false;
        s_locksMet = 0;
        sqlite3_vfs_unregister(&m_vfs);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    void Set(bool full) { s_error = full ? SQLITE_FULL : 0; }
    void Failing(bool failing) { s_error = failing ? SQLITE_IOERR_WRITE : 0; }
    void LockedForReaders(bool locked) { s_lockedForReaders = locked; }
    // How often a connection that only reads met the lock.
    int LocksMet() const { return s_locksMet; }

private:
    // Ours first, the real file's own state right behind it.
    struct File {
        sqlite3_file base;
        bool readOnly;
    };
    static sqlite3_file* Real(sqlite3_file* file) { return sqlite3pp::RealFile<File>(file); }

    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        sqlite3_file* real = Real(file);
        file->pMethods = nullptr;
        reinterpret_cast<File*>(file)->readOnly = (flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_READONLY);
        const int result = s_real->xOpen(s_real, name, real, flags, outFlags);
        if (real->pMethods) file->pMethods = Methods(real->pMethods);
        return result;
    }

    static const sqlite3_io_methods* Methods(const sqlite3_io_methods* real) {
        static sqlite3_io_methods methods = [real] {
            sqlite3_io_methods m = sqlite3pp::ForwardingMethods<File>(*real);
            m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
                const int error = s_error;
                return error != 0 ? error : Real(f)->pMethods->xWrite(Real(f), p, n, o);
            };
            m.xLock = [](sqlite3_file* f, int lock) {
                if (s_lockedForReaders && reinterpret_cast<File*>(f)->readOnly) {
                    ++s_locksMet;
                    return SQLITE_BUSY;
                }
                return Real(f)->pMethods->xLock(Real(f), lock);
            };
            return m;
        }();
        return &methods;
    }

    static inline sqlite3_vfs* s_real = nullptr;
    static inline std::atomic<int> s_error{0};
    static inline std::atomic<bool> s_lockedForReaders{false};
    static inline std::atomic<int> s_locksMet{0};
    sqlite3_vfs m_vfs{};
};

}  // namespace qdrm::test
