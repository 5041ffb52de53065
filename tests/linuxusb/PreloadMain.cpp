// Runs the tests under umockdev's preload library, which shows the test bed as /sys and
// /dev and passes its uevents to netlink sockets: the program starts itself again with
// the library preloaded when it is not.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    constexpr const char* kLibrary = "libumockdev-preload.so.0";
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload")) {
        std::string value = kLibrary;
        if (preload && *preload) value += std::string(":") + preload;
        ::setenv("LD_PRELOAD", value.c_str(), 1);
        // AddressSanitizer wants its runtime first among the libraries; the preload comes first here.
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        ::setenv("ASAN_OPTIONS", (asan.empty() ? asan : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
        // ThreadSanitizer cannot see how umockdev's worker thread and GLib synchronise.
        std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
        ::setenv("TSAN_OPTIONS",
                 (tsan.empty() ? tsan : tsan + " ").append("suppressions=" QDRM_LINUXUSB_TSAN_SUPPRESSIONS).c_str(), 1);
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
