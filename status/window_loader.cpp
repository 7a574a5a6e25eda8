// Window mode of velm-status: loads the Qt window module that is installed beside the program.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "probe/assessment.h"
#include "reports/client_info.h"
#include "window_mode.h"
#include "window_module.h"

namespace velm {

int runWindowMode(int argc, char** argv) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        std::fprintf(stderr, "velm-status: cannot find the status window: %s\n", error.message().c_str());
        return exit_code::noWindow;
    }
    const std::string module = (program.parent_path() / VELM_WINDOW_MODULE).lexically_normal().string();
    // Symbols bound as they are first used, as for a program's own libraries: binding all
    // of Qt up front would cost the window's start several milliseconds.
    void* handle = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "velm-status: the status window cannot be loaded: %s\n", dlerror());
        return exit_code::noWindow;
    }
    // Not closed again: Qt leaves exit handlers and threads behind that need the code.
    VelmWindowEntry entry = nullptr;
    if (void* symbol = dlsym(handle, VELM_WINDOW_ENTRY); symbol != nullptr) {
        entry = reinterpret_cast<VelmWindowEntry>(symbol);
    }
    if (entry == nullptr) {
        std::fprintf(stderr, "velm-status: %s is not a status window module\n", module.c_str());
        return exit_code::noWindow;
    }

    std::vector<const char*> candidates;
    for (const std::string& candidate : TAILSCALE_CANDIDATES) candidates.push_back(candidate.c_str());
    return entry(argc, argv, PUBLIC_INFO.c_str(), candidates.data(), candidates.size());
}

}  // namespace velm
