#pragma once
// Files that hold secrets (keys, passwords, client secrets): readable and writable by
// the service's user alone, whatever mode an older version or a hand left them with.
#include <boost/system/error_code.hpp>
#include <filesystem>
#include <string_view>

namespace qdrm::http::detail {

// Replaces the file atomically with `text`, mode 0600 whatever stood at the path: a
// symbolic link there is replaced by the file, never followed.
bool WritePrivateFile(std::string_view text, const std::filesystem::path& path, boost::system::error_code& ec);
// Before a read of a file a hand may have written: other users' access is taken away
// when this process owns the file, with one warning; otherwise it is warned about, once
// for each owner and mode.
void KeepPrivate(const std::filesystem::path& path);

}  // namespace qdrm::http::detail
