/*
 * Resolves an endpoint setting to one host and port, trying the listed sentinels in order and
 * stopping at the first that names a primary. ask() holds one blocking exchange with a sentinel
 * and sorts its outcome into an address, a passing failure or a lasting one. locatePrimary()
 * gathers the failure texts and combines their kinds, so a single passing failure makes the whole
 * result passing.
 */
#include "stages/idempotency/redis/redis_sentinel.h"

#include <charconv>
#include <string>

#include "stages/idempotency/redis/redis_hiredis.h"

namespace stages {
namespace {

enum class Answer { kAddress, kPassing, kLasting };

// One sentinel's answer: the primary's address, or why not in why.
Answer ask(const RedisAddress& sentinel, const std::string& name, const SentinelSettings& settings,
           RedisAddress& primary, std::string& why) {
  HiredisContext c(
      redisConnectWithTimeout(sentinel.host.c_str(), sentinel.port, hiredisTimeout(settings.connectTimeout)));
  // hiredis may return no context at all or one with err set; the command time-out is set
  // separately, as the first covers only connecting.
  if (!c || c->err != 0 || redisSetTimeout(c.get(), hiredisTimeout(settings.commandTimeout)) != REDIS_OK) {
    why = hiredisCause(c.get());
    return Answer::kPassing;
  }
  const char* argv[] = {"SENTINEL", "get-master-addr-by-name", name.c_str()};
  const std::size_t lengths[] = {8, 23, name.size()};
  HiredisReply reply(static_cast<redisReply*>(redisCommandArgv(c.get(), 3, argv, lengths)));
  if (!reply) {
    why = hiredisCause(c.get());
    // Closed at once, or another protocol: not a sentinel at all.
    bool lasting = c->err == REDIS_ERR_EOF || c->err == REDIS_ERR_PROTOCOL;
    return lasting ? Answer::kLasting : Answer::kPassing;
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    // A Redis that is no sentinel says "unknown command"; a sentinel with a password, NOAUTH.
    why.assign(reply->str, reply->len);
    return Answer::kLasting;
  }
  // A name the sentinel does not know gets a nil reply, not an array; the count is tested before
  // the elements are touched.
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || reply->element[0]->type != REDIS_REPLY_STRING ||
      reply->element[1]->type != REDIS_REPLY_STRING) {
    why = "does not know \"" + name + "\"";
    return Answer::kLasting;
  }
  const redisReply& port = *reply->element[1];
  int number = 0;
  auto [end, ec] = std::from_chars(port.str, port.str + port.len, number);
  // from_chars stops at the first non-digit, so "6379x" fails on end, while "70000" parses and
  // fails on the range.
  if (ec != std::errc() || end != port.str + port.len || number < 1 || number > 65535) {
    why = "named a port that is no port";
    return Answer::kPassing;
  }
  primary.host.assign(reply->element[0]->str, reply->element[0]->len);
  primary.port = number;
  return Answer::kAddress;
}

}  // namespace

http::Error locatePrimary(const RedisEndpoint& setting, RedisEndpoint& primary, const SentinelSettings& settings,
                          bool* lasting) {
  if (lasting != nullptr) *lasting = false;
  // Copied whole, so the credentials and database carry over; an answer replaces only host and
  // port.
  primary = setting;
  if (!setting.viaSentinels()) return {};
  primary.sentinels.clear();
  std::string answers;
  bool allLasting = true;
  for (const RedisAddress& sentinel : setting.sentinels) {
    RedisAddress address;
    std::string why;
    Answer answer = ask(sentinel, setting.masterName, settings, address, why);
    if (answer == Answer::kAddress) {
      primary.host = std::move(address.host);
      primary.port = address.port;
      return {};
    }
    allLasting = allLasting && answer == Answer::kLasting;
    answers += (answers.empty() ? "" : "; ") + describe(sentinel) + ": " + why;
  }
  if (lasting != nullptr) *lasting = allLasting;
  return http::makeError("redis " + describe(setting) + ": no sentinel named the primary (" + answers + ")");
}

}  // namespace stages
