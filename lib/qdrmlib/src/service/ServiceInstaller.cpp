/*
 * Installs, removes and reports on a systemd service by writing a unit file below m_rootFolder and
 * driving systemctl. ConfigureService picks the path from the options: an install first runs
 * Remove and then Install, which fills the unit text, writes the file, reloads systemd and enables
 * the unit, with UndoInstall taking back a half-done attempt. Failures reach the caller through
 * ec, while m_commandOutput keeps what the failed systemctl call printed and m_warning holds a
 * removal that went through without stopping the service.
 */
#include "qdrmlib/ServiceInstaller.h"

#include <cstdio>

#include "ServiceFileTemplate.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/RunCommand.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::service {

namespace {

namespace fs = std::filesystem;

// Keeps the number and puts it under the generic category, so it is read as an errno value.
boost::system::error_code ErrorCode(const std::error_code& error) {
    return {error.value(), boost::system::generic_category()};
}

constexpr fs::perms kUnitFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read;

}  // namespace

ServiceInstaller::ServiceInstaller(std::string serviceName, boost::system::error_code& ec)
    : m_serviceName(std::move(serviceName)) {
    GetServiceStatus(ec);
}

void ServiceInstaller::SetRootFolder(fs::path root) {
    m_rootFolder = std::move(root);
    boost::system::error_code unused;
    // The status found by the constructor belongs to the old root, so it is looked up again.
    GetServiceStatus(unused);
}

fs::path ServiceInstaller::GetServiceFilename() const {
    // The middle part has no leading slash, because operator/ would drop m_rootFolder before an
    // absolute path. With root "/srv/x", an empty label and the name "foo" this gives
    // "/srv/x/etc/systemd/system/foo.service".
    return m_rootFolder / "etc/systemd/system" / ((m_label.empty() ? m_serviceName : m_label) + ".service");
}

void ServiceInstaller::GetServiceStatus(boost::system::error_code& /*ec*/) {
    std::error_code ignored;
    // A lookup that fails counts as not installed, and the caller's ec is left untouched.
    m_installed = fs::is_regular_file(GetServiceFilename(), ignored);
}

bool ServiceInstaller::MakeServiceUnit(const fs::path& executable, std::string& unit,
                                       boost::system::error_code& ec) const {
    const detail::ServiceFileFormat& format = detail::SystemdUnitFormat();
    if (!format.m_programAllowed(executable.native())) {
        QDRM_LOG_WARN("systemd does not run a program whose path holds quotes, backslashes or control characters: %s",
                      executable.c_str());
        ec = boost::system::error_code(EINVAL, boost::system::generic_category());
        return false;
    }
    // The display name wins, then the label, then the service name. All three are members, so the
    // reference binds to no temporary.
    const std::string& description =
        !m_displayName.empty() ? m_displayName : (!m_label.empty() ? m_label : m_serviceName);
    // The braces fill ServiceFileValues by position, so their order must follow the order of its
    // members.
    unit = detail::FillServiceFile(format, {m_serviceName, m_label, description, executable.string(),
                                            lib::Settings::m_loggingPath.string(), m_options});
    return true;
}

// The launchd format accepts every program path, so unlike MakeServiceUnit this has no failure to
// report.
std::string ServiceInstaller::MakeServicePlist(const fs::path& executable) const {
    return detail::FillServiceFile(detail::LaunchdPlistFormat(),
                                   {m_serviceName, m_label, m_displayName, executable.string(),
                                    lib::Settings::m_loggingPath.string(), m_options});
}

bool ServiceInstaller::RunSystemctl(std::vector<std::string> arguments, boost::system::error_code& ec) {
    arguments.insert(arguments.begin(), "systemctl");
    std::string output;
    // A runner set in m_runCommand takes the place of the real command. Either way ec is
    // overwritten, and cleared by a call that succeeds.
    ec = m_runCommand ? m_runCommand(output, arguments) : lib::RunCommand(output, arguments);
    if (!ec) return true;
    // Kept for failures alone: a later successful call leaves the text of an earlier failed one in
    // place.
    m_commandOutput = std::move(output);
    return false;
}

