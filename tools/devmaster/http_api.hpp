#pragma once
// The Master Node's HTTP API, the portal's complete-registration page and the
// loopback-only admin API, installed on a cpp-httplib server.

#include <functional>
#include <string>

#include <httplib.h>

#include "tools/devmaster/state.hpp"

namespace zelvorant::devmaster {

// What the HTTP side needs from the rest of the server.
struct HttpHooks {
  std::string signupToken;                   // empty: no token required
  std::function<std::string()> portalUrl;    // address of the complete-registration page
  std::function<size_t()> grpcConnections;   // open task-service connections
  std::function<size_t()> dropConnections;   // closes them, returns how many
  std::function<void(bool)> setFrozen;       // freezes the task-service traffic
};

// `state` must outlive `server`.
void InstallHttpApi(httplib::Server& server, State& state, HttpHooks hooks);

}  // namespace zelvorant::devmaster
