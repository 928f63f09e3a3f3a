/*
 * Stores one keeper pointer per thread, so threads never see each other's.
 */
#include "http/line_sink.h"

namespace http {
namespace {

// Borrowed, never deleted here: replace or clear it before the keeper dies.
thread_local LineKeeper* tKeeper = nullptr;

}  // namespace

LineKeeper* LineKeeper::current() { return tKeeper; }

void LineKeeper::setCurrent(LineKeeper* keeper) { tKeeper = keeper; }

}  // namespace http
