#include "stages/idempotency/key_owner.h"

namespace stages {
namespace {

thread_local const void* tOwner = nullptr;
thread_local const char tThread = 0;  // its address names the thread

}  // namespace

const void* KeyOwner::current() { return tOwner != nullptr ? tOwner : &tThread; }

KeyOwner::Scope::Scope(const void* owner) : saved_(tOwner) { tOwner = owner; }

KeyOwner::Scope::~Scope() { tOwner = saved_; }

}  // namespace stages
