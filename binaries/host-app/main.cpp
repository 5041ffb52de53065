// Quendarium_Hub_API: the application that supplies the automation actions
// (Quendarium_Hub_API_Intents) to the system. It has nothing to do of its own: it tells
// what it is and ends.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kTitle = "Intents Package Application";
constexpr const char* kWebSite = "https://quendarium.example/";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "--about") != 0 && std::strcmp(argv[1], "--help") != 0)) {
        std::fprintf(stderr, "Usage: Quendarium_Hub_API [--about]\n");
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("Usage: Quendarium_Hub_API [--about]\nShows what this application is for.\n");
        return 0;
    }
    std::printf("%s\n\nThis application is only intended to supply the Quendarium Intents Package (%s) to the system. "
                "It has no meaningful user interface at this time.\n",
                kTitle, kWebSite);
    return 0;
}
