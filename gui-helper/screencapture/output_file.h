// The file a picture goes to, made so that no one but its writer (and root)
// decides where it lands, and so that it appears whole or not at all.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/account.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace velm::helper::screencapture {

class OutputFile {
public:
    // An unnamed file, readable by its owner alone, in the folder of `path`,
    // made with the rights of `writer` (this process's own when nothing).
    // The folder is reached from "/" one name at a time: every folder on the
    // way must be root's or the writer's and writable by nobody else (a
    // sticky one such as /tmp excepted), and every symbolic link root's or the
    // writer's; otherwise another user could send the picture elsewhere, and
    // the path is refused with the reason.
    static velm::Result<OutputFile> create(const std::string& path, const std::optional<Account>& writer);

    int fd() const { return fd_.get(); }
    // Gives the file its name, replacing a file of that name, with the
    // writer's rights. A file never committed leaves nothing behind.
    velm::Status commit();

    OutputFile(OutputFile&&) = default;
    OutputFile& operator=(OutputFile&&) = default;
    ~OutputFile();

private:
    OutputFile() = default;
    std::optional<Account> writer_;
    UniqueFd folder_;
    std::string name_;
    UniqueFd fd_;
    // Where a file system without unnamed files has it meanwhile.
    std::string temp_;
};

}  // namespace velm::helper::screencapture
