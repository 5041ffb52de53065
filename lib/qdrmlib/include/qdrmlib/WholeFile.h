#pragma once
// Whole-file reads into a text or a number, and whole-file replacement. Failures are
// reported through the error code in the generic category (POSIX error numbers).
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

// Reads the whole file, up to its end whatever size it reports (files under /proc
// report 0). False with an empty text when it cannot be read: a missing file gives
// ENOENT, an empty file ENODATA, and anything that is not a regular file (a folder)
// gives false with the code clear. Files of 4 GiB or more throw gsl::narrowing_error.
bool ReadFile(std::string& text, const std::filesystem::path& path, boost::system::error_code& ec);

template <std::size_t N>
bool ReadFile(FixedString<N>& text, const std::filesystem::path& path, boost::system::error_code& ec) {
    std::string whole;
    const bool ok = ReadFile(whole, path, ec);
    text = whole;
    return ok;
}

// Number files: trailing white space and anything after a NUL are ignored; a leading
// "0x" selects base 16 whatever base is given. Text without a leading number reads as
// 0 (true). A value that does not fit throws gsl::narrowing_error, except the 8-bit
// form, which answers false (ERANGE) for 256 or more. When the file cannot be read the
// number becomes 0 (the 8-bit form leaves it alone) and the result is false.
bool ReadFile(std::int32_t& value, const std::filesystem::path& path, int base, boost::system::error_code& ec);
bool ReadFile(std::uint32_t& value, const std::filesystem::path& path, int base, boost::system::error_code& ec);
bool ReadFile(std::int16_t& value, const std::filesystem::path& path, int base, boost::system::error_code& ec);
bool ReadFile(std::uint16_t& value, const std::filesystem::path& path, int base, boost::system::error_code& ec);
bool ReadFile(std::uint8_t& value, const std::filesystem::path& path, int base, boost::system::error_code& ec);
// A decimal floating-point number, rounded to single precision.
bool ReadFile(double& value, const std::filesystem::path& path, boost::system::error_code& ec);
bool ReadFile(float& value, const std::filesystem::path& path, boost::system::error_code& ec);

// Replaces the file with exactly these bytes. The replacement is atomic: the bytes go
// to a temporary file in the same folder, which is flushed to disk and renamed over
// the file, so a crash leaves either the old or the new content. An existing file
// keeps its permission bits, a new one gets `createMode` less the umask; a symbolic
// link at the path is replaced by the file. Temporary files that writers of the same
// path left when their process ended mid-write are removed by the first write of the
// path in a process.
bool WriteFile(std::string_view text, const std::filesystem::path& path, boost::system::error_code& ec,
               unsigned createMode = 0666);
// The same replacement, whose file always ends with exactly `mode` (no umask, nothing
// taken from what stood at the path): for files that hold secrets. A symbolic link at
// the path is replaced, never followed, whatever it points to.
bool WriteFileWithMode(std::string_view text, const std::filesystem::path& path, unsigned mode,
                       boost::system::error_code& ec);
// Replaces the file with the value in decimal and one line feed.
bool WriteFile(std::uint64_t value, const std::filesystem::path& path, boost::system::error_code& ec,
               unsigned createMode = 0666);

}  // namespace qdrm::lib
