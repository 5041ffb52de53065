#pragma once
// Names of the crash-report files in the crash-report folder: a report named after the
// call-stack hash, the program, the time and the thread, and the stack's counter.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "qdrmplatform/FixedString.h"

namespace qdrm::lib::crashfiles {

// "<hash, %08zx>-<executable stem><time-stamp mix>.<extension>"; creates the folder
// (errors ignored). Throws boost::system::system_error when the executable is unknown.
std::filesystem::path GetCrashFilename(std::uint64_t hash, std::string_view extension);
// "<hash, %08zx>.count".
std::filesystem::path GetCrashHashFilename(std::uint64_t hash);
// "-crash-%F_%H-%M-%S-<ms>,<us>_<thread name>" with ".", "/", ":" and "\" made "-".
void GetTimeStampThreadNameMix(FixedString<256>& out);

}  // namespace qdrm::lib::crashfiles
