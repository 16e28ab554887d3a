#pragma once
// Starting a cpp-httplib server on loopback for a test. Header-only, so only the test programs
// that run such a server need cpp-httplib (their CMake links its pkg-config target).

#include <httplib.h>

#include <thread>

#include "tests/support/support.hpp"

namespace zelvorant::testsupport {

// Binds srv to 127.0.0.1 on a free port, runs its accept loop on `thread` and returns the port
// once the loop runs (a stop() before that would be lost and the join would never return);
// 0 when it could not bind or start.
inline int ListenOnLoopback(httplib::Server& srv, std::thread& thread) {
  const int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 0;
  thread = std::thread([&srv] { srv.listen_after_bind(); });
  return WaitUntil([&srv] { return srv.is_running(); }) ? port : 0;
}

}  // namespace zelvorant::testsupport
