// The installation's client record.
#pragma once

#include <string>

namespace velm {

struct ClientInfo {
    std::string product = "dedaru";
    std::string vendor;
    std::string jobId;
    std::string account;
    std::string reportUrl;
};

// Path of client-info.json. Set once by main before anything reads it; tests
// point it at their own file.
extern std::string PUBLIC_INFO;

inline constexpr const char* DEFAULT_PUBLIC_INFO =
    "/Library/Application Support/Velmora/public/client-info.json";

// Reads PUBLIC_INFO; every field that is missing, unreadable or of the wrong
// type keeps its default. Never fails.
ClientInfo loadClientInfo();

}  // namespace velm
