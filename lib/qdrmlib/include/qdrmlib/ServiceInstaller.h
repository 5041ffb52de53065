#pragma once
// Installs and removes a program as a systemd service: writes its unit file
// "/etc/systemd/system/<label>.service" and enables and starts it with systemctl;
// removal stops and disables it and deletes the file. Also carries the program's
// install options (its ports), which the running service reads.
#include <boost/system/error_code.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qdrmlib/InstallOptions.h"

namespace qdrm::service {

class ServiceInstaller {
public:
    // Runs a program given as an argument vector and collects its output.
    using CommandRunner =
        std::function<boost::system::error_code(std::string& output, const std::vector<std::string>& argv)>;

    // The error code is not used; the signature matches the other system-facing calls.
    ServiceInstaller(std::string serviceName, boost::system::error_code& ec);

    void SetOptions(const InstallOptions& options) { m_options = options; }
    // The install or remove command of a program's entry: reports the outcome on
    // standard output and returns whether it succeeded, so that the entry can exit
    // with a failure status.
    bool ConfigureService(const InstallOptions& options, boost::system::error_code& ec);
    // Writes the unit file, reloads systemd and enables and starts the service. A step
    // that fails takes back the ones before it: no unit file stays, nothing stays enabled.
    bool Install(boost::system::error_code& ec);
    // True when the unit file is gone. A service that could not be stopped although its
    // unit file existed leaves a text in GetWarning.
    bool Remove(boost::system::error_code& ec);
    // Recomputes m_installed.
    void GetServiceStatus(boost::system::error_code& ec);

    // The unit file's path below the root folder.
    std::filesystem::path GetServiceFilename() const;
    // The unit file's text for the given executable; EINVAL for a path that systemd
    // refuses to run (one holding quotes, backslashes or control characters).
    bool MakeServiceUnit(const std::filesystem::path& executable, std::string& unit,
                         boost::system::error_code& ec) const;
    // The same settings as a launchd property list.
    std::string MakeServicePlist(const std::filesystem::path& executable) const;

    // Where the system's folders are found ("/" unless a test installs elsewhere), and
    // how commands are run.
    void SetRootFolder(std::filesystem::path root);
    void SetCommandRunner(CommandRunner runner) { m_runCommand = std::move(runner); }

    const std::string& GetWarning() const { return m_warning; }
    // Output of the last systemctl command that failed.
    const std::string& GetCommandOutput() const { return m_commandOutput; }

    std::string m_serviceName;
    std::string m_label;
    std::string m_displayName;
    std::string m_description;
    std::string m_extraText1;
    std::string m_extraText2;
    bool m_flag = true;
    bool m_installed = false;
    bool m_stopWhenUnused = false;
    InstallOptions m_options;

private:
    std::string UnitName() const { return m_label + ".service"; }
    bool RunSystemctl(std::vector<std::string> arguments, boost::system::error_code& ec);
    // After a failed install: disables the service when systemd had loaded the unit, and
    // deletes the unit file; keeps the failed command's output.
    void UndoInstall(const std::filesystem::path& unitFile, bool loaded);

    std::filesystem::path m_rootFolder{"/"};
    CommandRunner m_runCommand;
    std::string m_warning;
    std::string m_commandOutput;
};

}  // namespace qdrm::service
