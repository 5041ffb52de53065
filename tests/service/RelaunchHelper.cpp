// First start: records its arguments through the service framework and relaunches.
// Second start: prints what it was given.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/Service_Linux.h"
#include "qdrmplatform/service/InMemoryServiceManager.h"

int main(int argc, char** argv) {
    // The environment outlives the replaced process image, so finding this variable set means the
    // second start; its value is the first start's process id.
    if (const char* first = std::getenv("QDRM_RELAUNCHED_FROM")) {
        std::printf("relaunched from %s as %d:", first, static_cast<int>(::getpid()));
        for (int i = 0; i < argc; ++i) std::printf(" [%s]", argv[i]);
        std::printf("\n");
        return 0;
    }
    ::setenv("QDRM_RELAUNCHED_FROM", std::to_string(::getpid()).c_str(), 1);
    boost::system::error_code ec;
    qdrm::service::ServiceInstaller installer("relaunch-helper", ec);
    qdrm::service::Service_Linux service(installer, true, true, false,
                                         std::make_unique<qdrm::platform::InMemoryServiceManager>(false));
    service.Start(argc, argv);
    // Text still in the stdio buffer would vanish with the old process image.
    std::fflush(stdout);
    service.Relaunch();
    // Reached only when Relaunch returns; the 3 below tells that apart from the second start's 0.
    std::printf("relaunch failed\n");
    return 3;
}
