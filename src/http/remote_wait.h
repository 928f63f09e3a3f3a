// A worker about to wait on a remote peer (a shared store in another process)
// calls beforeRemoteWait(). Its server then makes sure that another worker
// serves the epoll set meanwhile, starting one when none is idle, so that the
// cores stay busy while requests wait on the network. The pool grows for such
// waits only while its threads and the held blocking slots stay under three
// quarters of the thread ceiling (thread_budget.h): the rest is left to
// blocking slots and to everything else. Outside a server's worker the call
// does nothing.
//
// Shared state: the calling thread's server, one thread-local pointer set by
// each worker for its whole life (worker_pool.cpp).
#pragma once

namespace http {

class Server;

void beforeRemoteWait();
// Installs (or with nullptr removes) the calling thread's server.
void setRemoteWaitServer(Server* server);

}  // namespace http
