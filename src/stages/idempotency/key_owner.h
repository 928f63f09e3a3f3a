// Who holds a key of a shared store: the request. One request's calls to the
// store run on several threads of the blocking pool, one after another, so the
// thread cannot say; the replay stage names the request around each call.
#pragma once

namespace stages {

class KeyOwner {
 public:
  // The request the calling thread works for, else the thread itself.
  static const void* current();

  // Names owner as the calling thread's request until it ends.
  class Scope {
   public:
    explicit Scope(const void* owner);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const void* saved_;
  };
};

}  // namespace stages
