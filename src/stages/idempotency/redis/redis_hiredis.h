// Small pieces shared by the code that calls hiredis's blocking API: its
// time-outs as a timeval, the cause of a failed call, and owners of its
// context and reply objects.
#pragma once

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace stages {

inline timeval hiredisTimeout(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Why a call on context failed, as one short text.
inline std::string hiredisCause(const redisContext* context) {
  if (context == nullptr || context->err == 0) return "connection lost";
  // A read past the time-out: the socket's time-out shows as EAGAIN.
  if (context->err == REDIS_ERR_IO && std::strcmp(context->errstr, std::strerror(EAGAIN)) == 0) return "timed out";
  return context->errstr;
}

struct HiredisReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using HiredisReply = std::unique_ptr<redisReply, HiredisReplyFree>;

struct HiredisContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using HiredisContext = std::unique_ptr<redisContext, HiredisContextFree>;

}  // namespace stages
