// The password file: lines "host:port:database:user:password", each of the
// first four fields a value or "*"; "\" escapes ":" and "\"; lines starting
// with "#" are skipped. Read only when no password is given.
#pragma once

#include <optional>
#include <string>

namespace persistence {

// The password of the first line that matches; a local socket matches the
// host "localhost". Nothing when the file cannot be read or no line matches.
std::optional<std::string> passwordFromFile(const std::string& file, const std::string& host,
                                            const std::string& port, const std::string& database,
                                            const std::string& user);

}  // namespace persistence
