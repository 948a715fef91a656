// quintarel-test-netns NETNS PROGRAM [ARGS...]
// Runs PROGRAM inside the network namespace NETNS (made with "ip netns add") and inside a mount
// namespace of its own with a private tmpfs on /run/wireguard, as several daemons on one machine
// need. Without a shell, so that the tests start exactly the program they name.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s NETNS PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    std::string path = std::string("/run/netns/") + argv[1];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "enter %s: %s\n", path.c_str(), std::strerror(errno));
        return 2;
    }
    ::close(fd);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "mount namespace: %s\n", std::strerror(errno));
        return 2;
    }
    ::mkdir("/run/wireguard", 0755);
    if (::mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "mount /run/wireguard: %s\n", std::strerror(errno));
        return 2;
    }
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "exec %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
