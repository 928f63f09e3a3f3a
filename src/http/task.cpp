#include "http/task.h"

#include <array>
#include <new>

namespace http::detail {
namespace {

// Frames by size class of 64 bytes, up to 2 KiB; larger ones go to the
// allocator. A few per class are kept: enough for the chains one thread has
// in flight at once, bounded so a burst leaves no lasting cost.
constexpr std::size_t kClassBytes = 64;
constexpr std::size_t kClasses = 32;
constexpr std::size_t kKeptPerClass = 64;

struct FreeFrame {
  FreeFrame* next;
};

struct FrameCache {
  std::array<FreeFrame*, kClasses> heads{};
  std::array<std::size_t, kClasses> counts{};
  ~FrameCache() {
    for (FreeFrame* f : heads) {
      while (f != nullptr) {
        FreeFrame* next = f->next;
        ::operator delete(static_cast<void*>(f));
        f = next;
      }
    }
  }
};

thread_local FrameCache tCache;

std::size_t classOf(std::size_t size) { return (size + kClassBytes - 1) / kClassBytes - 1; }

}  // namespace

void* allocateFrame(std::size_t size) {
  std::size_t c = classOf(size);
  if (c >= kClasses) return ::operator new(size);
  if (FreeFrame* f = tCache.heads[c]) {
    tCache.heads[c] = f->next;
    --tCache.counts[c];
    return f;
  }
  return ::operator new((c + 1) * kClassBytes);
}

void freeFrame(void* frame, std::size_t size) noexcept {
  std::size_t c = classOf(size);
  if (c >= kClasses || tCache.counts[c] == kKeptPerClass) {
    ::operator delete(frame);
    return;
  }
  auto* f = static_cast<FreeFrame*>(frame);
  f->next = tCache.heads[c];
  tCache.heads[c] = f;
  ++tCache.counts[c];
}

}  // namespace http::detail
