// The number of CPUs this process may run on (its affinity mask, else the
// online CPUs; at least 1).
#pragma once

namespace http {

int availableCpus();

}  // namespace http
