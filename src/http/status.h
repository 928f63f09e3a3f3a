// HTTP status codes and their reason phrases.
#pragma once

#include <string_view>

namespace http {

// The reason phrase of a status; empty for a code without one.
std::string_view statusText(int code);
// The phrase for the status line: "Unknown Status Code" for a code without one.
std::string_view statusLineText(int code);
// Answers with these statuses carry no body and no Content-Length.
inline bool statusHasNoBody(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

}  // namespace http
