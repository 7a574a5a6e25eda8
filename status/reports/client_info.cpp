#include "reports/client_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

namespace velm {

std::string PUBLIC_INFO = DEFAULT_PUBLIC_INFO;

namespace {

// The record is a handful of short strings; anything bigger is not ours.
constexpr std::size_t CLIENT_INFO_MAX_BYTES = std::size_t{1} << 20;

// The bytes of a regular file of at most `limit` bytes, or nothing. Opened
// non-blocking so that a FIFO or a device at the path can never stall the
// caller, and checked with fstat on the descriptor itself so that the answer
// describes what is actually read.
std::optional<std::string> readSmallRegularFile(const std::string& path, std::size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<std::size_t>(st.st_size) <= limit) {
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(st.st_size));
        char chunk[65536];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0) {
                if (bytes.size() + static_cast<std::size_t>(n) > limit) break;  // grew since fstat
                bytes.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0) {
                result = std::move(bytes);
                break;
            } else if (errno != EINTR) {
                break;
            }
        }
    }
    close(fd);
    return result;
}

// The value under `key` when it is a JSON string.
const std::string* stringAt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

ClientInfo loadClientInfo() {
    ClientInfo info;
    std::optional<std::string> bytes = readSmallRegularFile(PUBLIC_INFO, CLIENT_INFO_MAX_BYTES);
    if (!bytes) return info;
    nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return info;  // also a parse error, which comes back as "discarded"

    if (const std::string* product = stringAt(doc, "ProductName"); product && !product->empty())
        info.product = *product;
    if (const std::string* vendor = stringAt(doc, "VendorName")) info.vendor = *vendor;
    if (const std::string* jobId = stringAt(doc, "JobId")) info.jobId = *jobId;
    if (const std::string* account = stringAt(doc, "Account")) info.account = *account;
    if (const std::string* reportUrl = stringAt(doc, "ReportUrl")) info.reportUrl = *reportUrl;
    return info;
}

}  // namespace velm
