#include "screencapture/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

namespace velm::helper::screencapture {

namespace {

// More links than this on one path is a loop.
constexpr int LINK_LIMIT = 40;

std::string errnoText() { return std::strerror(errno); }

// Only root and the writer may change what a folder holds.
bool folderIsSafe(const struct stat& st, uid_t writer) {
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == writer) && !othersWrite;
}

std::deque<std::string> namesOf(const std::string& path) {
    std::deque<std::string> names;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) names.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return names;
}

// The folder `dir` (absolute), opened one name at a time from "/".
velm::Result<UniqueFd> openFolder(const std::string& dir, uid_t writer) {
    std::vector<UniqueFd> opened;
    opened.emplace_back(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!opened.back() || fstat(opened.back().get(), &st) != 0) return velm::Error{errnoText()};
    if (!folderIsSafe(st, writer)) return velm::Error{"another user may change the folder /"};
    std::deque<std::string> names = namesOf(dir);
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // Back to a folder already passed.
            if (opened.size() > 1) opened.pop_back();
            continue;
        }
        const int at = opened.back().get();
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return velm::Error{errnoText()};
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0 && st.st_uid != writer) return velm::Error{"the link " + name + " is another user's"};
            if (++links > LINK_LIMIT) return velm::Error{"too many links"};
            char target[PATH_MAX];
            const ssize_t n = readlinkat(at, name.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return velm::Error{errnoText()};
            const std::string to(target, static_cast<std::size_t>(n));
            if (to[0] == '/') opened.resize(1);
            auto more = namesOf(to);
            names.insert(names.begin(), more.begin(), more.end());
            continue;
        }
        UniqueFd next(openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next || fstat(next.get(), &st) != 0) return velm::Error{errnoText()};
        if (!folderIsSafe(st, writer)) return velm::Error{"another user may change the folder " + name};
        opened.push_back(std::move(next));
    }
    return std::move(opened.back());
}

std::string randomName() {
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto t = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(time(nullptr));
        std::memcpy(bytes, &t, std::min(sizeof t, sizeof bytes));
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name = ".velm-";
    for (const unsigned char b : bytes) name += {HEX[b >> 4], HEX[b & 15]};
    return name;
}

}  // namespace

velm::Result<OutputFile> OutputFile::create(const std::string& path, const std::optional<Account>& writer) {
    const auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return velm::Error{"the path names no file"};
    if (folder[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return velm::Error{errnoText()};
        folder = std::string(cwd) + "/" + folder;
    }
    OutputFile file;
    file.writer_ = writer;
    file.name_ = std::move(name);
    const FilesAs as(writer);
    if (!as.ok()) return velm::Error{"cannot take the caller's rights"};
    auto dir = openFolder(folder, writer ? writer->uid : geteuid());
    if (!dir) return velm::Error{dir.error()};
    file.folder_ = std::move(*dir);
    // A picture of the customer's screen is for the technician alone.
    file.fd_.reset(openat(file.folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!file.fd_ && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a hidden name until it is whole.
        file.temp_ = randomName();
        file.fd_.reset(openat(file.folder_.get(), file.temp_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.fd_) file.temp_.clear();
    }
    if (!file.fd_) return velm::Error{errnoText()};
    return file;
}

velm::Status OutputFile::commit() {
    const FilesAs as(writer_);
    if (!as.ok()) return velm::Error{"cannot take the caller's rights"};
    const int dir = folder_.get();
    if (!temp_.empty()) {
        if (renameat(dir, temp_.c_str(), dir, name_.c_str()) != 0) return velm::Error{errnoText()};
        temp_.clear();
        return velm::Done{};
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (linkat(AT_FDCWD, self.c_str(), dir, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return velm::Done{};
    if (errno != EEXIST) return velm::Error{errnoText()};
    // A file of that name is replaced in one step.
    const std::string temp = randomName();
    if (linkat(AT_FDCWD, self.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return velm::Error{errnoText()};
    if (renameat(dir, temp.c_str(), dir, name_.c_str()) != 0) {
        const int saved = errno;
        unlinkat(dir, temp.c_str(), 0);
        return velm::Error{std::strerror(saved)};
    }
    return velm::Done{};
}

OutputFile::~OutputFile() {
    if (!temp_.empty() && folder_) {
        const FilesAs as(writer_);
        unlinkat(folder_.get(), temp_.c_str(), 0);
    }
}

}  // namespace velm::helper::screencapture
