// A stand-in for the share writer's helper: it hands the socket it was
// started with (fd 3) to the test that listens at "<its own path>.sock",
// and stays until it is killed or the test lets it go, so that the pool
// sees a process it can kill by its pid while the test answers in its place.
#include "sharewriter/fd_passing.h"

#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <csignal>
#include <unistd.h>

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A stand-in for a helper, never for the launcher (started with an
    // argument): that ends at once, so the pool starts its helpers itself.
    if (argc != 1) return 2;
    // As the real helper: started with the pool's socket as fd 3, or not at all.
    struct stat st {};
    if (::fstat(3, &st) != 0 || !S_ISSOCK(st.st_mode)) return 2;
    const std::string path = std::string(argv[0]) + ".sock";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return 2;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
    char byte = 'h';
    if (!backup::sharewire::SendWithFd(s, std::string(1, byte), 3)) return 2;
    ::close(3);  // the test's copy is the pool's peer now
    while (::read(s, &byte, 1) > 0) {
    }
    return 0;
}
