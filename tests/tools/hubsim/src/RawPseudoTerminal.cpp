/*
 * Opens a pseudo-terminal master, unlocks its slave and makes the line raw, closing the master
 * again if the slave cannot be prepared or named.
 */
#include "RawPseudoTerminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace qdrm::hubsim {

int OpenRawPseudoTerminal(std::string& slavePath) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return -1;
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return -1;
    }
    termios settings{};
    if (::tcgetattr(master, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(master, TCSANOW, &settings);
    }
    // Reached on success only, so a caller's string is unchanged when -1 is returned.
    slavePath = name;
    return master;
}

}  // namespace qdrm::hubsim
