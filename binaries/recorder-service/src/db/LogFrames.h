#pragma once
// The write-ahead log that a stop which was not clean left beside the file, read without
// SQLite. SQLite reads a log only up to its first frame whose salts or checksum do not
// match, and drops every frame after it without a word: damage in the middle of a log
// would lose every commit after it, and the file would look whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qdrm::recorderdb {

// Empty when SQLite reads every commit of the log at `log` (also a log without frames, or
// one whose last commit was cut off as it was written, or that holds frames of a log
// before it, which SQLite leaves behind); otherwise what is damaged, after "the log" ("is
// damaged at frame 2 ..."). `onward`, when given, is told the bytes read since it was told
// last, every megabyte or so, and ends the read by returning false: LogDamage then throws
// sqlite3pp::database_error with SQLITE_INTERRUPT. Throws sqlite3pp::database_error too
// when the log cannot be read.
std::string LogDamage(const std::filesystem::path& log,
                      const std::function<bool(std::uint64_t bytes)>& onward = {});

// The commits that SQLite reads of the log at `log` hold every page of the database as its
// last commit left it: a connection reads nothing of the file itself. False too when it
// cannot be read.
bool LogHoldsEveryPage(const std::filesystem::path& log);

}  // namespace qdrm::recorderdb
