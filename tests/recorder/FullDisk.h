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
        sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->Real(); }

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
            sqlite3_io_methods m{};
            m.iVersion = real->iVersion;
            m.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
            m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), p, n, o); };
            m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
                const int error = s_error;
                return error != 0 ? error : Real(f)->pMethods->xWrite(Real(f), p, n, o);
            };
            m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); };
            m.xSync = [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); };
            m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); };
            m.xLock = [](sqlite3_file* f, int lock) {
                if (s_lockedForReaders && reinterpret_cast<File*>(f)->readOnly) {
                    ++s_locksMet;
                    return SQLITE_BUSY;
                }
                return Real(f)->pMethods->xLock(Real(f), lock);
            };
            m.xUnlock = [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); };
            m.xCheckReservedLock = [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); };
            m.xFileControl = [](sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); };
            m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
            m.xDeviceCharacteristics = [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); };
            m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
                return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
            };
            m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
            };
            m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
            m.xShmUnmap = [](sqlite3_file* f, int drop) { return Real(f)->pMethods->xShmUnmap(Real(f), drop); };
            m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
                return Real(f)->pMethods->xFetch(Real(f), o, n, out);
            };
            m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); };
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
