// Owners of libpq's handles: a connection is finished and a result cleared when
// its owner goes.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace persistence {

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

}  // namespace persistence
