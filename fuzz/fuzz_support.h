// What every fuzzer shares: a failed check that aborts, and a scratch file
// that a fuzzer rewrites for every input, removed when the fuzzer ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velm::fuzz {

// Aborts on any failure: a fuzzer without its file tests nothing.
inline void require(bool condition) {
    if (!condition) std::abort();
}

// Created in memory-backed /dev/shm where there is one: on a busy disk, tens of
// thousands of rewrites a second would wait on the disk instead of the code.
inline const std::string& scratchFile() {
    static const std::string path = [] {
        struct stat info {};
        std::string pattern = ::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm" : "/tmp";
        pattern += "/velm-fuzz-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        require(fd >= 0);
        ::close(fd);
        return pattern;
    }();
    static const bool removed = std::atexit([] { ::unlink(path.c_str()); }) == 0;
    (void)removed;
    return path;
}

// Replaces the scratch file's content with `bytes`; returns its path.
inline const std::string& writeScratch(std::string_view bytes) {
    const std::string& path = scratchFile();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr);
    require(bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    require(std::fclose(file) == 0);
    return path;
}

}  // namespace velm::fuzz
