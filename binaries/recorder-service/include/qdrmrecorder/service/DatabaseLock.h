#pragma once
// One recorder per database: the instance lock on a file beside it, held for the
// program's life whatever port the program listens on.
#include <filesystem>

#include "qdrmlib/InstanceLock.h"

namespace qdrm {

class DatabaseLock : public lib::InstanceLock {
public:
    // The lock file of a database: its name with ".lock" added.
    static std::filesystem::path For(const std::filesystem::path& database) { return database.string() + ".lock"; }
};

}  // namespace qdrm
