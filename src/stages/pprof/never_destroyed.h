// Storage for a recorder's table that outlives static destruction: detached
// threads and the allocator hook may still record while the process exits.
#pragma once

#include <new>

namespace stages::pprof {

template <class T>
class NeverDestroyed {
 public:
  NeverDestroyed() { ::new (storage_) T(); }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace stages::pprof
