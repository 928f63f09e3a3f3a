// Stage 3, works before `next`: sets a fixed list of protective response
// headers on every answer, replacing earlier values, then returns the result of
// `next` untouched. Keeps no state.
//
// Strict-Transport-Security, Content-Security-Policy and Permissions-Policy are
// deliberately absent: this service has no transport-security max-age, content
// policy or permissions policy to announce.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "http/router.h"

namespace stages {

struct SecurityHeadersSettings {
  // Set in this order.
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {"X-XSS-Protection", "0"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Cross-Origin-Embedder-Policy", "require-corp"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Origin-Agent-Cluster", "?1"},
      {"Referrer-Policy", "no-referrer"},
      {"X-DNS-Prefetch-Control", "off"},
      {"X-Download-Options", "noopen"},
      {"X-Permitted-Cross-Domain-Policies", "none"},
  };
};

http::RequestHandler securityHeaders(const SecurityHeadersSettings& settings = {});

}  // namespace stages