bool ServiceInstaller::Install(boost::system::error_code& ec) {
    m_warning.clear();
    m_commandOutput.clear();
    fs::path executable;
    if (!lib::GetExecutableFilename(executable, ec)) return false;
    std::string unit;
    // Up to here nothing on disk has changed, so a failure needs no undo.
    if (!MakeServiceUnit(executable, unit, ec)) return false;

    const fs::path unitFile = GetServiceFilename();
    std::error_code error;
    fs::create_directories(unitFile.parent_path(), error);
    if (error) {
        ec = ErrorCode(error);
        return false;
    }
    if (!lib::WriteFile(unit, unitFile, ec)) return false;
    // Sets exactly 0644, whatever the umask or an earlier file at that path had left.
    fs::permissions(unitFile, kUnitFileMode, fs::perm_options::replace, error);
    if (error) {
        ec = ErrorCode(error);
        // systemd has not been told of the file yet, so deleting it is enough.
        UndoInstall(unitFile, false);
        return false;
    }
    m_installed = true;

    // systemd must read the new file before the unit is enabled and started. The result also tells
    // UndoInstall whether there is anything to disable.
    const bool reloaded = RunSystemctl({"daemon-reload"}, ec);
    if (reloaded && RunSystemctl({"enable", "--now", unitFile.filename()}, ec)) return true;
    QDRM_LOG_WARN("Failed to load service:\n%s", m_commandOutput.c_str());
    UndoInstall(unitFile, reloaded);
    return false;
}

void ServiceInstaller::UndoInstall(const fs::path& unitFile, bool loaded) {
    // What the failed step said is what the caller reports.
    const std::string output = m_commandOutput;
    // The undo steps report into their own code, so the caller's ec still names the step that
    // failed first.
    boost::system::error_code ignored;
    // Enabling may have got half way (enabled, but not started).
    if (loaded) RunSystemctl({"disable", "--now", unitFile.filename()}, ignored);
    std::error_code error;
    // Comes after the disable, which needs the unit file to be there, and before the reload, which
    // makes systemd forget the unit.
    fs::remove(unitFile, error);
    if (error) QDRM_LOG_WARN("Could not delete the unit file %s : %s", unitFile.c_str(), error.message().c_str());
    if (loaded) RunSystemctl({"daemon-reload"}, ignored);
    // Install has already set m_installed; asking the disk again keeps it true if the file could
    // not be deleted.
    GetServiceStatus(ignored);
    m_commandOutput = output;
}

// Succeeds when the unit file is gone at the end, also when there was none to begin with. A failed
// stop goes to m_warning, a failed deletion to ec.
bool ServiceInstaller::Remove(boost::system::error_code& ec) {
    m_warning.clear();
    m_commandOutput.clear();
    const fs::path unitFile = GetServiceFilename();
    // The link itself is looked at, so a dangling link at this path counts as existing.
    std::error_code error;
    // A service whose unit file is absent is not installed, so it failing to stop is no news.
    const bool existed = fs::exists(fs::symlink_status(unitFile, error));

    boost::system::error_code unloaded;
    if (!RunSystemctl({"disable", "--now", unitFile.filename()}, unloaded)) {
        QDRM_LOG_WARN("Failed to unload service:\n%s", m_commandOutput.c_str());
        if (existed) {
            m_warning = "it could not be stopped and disabled (" + unloaded.message() + ")";
            if (!m_commandOutput.empty()) m_warning += ":\n" + m_commandOutput;
        }
    }

    ec.clear();
    fs::remove(unitFile, error);
    if (error) {
        ec = ErrorCode(error);
        return false;
    }
    m_installed = false;
    if (existed) {
        boost::system::error_code reloaded;
        if (!RunSystemctl({"daemon-reload"}, reloaded))
            QDRM_LOG_WARN("Failed to reload the service manager:\n%s", m_commandOutput.c_str());
    }
    return true;
}

// Installing wins when both flags are set. With neither flag nothing is done and the result is
// false.
bool ServiceInstaller::ConfigureService(const InstallOptions& options, boost::system::error_code& ec) {
    m_options = options;
    bool succeeded = false;
    if (m_options.m_install) {
        // Stops and disables an earlier installation first. Its result is dropped, since Install
        // writes the file anew and reports its own errors.
        Remove(ec);
        ec.clear();
        succeeded = Install(ec);
        if (succeeded) std::printf("Service successfully installed\n\n");
    } else if (m_options.m_remove) {
        succeeded = Remove(ec);
        if (succeeded && m_warning.empty()) {
            std::printf("Service successfully removed\n\n");
        } else if (succeeded) {
            // The unit file is gone, but the service may still run.
            std::printf("Service removed, but %s\n\n", m_warning.c_str());
            // False without an error in ec: the caller sees the failure, but the message below is
            // not printed.
            succeeded = false;
        }
    }
    if (ec) {
        std::printf("Could not %s service : %s\n\n", m_options.m_install ? "install" : "remove", ec.message().c_str());
        if (!m_commandOutput.empty()) std::printf("%s\n", m_commandOutput.c_str());
    }
    std::fflush(stdout);
    return succeeded;
}

}  // namespace qdrm::service
