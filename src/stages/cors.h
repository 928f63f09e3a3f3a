// Stage 4, works before `next` or answers by itself. Every origin is allowed.
//  - no Origin: untouched;
//  - OPTIONS without Access-Control-Request-Method (not a preflight): Vary gets
//    Origin, then `next`;
//  - preflight (OPTIONS with it): answered here with 204, the three-name Vary,
//    Allow-Origin, Allow-Methods and the echoed request headers; `next` is not
//    called, so nothing behind this stage (log, routes) sees it;
//  - any other method with Origin: Allow-Origin and the echoed request headers,
//    then `next`.
// Credentials, exposed headers and a preflight max-age are never announced.
// Keeps no state.
#pragma once

#include <string_view>

#include "http/router.h"

namespace stages {

struct CorsSettings {
  std::string_view allowOrigin = "*";
  std::string_view allowMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";
};

http::RequestHandler cors(const CorsSettings& settings = {});

}  // namespace stages
