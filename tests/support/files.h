// Files for tests: whole files read and written, lines, and fresh folders.
#pragma once

#include <string>
#include <vector>

namespace velm::test {

// The whole file, byte for byte; empty when it cannot be read.
std::string readFile(const std::string& path);
// Its lines, without their line ends.
std::vector<std::string> readLines(const std::string& path);
// Writes `content` to `path` (its folders made); `mode` applies when not 0.
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0);
// Whether anything is at `path`.
bool exists(const std::string& path);

// A fresh folder /tmp/velm-test-XXXXXX, removed with its contents on
// destruction. Each is noted (leftovers.h): a process still using one once it
// is removed was left behind.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file below the folder; `mode` applies when not 0.
    std::string write(const std::string& name, const std::string& content, unsigned mode = 0) const;

private:
    std::string path_;
};

}  // namespace velm::test
