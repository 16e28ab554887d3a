#pragma once
// The task service zelvorant.master.v1.MasterNodeService on the gRPC generic callback
// API: request and response bodies are JSON texts in raw ByteBuffers, so no protobuf
// type is involved and any content-subtype (application/grpc, application/grpc+json)
// is served.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>

#include "tools/devmaster/state.hpp"

namespace zelvorant::devmaster {

// Runs callbacks after a delay on one thread of its own, so that a delayed answer never
// blocks a gRPC callback thread.
class DelayQueue {
 public:
  DelayQueue();
  ~DelayQueue();
  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs everything still waiting now; later callbacks run at once on the caller.
  void Stop();

 private:
  void run(std::stop_token stop);

  std::mutex mu_;  // guards items_ and stopped_
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> items_;
  bool stopped_ = false;
  std::jthread thread_;
};

class TaskService final : public grpc::CallbackGenericService {
 public:
  explicit TaskService(State& state) : state_(state) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
  // Answers the calls still waiting out a delay; call before shutting the server down.
  void StopDelays() { delays_.Stop(); }

  State& state() { return state_; }
  DelayQueue& delays() { return delays_; }

 private:
  State& state_;
  DelayQueue delays_;
};

}  // namespace zelvorant::devmaster
