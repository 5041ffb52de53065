/*
 * Builds the table of function pointers through which SQLite works on an open file. Each entry is
 * a lambda without captures, as a C function pointer needs, so the template parameter alone tells
 * it how far to step to the real file. The real file's own table is looked up at each call; the
 * one passed in gives only the version.
 */
#pragma once
// The files of a file system that wraps SQLite's default one: the wrapper's own state
// (`Own`, whose first member is the sqlite3_file) comes first and the real file's right
// behind it. ForwardingMethods passes every method of the real file's kind on to the real
// file; a wrapper replaces the few it changes.
#include <sqlite3.h>

namespace qdrm::sqlite3pp {

// The step is sizeof(Own): with an Own of 24 bytes the real file starts at byte 24. The block must
// therefore hold sizeof(Own) plus the size the real file system asks for.
template <typename Own>
sqlite3_file* RealFile(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<Own*>(file) + 1);
}

template <typename Own>
sqlite3_io_methods ForwardingMethods(const sqlite3_io_methods& real) {
    // Zeroed first, so that methods the real version lacks stay null.
    sqlite3_io_methods m{};
    m.iVersion = real.iVersion;
    // Closes the real file only; whatever Own holds is left as it is.
    m.xClose = [](sqlite3_file* f) { return RealFile<Own>(f)->pMethods->xClose(RealFile<Own>(f)); };
    m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
        return RealFile<Own>(f)->pMethods->xRead(RealFile<Own>(f), p, n, o);
    };
    m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
        return RealFile<Own>(f)->pMethods->xWrite(RealFile<Own>(f), p, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
        return RealFile<Own>(f)->pMethods->xTruncate(RealFile<Own>(f), size);
    };
    m.xSync = [](sqlite3_file* f, int flags) { return RealFile<Own>(f)->pMethods->xSync(RealFile<Own>(f), flags); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        return RealFile<Own>(f)->pMethods->xFileSize(RealFile<Own>(f), size);
    };
    m.xLock = [](sqlite3_file* f, int lock) { return RealFile<Own>(f)->pMethods->xLock(RealFile<Own>(f), lock); };
    m.xUnlock = [](sqlite3_file* f, int lock) { return RealFile<Own>(f)->pMethods->xUnlock(RealFile<Own>(f), lock); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return RealFile<Own>(f)->pMethods->xCheckReservedLock(RealFile<Own>(f), out);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return RealFile<Own>(f)->pMethods->xFileControl(RealFile<Own>(f), op, arg);
    };
    m.xSectorSize = [](sqlite3_file* f) { return RealFile<Own>(f)->pMethods->xSectorSize(RealFile<Own>(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
        return RealFile<Own>(f)->pMethods->xDeviceCharacteristics(RealFile<Own>(f));
    };
    // A version 1 table skips both blocks, version 2 takes this one, with the shared memory of the
    // write-ahead log, and version 3 takes both.
    if (real.iVersion >= 2) {
        m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
            return RealFile<Own>(f)->pMethods->xShmMap(RealFile<Own>(f), region, size, extend, out);
        };
        m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return RealFile<Own>(f)->pMethods->xShmLock(RealFile<Own>(f), offset, n, flags);
        };
        m.xShmBarrier = [](sqlite3_file* f) { RealFile<Own>(f)->pMethods->xShmBarrier(RealFile<Own>(f)); };
        m.xShmUnmap = [](sqlite3_file* f, int drop) {
            return RealFile<Own>(f)->pMethods->xShmUnmap(RealFile<Own>(f), drop);
        };
    }
    // Mapped pages reach SQLite without xRead, so a wrapper that changes what is read must deal
    // with xFetch too.
    if (real.iVersion >= 3) {
        m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
            return RealFile<Own>(f)->pMethods->xFetch(RealFile<Own>(f), o, n, out);
        };
        m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
            return RealFile<Own>(f)->pMethods->xUnfetch(RealFile<Own>(f), o, p);
        };
    }
    return m;
}

}  // namespace qdrm::sqlite3pp
