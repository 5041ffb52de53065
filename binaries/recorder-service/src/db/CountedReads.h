#pragma once
// The bytes a connection reads, counted as they are read: SQLite's default file system
// wrapped, for the connections opened through it (its name, Vfs()), so that every read of
// their files (the database, its write-ahead log) adds to one counter that another thread
// reads while the connection works. SQLite's own figures of a connection are read under its
// lock, which a check of the whole file holds until its end.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace qdrm::recorderdb {

class CountedReads {
public:
    CountedReads();
    // Outlives every connection opened through it.
    ~CountedReads();
    CountedReads(const CountedReads&) = delete;
    CountedReads& operator=(const CountedReads&) = delete;

    const char* Vfs() const { return m_name.c_str(); }
    std::uint64_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }
    // Reads made beside SQLite, for the same check.
    void Add(std::uint64_t bytes) { m_bytes.fetch_add(bytes, std::memory_order_relaxed); }

private:
    // SQLite's structure first, so that its address is this one's.
    struct Wrapper {
        sqlite3_vfs vfs;
        // The file system it wraps: the default one when it was made.
        sqlite3_vfs* real;
        std::atomic<std::uint64_t>* bytes;
    };
    static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags);

    std::string m_name;
    std::atomic<std::uint64_t> m_bytes{0};
    Wrapper m_vfs{};
};

}  // namespace qdrm::recorderdb
