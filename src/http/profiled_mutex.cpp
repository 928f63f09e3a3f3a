#include "http/profiled_mutex.h"

namespace http {
namespace {
std::atomic<ContentionHook> gContentionHook{nullptr};
}  // namespace

void setContentionHook(ContentionHook hook) { gContentionHook.store(hook); }
ContentionHook contentionHook() { return gContentionHook.load(std::memory_order_relaxed); }

}  // namespace http
