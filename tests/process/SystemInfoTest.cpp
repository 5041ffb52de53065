/*
 * Compares what the library reports about the machine with a second source: /etc/machine-id,
 * Python's reading of os-release, uname, /proc/cpuinfo and the cpuid instruction. Fixed tables
 * cover the os-release parser and the macOS names. The macOS version is state shared across the
 * process: GetFriendlyName records it, and GetMacOSVersion and IsBigSurOrLater read it. Tests that
 * expect it unset must therefore run before the one that sets it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <sstream>

#include "ChildProcess.h"
#include "TempFolder.h"
#include "qdrmlib/CPUInfo.h"
#include "qdrmlib/MachineGUID.h"
#include "qdrmlib/OSVersion.h"

namespace {

using namespace std::chrono_literals;
using qdrm::lib::OSVersion;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;


std::string Trim(std::string text) {
    text.erase(0, text.find_first_not_of(" \t\n"));
    // For text of blanks alone the first erase empties it; here npos + 1 wraps to 0, and erase(0)
    // on an empty string is valid.
    text.erase(text.find_last_not_of(" \t\n") + 1);
    return text;
}

TEST(SystemInfo, MachineGuidIsTheMachineId) {
    const std::string id = Trim(TempFolder::Read("/etc/machine-id"));
    // A machine id has 32 characters; a missing or unfilled file skips the test.
    if (id.size() != 32) GTEST_SKIP() << "no machine id on this machine";
    EXPECT_EQ(qdrm::lib::GetMachineGUID(), id);
}

TEST(SystemInfo, OsVersionNamesTheDistributionAndKernel) {
    const std::string pretty =
        ChildProcess::OutputOf({"/usr/bin/python3", "-c", "import platform; print(platform.freedesktop_os_release()['PRETTY_NAME'])"});
    const std::string kernel = ChildProcess::OutputOf({"/bin/uname", "-r"});
    ASSERT_FALSE(pretty.empty());
    EXPECT_EQ(OSVersion::Version(), pretty + ", kernel " + kernel);
    // Nothing macOS-specific is switched on by it.
    EXPECT_EQ(OSVersion::GetMacOSVersion(), 0u);
    EXPECT_FALSE(OSVersion::IsBigSurOrLater());
}

TEST(SystemInfo, OsReleaseValuesAreUnquoted) {
    struct Case {
        const char* osRelease;
        const char* expected;
    };
    // The rows cover both quote styles, backslash escapes, a key that merely ends in PRETTY_NAME,
    // the fallback to NAME plus VERSION_ID, and plain "Linux" when nothing is given.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm), kernel 6.1"},
        {"PRETTY_NAME='Single quoted'\n", "Single quoted, kernel 6.1"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n", "Say \"hi\" $HOME, kernel 6.1"},
        {"PRETTY_NAME=Unquoted\n", "Unquoted, kernel 6.1"},
        {"MY_PRETTY_NAME=\"wrong\"\nNAME=Alpine\nVERSION_ID=3.19\n", "Alpine 3.19, kernel 6.1"},
        {"", "Linux, kernel 6.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(OSVersion::Describe(c.osRelease, "6.1"), c.expected) << c.osRelease;
}

TEST(SystemInfo, MacOsNamesAreKeptForVersionTexts) {
    EXPECT_FALSE(OSVersion::IsBigSurOrLater());
    struct Case {
        int major, minor;
        const char* name;
    };
    const Case cases[] = {{10, 13, nullptr},     {10, 14, "Mojave"},   {10, 15, "Catalina"}, {10, 16, "Big Sur"},
                          {11, 7, "Big Sur"},    {12, 0, "Monterey"}, {13, 1, "Ventura"},   {14, 2, "Sonoma"},
                          {15, 0, "Sequoia"},    {16, 0, nullptr}};
    for (const Case& c : cases) {
        const char* name = qdrm::lib::GetFriendlyName(c.major, c.minor);
        EXPECT_STREQ(name, c.name) << c.major << "." << c.minor;
    }
    // The table has already recorded versions, so going back to 10.15 shows that a later call
    // replaces an earlier one.
    qdrm::lib::GetFriendlyName(10, 15);
    EXPECT_FALSE(OSVersion::IsBigSurOrLater());
    qdrm::lib::GetFriendlyName(14, 2);
    // The major version sits above the low 16 bits: 14.2 gives 917504 + 2 = 917506.
    EXPECT_EQ(OSVersion::GetMacOSVersion(), (14u << 16) | 2u);
    EXPECT_TRUE(OSVersion::IsBigSurOrLater());
}

TEST(SystemInfo, ProcessorMatchesWhatItReports) {
#if defined(__x86_64__)
    EXPECT_EQ(qdrm::lib::CPUInfo::Architecture(), "x64");
    std::istringstream cpuinfo(TempFolder::Read("/proc/cpuinfo"));
    std::string line, flags;
    while (std::getline(cpuinfo, line)) {
        const std::string key = Trim(line.substr(0, line.find(':')));
        const std::string value = line.find(':') == std::string::npos ? "" : Trim(line.substr(line.find(':') + 1));
        // There is one flags line per logical processor, and the first is kept. The added spaces
        // allow whole-word searches: " aes " is not found inside "vaes".
        if (key == "flags" && flags.empty()) flags = " " + value + " ";
    }
    // The brand string straight from the processor (a hypervisor may show the kernel
    // another "model name" than user space sees).
    unsigned int brand[12] = {};
    // Each of the three leaves fills four registers, 16 bytes, which makes 48 in total.
    for (unsigned int leaf = 0; leaf < 3; ++leaf)
        __get_cpuid(0x80000002 + leaf, &brand[leaf * 4], &brand[leaf * 4 + 1], &brand[leaf * 4 + 2], &brand[leaf * 4 + 3]);
    // The text may fill all 48 bytes without a terminator, so strnlen bounds the read.
    const std::string processor = Trim(std::string(reinterpret_cast<const char*>(brand), strnlen(reinterpret_cast<const char*>(brand), 48)));
    EXPECT_EQ(qdrm::lib::CPUInfo::Description(), processor);
    EXPECT_FALSE(processor.empty());

    const auto features = qdrm::lib::CPUInfo::Features();
    EXPECT_TRUE(std::is_sorted(features.begin(), features.end()));
    for (const char* common : {"sse2", "avx2", "aes"}) {
        const bool listed = std::find(features.begin(), features.end(), common) != features.end();
        // Checked both ways: a feature must be listed exactly when the kernel lists it.
        EXPECT_EQ(listed, flags.find(std::string(" ") + common + " ") != std::string::npos) << common;
    }
#else
    GTEST_SKIP() << "the processor description is read on x86 only";
#endif
}

}  // namespace
