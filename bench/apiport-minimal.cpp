// The minimal server of one protocol (ApiportMinimal.h) as a program of its own, linked
// with Boost alone: a baseline that stays the same code, laid out the same way, whatever
// the service's libraries become (bench-apiport --minimal=program).
//   apiport-minimal <http|raw|websocket> <body> <request bytes>
// prints "port N" once it listens, then serves until it is ended.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ApiportMinimal.h"

int main(int argc, char** argv) {
    qdrm::bench::Transport transport;
    if (argc != 4 || !qdrm::bench::TransportNamed(argv[1], transport)) {
        std::fprintf(stderr, "usage: apiport-minimal <http|raw|websocket> <body> <request bytes>\n");
        return 2;
    }
    qdrm::bench::MinimalServer server(transport, argv[2], std::strtoul(argv[3], nullptr, 10));
    std::printf("port %u\n", static_cast<unsigned>(server.Port()));
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
