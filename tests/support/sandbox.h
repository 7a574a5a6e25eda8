// A private view of the file system and the network for running a real program
// at the real fixed paths it uses, built with bubblewrap (bwrap).
//
// The view starts from read-only binds of the host's /usr, /etc and the /lib*,
// /bin and /sbin entries (symbolic links stay links), a fresh /proc, /dev and
// /tmp, and the build folder (with bin/) read-only at its own path. Everything
// else is absent and the view is read-only outside /tmp. It has private PID,
// IPC, UTS and network namespaces: the network is the loopback interface with
// 127.0.0.1 only, the host name is "velm-sandbox", and every process in the view
// ends when the run ends or the test process dies.
//
// `put`, `bind`, `makeDir` and `hide` change the view at any path without
// writing to the host: the deepest bound host directory on the way to such a
// path is replaced, in the view only, by a tmpfs holding links to its other
// entries. Paths through the top-level links are followed (/bin/x is /usr/bin/x
// where /bin links to usr/bin).
//
//     velm::test::Sandbox box;
//     box.put("/usr/local/bin/tailscale", script, 0755)
//        .hide("/usr/bin/tailscale")
//        .addAddress("100.100.1.2/32")
//        .listenTcp(22);
//     velm::test::Launch launch;
//     launch.argv = {velm::test::binDir() + "/velm-status", "--check"};
//     velm::test::Captured r = box.run(launch);
//
// Building a view needs root; tests call `unavailableReason()` first and skip
// with its text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace velm::test {

class Sandbox {
public:
    // Why no sandbox can be made on this machine, or nothing when one can.
    // Tried once per process with a view that adds an address and listens.
    static std::optional<std::string> unavailableReason();

    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // A file with `content` and permission bits `mode` at `path`, read-only.
    Sandbox& put(const std::string& path, const std::string& content, unsigned mode = 0644);
    // The host file, directory, FIFO or socket `hostPath` at `path`.
    Sandbox& bind(const std::string& hostPath, const std::string& path, bool writable = false);
    // An empty directory at `path`.
    Sandbox& makeDir(const std::string& path);
    // An empty directory at `path` that the view may write to, of `owner`
    // (its user and group) with permission bits `mode`.
    Sandbox& ownedDir(const std::string& path, uid_t owner, unsigned mode);
    // Nothing at `path`, whatever the host has there.
    Sandbox& hide(const std::string& path);

    Sandbox& hostName(const std::string& name);
    // An IPv4 address with prefix ("100.100.1.2/32") on the loopback interface.
    Sandbox& addAddress(const std::string& cidr);
    // Something accepting TCP connections on 127.0.0.1:`port` while the program runs
    // (connections complete in the kernel and are never read).
    Sandbox& listenTcp(std::uint16_t port);

    // Runs launch.argv inside the view: argv[0] is a path in the view, `argv0`
    // (when not empty) is what the program sees as its argument 0. The
    // environment is the test's with launch.env applied. If the view cannot be
    // built, the result has exit status 1 and bwrap's message on standard error.
    Captured run(const Launch& launch, const std::string& argv0 = "") const;

    // The command line that `run` executes, for callers with a launcher of their own.
    std::vector<std::string> commandLine(const std::vector<std::string>& argv, const std::string& argv0 = "") const;

private:
    struct Edit {
        enum Kind { Bind, WritableBind, Dir, Hide } kind;
        std::string path;      // in the view
        std::string hostPath;  // for the binds
    };
    std::unique_ptr<TempDir> staging_;  // content of `put`, bound from here
    std::vector<Edit> edits_;
    std::string hostName_ = "velm-sandbox";
    std::vector<std::string> addresses_;
    std::vector<std::uint16_t> ports_;
    int staged_ = 0;
};

}  // namespace velm::test
