/*
 * Resolves /proc/self/exe to the running program's file, joins the relative path to its folder,
 * and opens that module with dlopen before looking up the requested symbol.
 */
#include "common/module.h"

#include <dlfcn.h>

#include <filesystem>

namespace velm {

Result<void*> loadBesideProgram(const std::string& relative, const char* entry, bool lazy) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Error{"cannot find the program's own file: " + error.message()};
    const std::string path = (program.parent_path() / relative).lexically_normal().string();
    // RTLD_LOCAL keeps the module's symbols out of the global namespace, so modules loaded later
    // cannot bind to them.
    void* handle = dlopen(path.c_str(), (lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
    if (!handle) return Error{dlerror()};
    void* symbol = dlsym(handle, entry);
    if (!symbol) return Error{path + " has no " + entry};
    return symbol;
}

}  // namespace velm
