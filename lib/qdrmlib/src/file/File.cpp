/*
 * Wraps a stdio stream opened for reading and appending at a stored path. Open creates the file if
 * needed, and Read, Write, Flush and Seek then work on m_stream, which is null while closed; they
 * report EINVAL in that state. The error_code overloads do the work, and the throwing ones call
 * them. As stdio requires, a Seek or Flush must stand between a write and a following read.
 */
#include "qdrmlib/File.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <boost/system/system_error.hpp>
#include <utility>

#include "qdrmplatform/ErrnoCode.h"

namespace qdrm::lib {

File::File(File&& other) noexcept : m_path(std::move(other.m_path)), m_stream(std::exchange(other.m_stream, nullptr)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // Closes the stream held so far, which would otherwise leak when m_stream is replaced.
        Close();
        m_path = std::move(other.m_path);
        m_stream = std::exchange(other.m_stream, nullptr);
    }
    return *this;
}

bool File::Open(boost::system::error_code& ec, unsigned createMode) {
    // Reopening is allowed: the old stream goes first, while m_path stays.
    Close();
    // O_CLOEXEC, so that no child started meanwhile inherits the descriptor.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(createMode));
    if (fd < 0) {
        ec = platform::ErrnoCode(errno);
        return false;
    }
    m_stream = ::fdopen(fd, "a+b");
    if (m_stream == nullptr) {
        // Taken before close, which may change errno. fdopen did not take over the descriptor, so
        // it is closed here.
        ec = platform::ErrnoCode(errno);
        ::close(fd);
        return false;
    }
    return true;
}

void File::Open(unsigned createMode) {
    boost::system::error_code ec;
    if (!Open(ec, createMode)) throw boost::system::system_error(ec, m_path.string());
}

bool File::Flush(boost::system::error_code& ec) {
    if (m_stream == nullptr) {
        ec = platform::ErrnoCode(EINVAL);
        return false;
    }
    if (std::fflush(m_stream) != 0) {
        ec = platform::ErrnoCode(errno);
        // The error flag is sticky; left set, it would make a later short read at the end of the
        // file look like a failure.
        std::clearerr(m_stream);
        return false;
    }
    return true;
}

std::size_t File::Read(void* buffer, std::size_t count, boost::system::error_code& ec) {
    if (m_stream == nullptr) {
        ec = platform::ErrnoCode(EINVAL);
        return 0;
    }
    const std::size_t n = std::fread(buffer, 1, count, m_stream);
    // A short count alone may just be the end of the file, which leaves ec untouched.
    if (n < count && std::ferror(m_stream)) {
        ec = platform::ErrnoCode(errno);
        std::clearerr(m_stream);
    }
    return n;
}

std::size_t File::Write(const void* begin, const void* end, boost::system::error_code& ec) {
    if (m_stream == nullptr) {
        ec = platform::ErrnoCode(EINVAL);
        return 0;
    }
    const auto* first = static_cast<const char*>(begin);
    const auto* last = static_cast<const char*>(end);
    if (first == last) return 0;
    // A short write is a failure too, not only one that wrote nothing.
    const std::size_t n = std::fwrite(first, 1, static_cast<std::size_t>(last - first), m_stream);
    if (n < static_cast<std::size_t>(last - first) && std::ferror(m_stream)) {
        ec = platform::ErrnoCode(errno);
        std::clearerr(m_stream);
    }
    return n;
}

std::size_t File::Write(const void* begin, const void* end) {
    boost::system::error_code ec;
    const std::size_t n = Write(begin, end, ec);
    // ec starts out clear and Write sets it only on failure, so it can be tested instead of the
    // count.
    if (ec) throw boost::system::system_error(ec, m_path.string());
    return n;
}

bool File::Seek(std::int64_t offset, int whence, boost::system::error_code& ec) {
    if (m_stream == nullptr) {
        ec = platform::ErrnoCode(EINVAL);
        return false;
    }
    // Moves where reads start; writes still land at the end because of O_APPEND.
    if (::fseeko(m_stream, static_cast<off_t>(offset), whence) != 0) {
        ec = platform::ErrnoCode(errno);
        return false;
    }
    ec.clear();
    return true;
}

void File::Seek(std::int64_t offset, int whence) {
    boost::system::error_code ec;
    if (!Seek(offset, whence, ec)) throw ec;
}

void File::Close() {
    if (m_stream != nullptr) {
        std::fflush(m_stream);
        std::fclose(m_stream);
        // Makes a second Close do nothing.
        m_stream = nullptr;
    }
}

}  // namespace qdrm::lib
