// First process inside a test sandbox: sets up the private network, then runs
// the program under test and ends with its exit status.
//
//   velm-sandbox-init [--addr A.B.C.D/N]... [--listen PORT]... [--argv0 NAME] -- PROGRAM [ARG]...
//
// --addr adds an IPv4 address to the loopback interface (as an alias, lo:1, lo:2, ...);
// --listen keeps a TCP listener on 127.0.0.1:PORT open while the program runs;
// --argv0 is what the program sees as its argument 0 (default: PROGRAM).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "velm-sandbox-init: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(125);
}

[[noreturn]] void usage() {
    std::fputs("usage: velm-sandbox-init [--addr CIDR]... [--listen PORT]... [--argv0 NAME] -- PROGRAM [ARG]...\n",
               stderr);
    std::exit(125);
}

sockaddr_in ipv4(in_addr_t address) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    return sin;
}

void addAddress(const std::string& cidr, int index) {
    std::size_t slash = cidr.find('/');
    std::string host = cidr.substr(0, slash);
    int prefix = slash == std::string::npos ? 32 : std::atoi(cidr.c_str() + slash + 1);
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1 || prefix < 0 || prefix > 32) usage();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", index);
    sockaddr_in sin = ipv4(address.s_addr);
    std::memcpy(&request.ifr_addr, &sin, sizeof sin);
    if (ioctl(fd, SIOCSIFADDR, &request) != 0) fail("add address " + cidr);
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    sin = ipv4(htonl(mask));
    std::memcpy(&request.ifr_netmask, &sin, sizeof sin);
    if (ioctl(fd, SIOCSIFNETMASK, &request) != 0) fail("set netmask of " + cidr);
    close(fd);
}

void listenOn(int port) {
    if (port <= 0 || port > 65535) usage();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin = ipv4(htonl(INADDR_LOOPBACK));
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 64) != 0)
        fail("listen on port " + std::to_string(port));
    // Left open on purpose: it lives as long as this process.
}

}  // namespace

int main(int argc, char** argv) {
    std::string argv0;
    bool listening = false;
    int aliases = 0;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") break;
        if (i + 1 >= argc) usage();
        if (arg == "--addr") addAddress(argv[++i], ++aliases);
        else if (arg == "--listen") listenOn(std::atoi(argv[++i])), listening = true;
        else if (arg == "--argv0") argv0 = argv[++i];
        else usage();
    }
    if (i + 1 >= argc) usage();
    std::vector<char*> args(argv + i + 1, argv + argc);
    args.push_back(nullptr);
    const char* program = args[0];
    if (!argv0.empty()) args[0] = argv0.data();

    // Without a listener to hold, the program simply takes this process's place.
    if (!listening) {
        execv(program, args.data());
        fail(std::string("run ") + program);
    }
    pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        execv(program, args.data());
        std::fprintf(stderr, "velm-sandbox-init: run %s: %s\n", program, std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) fail("wait");
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
