// Writing an RGB image as a PNG file.
#pragma once

#include <string>

#include "grab.h"
#include "result.h"
#include "unique_fd.h"

namespace velm::capture {

// Writes `image` to `path` by way of a temporary file beside it, so `path`
// either gets the whole picture or stays as it was. The file is readable by
// its owner alone (0600). Fails with the reason.
velm::Status writePng(const RgbImage& image, const std::string& path);

// Writes `image` as PNG to the file open at `fd` (which stays open).
velm::Status encodePng(const RgbImage& image, int fd);

// A file being written beside the one it will replace, as writePng does.
struct PendingFile {
    std::string path;  // what it will be
    std::string temp;  // where it is written meanwhile
    UniqueFd fd;
};
// The temporary file for `path`, empty and open for writing.
velm::Result<PendingFile> beginFile(const std::string& path);
// Closes it and puts it in place; on failure it is removed.
velm::Status finishFile(PendingFile& file);
// Removes it, leaving `path` as it was.
void dropFile(PendingFile& file);

}  // namespace velm::capture
