// The profile of the allocation sampler's stacks that /allocs and /heap share:
// the same period and scaling, either every sampled allocation since start or
// only the objects still live.
#pragma once

#include "stages/pprof/proto.h"

namespace stages::pprof {

enum class SpaceView { kAllocated, kInUse };

ProfileData spaceProfile(SpaceView view);

}  // namespace stages::pprof
