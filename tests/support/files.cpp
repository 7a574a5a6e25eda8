/*
 * Whole-file reading and writing plus temporary folders: each TempDir is noted as a test folder on
 * creation and removed recursively on destruction.
 */
#include "files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "leftovers.h"

namespace velm::test {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open yields no characters, so an unreadable file gives an empty
    // string.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
    const std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    if (mode != 0) chmod(path.c_str(), mode);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velm-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so path_ takes the filled-in name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    noteTestFolder(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content, unsigned mode) const {
    const std::string p = path_ + "/" + name;
    writeFile(p, content, mode);
    return p;
}

}  // namespace velm::test
