#pragma once
// The JSON message codec of the Master Node's task service: messages travel as JSON texts instead
// of Protocol Buffers, under the codec name "json" (content-type application/grpc+json).
//
// Codec keeps no state; one instance may serve any number of calls on any thread.

#include <string>
#include <string_view>

#include "pkg/core/core.hpp"
#include "pkg/h2grpc/h2grpc.hpp"

namespace zelvorant::rpcjson {

// The codec name, and so the content subtype the channel sends.
inline constexpr std::string_view kCodecName = "json";

// A message the JSON codec can carry: it writes itself as one JSON object and reads itself from a
// parsed JSON object (the codec hands over only objects; a JSON null leaves the message as is).
class Message : public h2grpc::Message {
 public:
  virtual void WriteJSON(core::JsonWriter& w) const = 0;
  [[nodiscard]] virtual core::Result<void> ReadJSON(const core::Json& object) = 0;
};

// One byte string per message.
class Codec final : public h2grpc::Codec {
 public:
  std::string Name() const override;
  core::Result<std::string> Marshal(const h2grpc::Message& msg) const override;
  core::Result<void> Unmarshal(std::string_view data, h2grpc::Message& msg) const override;
};

}  // namespace zelvorant::rpcjson
