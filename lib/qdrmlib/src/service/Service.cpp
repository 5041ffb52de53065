/*
 * Ties the process-wide service pointer to the life of the object it names, and restarts the
 * program in place. Relaunch hands the stored arguments to the current executable; when execv
 * succeeds the process id stays the same and nothing after the call runs, so a return means that
 * it failed.
 */
#include "qdrmlib/Service.h"

#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "qdrmlib/Process.h"

namespace qdrm::service {

Service::Service(ServiceInstaller& installer, bool flag1, bool flag2, bool flag3)
    : m_installer(installer), m_flags{flag1, flag2, flag3} {}

Service::~Service() {
    // This object is already being destroyed, so the pointer lets go of it without deleting it a
    // second time.
    if (m_apiService.get() == this) (void)m_apiService.release();
}

void Service::Relaunch() {
    std::filesystem::path executable;
    boost::system::error_code ec;
    if (!lib::GetExecutableFilename(executable, ec)) throw boost::system::system_error(ec, "Relaunch");

    // The program name is not repeated: the executable's path takes its place.
    std::vector<std::string> arguments{executable.string()};
    for (std::uint64_t i = 1; i < m_argc && m_argv != nullptr; ++i) arguments.emplace_back(m_argv[i]);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
}

}  // namespace qdrm::service
