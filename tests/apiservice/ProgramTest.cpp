#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ChildProcess.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;

class ApiServiceProgram : public ::testing::TestWithParam<int> {};

TEST_P(ApiServiceProgram, PrintsItsBannerAndStopsCleanlyOnASignal) {
    ChildProcess service({QDRM_API_SERVICE_PATH});
    ASSERT_GT(service.Pid(), 0);
    ASSERT_TRUE(service.WaitForOutput("press Ctrl-C to stop", 10s)) << service.Output();
    EXPECT_EQ(service.Output().rfind("\nQuendariumApiService 3.24.0\n", 0), 0u) << service.Output();
    ASSERT_EQ(::kill(service.Pid(), GetParam()), 0);
    const int status = service.Wait(10s);
    ASSERT_NE(status, -1) << "the service did not stop";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(service.Output().find("Stopped."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ApiServiceProgram, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST(ApiServiceProgram, RefusesToStartInAFolderEveryUserMayWriteTo) {
    qdrm::test::TempFolder root;
    const auto shared = root / "shared";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    std::filesystem::copy_file(QDRM_API_SERVICE_PATH, shared / "QuendariumApiService");

    ChildProcess service({(shared / "QuendariumApiService").string()});
    ASSERT_GT(service.Pid(), 0);
    const int status = service.Wait(10s);
    ASSERT_NE(status, -1) << "the service kept running";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(service.Output().find("cannot use the folder " + shared.string() + ": the folder is writable by every user"),
              std::string::npos)
        << service.Output();
    EXPECT_FALSE(std::filesystem::exists(shared / "crash-reports"));
}

}  // namespace
