// A desktop scene inside a private view (velm::test::Sandbox): X servers with
// cookies, processes of an unprivileged "customer" (uid 1000) with the
// environment a desktop session gives them, and logind's state files. The
// programs under test then run from an empty environment, as root or as the
// customer.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "sandbox.h"

namespace velm::test {

inline constexpr const char* CUSTOMER_UID = "1000";
inline constexpr const char* CUSTOMER_HOME = "/tmp/home/customer";
// The runtime folder logind would keep for the customer.
inline constexpr const char* CUSTOMER_RUNTIME = "/run/user/1000";

// Shell functions for scene scripts:
//   cookie FILE DISPLAY          a fresh cookie for DISPLAY in FILE (mode 644)
//   xserver N [-auth FILE] ARGS  Xvfb on :N, once it answers
//   user_xserver UID N [-auth FILE] ARGS  the same, run by UID
//   session_process UID VAR=...  a process of UID with exactly that environment
//   compositor [RUNTIME]         the customer's headless sway, at RUNTIME/wayland-1
//                                (RUNTIME: /tmp/rt)
//   stale_socket PATH            a socket nobody listens on
std::string scenePrelude();

// The seat0 file naming `active` as its active session (none: no ACTIVE line),
// a session of `uid`'s.
std::string seatFile(const std::optional<std::string>& active, const std::string& sessions,
                     const std::string& uid = CUSTOMER_UID);

// A session file of the customer (or of `uid`); `extra` lines go at the end.
std::string sessionFile(const std::string& type, const std::string& state, const std::string& extra,
                        const std::string& uid = CUSTOMER_UID);

// A view with the customer in /etc/passwd (a member of group 1500 too), its
// home folder, and `files` (path -> content) in place; with `runtimeFolder`,
// the customer's CUSTOMER_RUNTIME as logind makes it.
std::unique_ptr<Sandbox> sceneView(const std::map<std::string, std::string>& files, bool runtimeFolder = false);

// Runs `scene` (shell lines), then `command` (shell words) from `env -i`.
Captured runScene(const Sandbox& box, const std::string& scene, const std::string& command);

// The "key=value" lines of `text`.
std::map<std::string, std::string> keyValues(const std::string& text);

}  // namespace velm::test
