/*
 * Checks the systemd unit and the launchd property list that the service installer writes, and the
 * file changes and systemctl calls by which it installs and removes a service. The text tests set
 * a label and options, generate the file and compare it, or have systemd-analyze or Python's
 * plistlib read it back. The fixture tests work in a temporary root folder with a command runner
 * that records each argument list and fails the verbs a test names; they then compare the printed
 * message, the unit file and the recorded commands. The last test runs on request only, against
 * the real system.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "ChildProcess.h"
#include "TempFolder.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/RunCommand.h"
#include "qdrmlib/ServiceInstaller.h"

namespace {

namespace fs = std::filesystem;
using qdrm::service::InstallOptions;
using qdrm::service::ServiceInstaller;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;

// Each port is set together with its default, because an argument goes into the service file only
// where the two differ. A test that changes just m_port or m_telnetPort afterwards therefore gets
// an argument for that port.
InstallOptions ApiServiceOptions() {
    InstallOptions options;
    options.m_port = options.m_defaultPort = 43424;
    options.m_telnetPort = options.m_defaultTelnetPort = 43427;
    return options;
}

InstallOptions RecorderOptions() {
    InstallOptions options;
    options.m_port = options.m_defaultPort = 43426;
    options.m_apiPort = options.m_defaultApiPort = 43424;
    return options;
}

// A refused path fails the calling test through the expectation but does not stop it.
std::string Unit(const ServiceInstaller& installer, const fs::path& executable) {
    std::string unit;
    boost::system::error_code ec;
    EXPECT_TRUE(installer.MakeServiceUnit(executable, unit, ec)) << ec.message();
    return unit;
}

// Gives the value of the ExecStart line, or an empty string if there is none. The leading newline
// in the search keeps it to the start of a line; it and "ExecStart=" are the 11 characters
// skipped.
std::string ExecStart(const std::string& unit) {
    const std::size_t at = unit.find("\nExecStart=");
    if (at == std::string::npos) return {};
    return unit.substr(at + 11, unit.find('\n', at + 1) - at - 11);
}

TEST(ServiceUnit, HoldsTheProgramItsNonDefaultArgumentsKeepAliveAndReadiness) {
    boost::system::error_code ec;
    ServiceInstaller installer("QuendariumApiService", ec);
    installer.m_label = "com.quendarium.api";
    installer.m_displayName = "Quendarium Hub API";
    installer.m_options = ApiServiceOptions();
    // The whole text is compared, blank lines included. With both ports at their defaults,
    // ExecStart holds the program alone. StartLimitIntervalSec=0 turns off systemd's limit on
    // repeated starts, so Restart=always keeps trying every 5 seconds; with Type=notify the start
    // is complete only once the service reports that it is ready.
    EXPECT_EQ(Unit(installer, "/opt/quendarium/bin/QuendariumApiService"),
              "[Unit]\n"
              "Description=Quendarium Hub API\n"
              "StartLimitIntervalSec=0\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/quendarium/bin/QuendariumApiService\"\n"
              "Restart=always\n"
              "RestartSec=5\n"
              "\n"
              "\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");

    // The arguments field is the exact tail expected after the quoted program path, with its
    // leading space.
    struct Case {
        const char* name;
        InstallOptions options;
        const char* arguments;
    };
    InstallOptions port = ApiServiceOptions();
    port.m_port = 43500;
    port.m_telnetPort = 43503;
    InstallOptions telnetOff = ApiServiceOptions();
    telnetOff.m_telnetPort = 0;
    InstallOptions recorderApi = RecorderOptions();
    recorderApi.m_apiPort = 43500;
    // Port 43500 differs from 43424 and 43503 from 43427, so both are written out. A telnet port
    // of 0 also differs from its default and must be written: left out, the service would start
    // with telnet on 43427.
    const Case cases[] = {
        {"api service, defaults", ApiServiceOptions(), ""},
        {"api service, port 43500", port, " \"--port=43500\" \"--telnet-port=43503\""},
        {"api service, telnet off", telnetOff, " \"--telnet-port=0\""},
        {"recorder, defaults", RecorderOptions(), ""},
        {"recorder, api port 43500", recorderApi, " \"--api-port=43500\""},
    };
    for (const Case& c : cases) {
        installer.m_options = c.options;
        EXPECT_EQ(ExecStart(Unit(installer, "/x/p")), std::string("\"/x/p\"") + c.arguments) << c.name;
    }
}

TEST(ServiceUnit, QuotesTheProgramPathSoThatSystemdReadsItBackAndRefusesOnesItWouldNotRun) {
    boost::system::error_code ec;
    ServiceInstaller installer("QuendariumApiService", ec);
    installer.m_label = "com.quendarium.api";
    installer.m_options = ApiServiceOptions();
    // systemd expands % specifiers even inside quotes, so a literal percent sign has to be
    // doubled. The dollar sign in the program path stays as it is.
    EXPECT_EQ(ExecStart(Unit(installer, "/a b/%n$HOME")), "\"/a b/%%n$HOME\"");
    // These paths are refused with EINVAL instead of being escaped. A newline, for one, would end
    // the ExecStart line and turn the rest of the path into a directive of its own.
    for (const char* refused : {"/a\"b", "/a'b", "/a\\b", "/a\tb", "/a\nExecStartPre=/bin/evil"}) {
        std::string unit;
        EXPECT_FALSE(installer.MakeServiceUnit(refused, unit, ec)) << refused;
        EXPECT_EQ(ec.value(), EINVAL);
    }

    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    TempFolder folder;
    const fs::path program = folder / "odd dir %n $HOME x" / "QuendariumApiService";
    fs::create_directories(program.parent_path());
    // The check needs a real executable at the odd path, since it looks up the program that
    // ExecStart names.
    fs::copy_file("/bin/true", program);
    installer.m_options.m_port = 43500;
    const fs::path unit = folder.Write("com.quendarium.api.service", Unit(installer, program));
    // Checks the unit offline, including that ExecStart names an existing program.
    std::string output;
    const auto result = qdrm::lib::RunCommand(output, {"systemd-analyze", "verify", unit.string()});
    if (result && output.find("System has not been booted with systemd") != std::string::npos)
        GTEST_SKIP() << "systemd-analyze cannot work here: " << output;
    EXPECT_FALSE(result) << result.message() << "\n" << output;
    EXPECT_EQ(output.find("not executable"), std::string::npos) << output;
}

TEST(ServicePlist, IsAPropertyListWithTheSameSettings) {
    boost::system::error_code ec;
    ServiceInstaller installer("QuendariumApiService", ec);
    installer.m_label = "com.quendarium.api";
    installer.m_options = ApiServiceOptions();
    installer.m_options.m_port = 43500;
    installer.m_options.m_telnetPort = 43503;
    // The characters &, < and > have a meaning in XML, so the path comes back whole below only if
    // it was escaped.
    const std::string plist = installer.MakeServicePlist("/opt/a&b <c>/QuendariumApiService");

    // Lines 17 and 18 (listeners and debugging) hold four spaces each.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < plist.size();) {
        const std::size_t end = plist.find('\n', at);
        lines.push_back(plist.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 22u);  // two argument lines added to the 20 of the template
    EXPECT_EQ(lines[18], "    ");
    EXPECT_EQ(lines[19], "    ");

    TempFolder folder;
    const fs::path file = folder.Write("com.quendarium.api.plist", plist);
    const std::string script =
        "import plistlib,sys\n"
        "p=plistlib.load(open(sys.argv[1],'rb'))\n"
        "print(p['Label'],p['Program'],p['ProgramArguments'],p['KeepAlive'],p['ThrottleInterval'],sep='|')\n";
    EXPECT_EQ(ChildProcess::OutputOf({"/usr/bin/python3", "-c", script, file.string()}),
              "com.quendarium.api|/opt/a&b <c>/QuendariumApiService|['/opt/a&b <c>/QuendariumApiService', "
              "'--port=43500', '--telnet-port=43503']|True|1");
}

// Installs into a private root folder; systemctl is recorded and answers as told.
class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        m_installer.m_label = "com.quendarium.api";
        m_installer.SetRootFolder(m_root.Path());
        m_installer.SetCommandRunner([this](std::string& output, const std::vector<std::string>& argv) {
            m_commands.push_back(argv);
            // The first argument is "systemctl", so the verb is at index 1. A verb listed in
            // m_failures fails on every call until its entry is removed.
            const auto failure = m_failures.find(argv.at(1));
            if (failure == m_failures.end()) return boost::system::error_code();
            output = failure->second;
            // 256 is a wait status with exit code 1 in its high byte, which is why the messages
            // below say "exit status 1".
            return boost::system::error_code(256, qdrm::lib::command_exit_category());
        });
    }
    fs::path UnitFile() const { return m_root / "etc/systemd/system/com.quendarium.api.service"; }
    // Runs one install or one removal, never both, and returns what was printed. The outcome goes
    // to succeeded, which the tests preset to the opposite of what they expect.
    std::string Configure(bool install, bool& succeeded) {
        InstallOptions options = ApiServiceOptions();
        options.m_install = install;
        options.m_remove = !install;
        ::testing::internal::CaptureStdout();
        succeeded = m_installer.ConfigureService(options, m_ec);
        return ::testing::internal::GetCapturedStdout();
    }
    using Commands = std::vector<std::vector<std::string>>;
    static std::vector<std::string> Systemctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "systemctl");
        return arguments;
    }

    TempFolder m_root;
    // Has to stay above m_installer, whose constructor is given it.
    boost::system::error_code m_ec;
    ServiceInstaller m_installer{"QuendariumApiService", m_ec};
    Commands m_commands;
    std::map<std::string, std::string> m_failures;  // systemctl verb -> its output
};

TEST_F(Installer, InstallReplacesAnEarlierUnitEnablesAndStartsIt) {
    m_root.Write("etc/systemd/system/com.quendarium.api.service", "old unit\n");
    bool succeeded = false;
    EXPECT_EQ(Configure(true, succeeded), "Service successfully installed\n\n");
    EXPECT_TRUE(succeeded);
    EXPECT_FALSE(m_ec);
    EXPECT_TRUE(m_installer.m_installed);

    fs::path executable;
    ASSERT_TRUE(qdrm::lib::GetExecutableFilename(executable, m_ec));
    EXPECT_EQ(TempFolder::Read(UnitFile()), Unit(m_installer, executable));
    struct stat status {};
    ASSERT_EQ(::stat(UnitFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    // The first two commands take the earlier unit away, the other two load and start the new one.
    EXPECT_EQ(m_commands, (Commands{Systemctl({"disable", "--now", "com.quendarium.api.service"}),
                                    Systemctl({"daemon-reload"}),
                                    Systemctl({"daemon-reload"}),
                                    Systemctl({"enable", "--now", "com.quendarium.api.service"})}));
}

// A unit that systemd would not take leaves nothing behind: no file, nothing enabled.
TEST_F(Installer, AFailedInstallSaysWhyAndIsNoSuccess) {
    m_failures["enable"] = "Failed to enable unit: Access denied";
    bool succeeded = true;
    EXPECT_EQ(Configure(true, succeeded),
              "Could not install service : exit status 1\n\nFailed to enable unit: Access denied\n");
    EXPECT_FALSE(succeeded);
    EXPECT_FALSE(fs::exists(UnitFile()));
    EXPECT_FALSE(m_installer.m_installed);
    // With no earlier unit there is no file to delete, so the opening disable is not followed by a
    // reload of its own. After the failed enable, the last two commands undo the install.
    EXPECT_EQ(m_commands, (Commands{Systemctl({"disable", "--now", "com.quendarium.api.service"}),
                                    Systemctl({"daemon-reload"}),
                                    Systemctl({"enable", "--now", "com.quendarium.api.service"}),
                                    Systemctl({"disable", "--now", "com.quendarium.api.service"}),
                                    Systemctl({"daemon-reload"})}));

    // A service manager that cannot even reload: the file goes, nothing else is asked.
    m_failures = {{"daemon-reload", "Failed to reload daemon: Access denied"}};
    m_commands.clear();
    // Install is called directly here, so the disable that ConfigureService sends first does not
    // appear in the list.
    EXPECT_FALSE(m_installer.Install(m_ec));
    EXPECT_EQ(m_installer.GetCommandOutput(), "Failed to reload daemon: Access denied");
    EXPECT_FALSE(fs::exists(UnitFile()));
    EXPECT_FALSE(m_installer.m_installed);
    EXPECT_EQ(m_commands, (Commands{Systemctl({"daemon-reload"})}));

    // A root whose folders cannot be made.
    const fs::path file = m_root.Write("plain-file", "x");
    // A regular file stands where the root folder should be, so making folders below it fails with
    // ENOTDIR.
    m_installer.SetRootFolder(file);
    // With no verb failing, the error can come only from the file system, and no systemctl output
    // follows the message.
    m_failures.clear();
    EXPECT_EQ(Configure(true, succeeded), "Could not install service : Not a directory\n\n");
    EXPECT_FALSE(succeeded);
}

TEST_F(Installer, RemovingWhatIsNotInstalledSucceedsWhateverSystemctlSays) {
    m_failures["disable"] = "Failed to disable unit: Unit file com.quendarium.api.service does not exist.";
    bool succeeded = false;
    EXPECT_EQ(Configure(false, succeeded), "Service successfully removed\n\n");
    EXPECT_TRUE(succeeded);
    // No unit file was there, so the failed disable is ignored and no reload is needed.
    EXPECT_EQ(m_commands, (Commands{Systemctl({"disable", "--now", "com.quendarium.api.service"})}));
}

TEST_F(Installer, RemovalStopsDisablesDeletesAndReloads) {
    m_root.Write("etc/systemd/system/com.quendarium.api.service", "unit\n");
    bool succeeded = false;
    EXPECT_EQ(Configure(false, succeeded), "Service successfully removed\n\n");
    EXPECT_TRUE(succeeded);
    EXPECT_FALSE(fs::exists(UnitFile()));
    EXPECT_FALSE(m_installer.m_installed);
    // The reload makes systemd drop the definition it still holds of the deleted unit.
    EXPECT_EQ(m_commands, (Commands{Systemctl({"disable", "--now", "com.quendarium.api.service"}),
                                    Systemctl({"daemon-reload"})}));
}

TEST_F(Installer, ARemovalThatCouldNotStopTheServiceIsAWarningNotASuccess) {
    m_root.Write("etc/systemd/system/com.quendarium.api.service", "unit\n");
    m_failures["disable"] = "Failed to stop com.quendarium.api.service: Access denied";
    bool succeeded = true;
    EXPECT_EQ(Configure(false, succeeded),
              "Service removed, but it could not be stopped and disabled (exit status 1):\n"
              "Failed to stop com.quendarium.api.service: Access denied\n\n");
    // Here a unit file existed, so the failed disable counts: the file is still deleted, but the
    // service may be running on.
    EXPECT_FALSE(succeeded);
    EXPECT_FALSE(fs::exists(UnitFile()));
}

// Only on request, as root, on a machine that runs systemd: installs into the real system.
TEST(InstallerOnThisSystem, InstallsAndRemovesTheRealService) {
    // The variable only has to be set; its value is not looked at.
    if (std::getenv("QDRM_TEST_SYSTEMD_INSTALL") == nullptr || ::geteuid() != 0)
        GTEST_SKIP() << "set QDRM_TEST_SYSTEMD_INSTALL=1 and run as root to install into this system";
    boost::system::error_code ec;
    ServiceInstaller installer("ut-service", ec);
    // A label of its own keeps this test away from the unit file of an installed Quendarium
    // service. Neither a root folder nor a command runner is set, so the real ones are used.
    installer.m_label = "com.quendarium.ut-service";
    InstallOptions options;
    options.m_install = true;
    EXPECT_TRUE(installer.ConfigureService(options, ec)) << ec.message() << installer.GetCommandOutput();
    EXPECT_TRUE(fs::is_regular_file(installer.GetServiceFilename()));
    // The same options are used again, so the install flag must be cleared before removal is asked
    // for.
    options.m_install = false;
    options.m_remove = true;
    EXPECT_TRUE(installer.ConfigureService(options, ec)) << ec.message() << installer.GetWarning();
    EXPECT_FALSE(fs::exists(installer.GetServiceFilename()));
}

}  // namespace
