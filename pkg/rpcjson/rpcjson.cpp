/*
 * Carries RPC messages as JSON text. Codec passes each call to encode or decode, which find the
 * JSON side of a message by a checked cast and let the message write or read itself.
 */
#include "pkg/rpcjson/rpcjson.hpp"

namespace zelvorant::rpcjson {

namespace {

constexpr std::string_view kNotJSON = "rpcjson: message type does not support JSON";
constexpr std::string_view kNotObject = "json: cannot unmarshal %s into Go value of type message";

core::Result<void> decode(std::string_view text, h2grpc::Message& msg) {
  // The pointer form of the cast gives null for a message without JSON support, which becomes an
  // ordinary error and not an exception.
  auto* m = dynamic_cast<Message*>(&msg);
  if (m == nullptr) return core::Error::New(std::string(kNotJSON));
  auto doc = core::ParseJson(text);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return core::Ok();
  // Checked here, so ReadJSON implementations need not handle arrays or plain values.
  if (!doc->is_object()) return core::Errorf(kNotObject, core::JsonTypeName(*doc));
  return m->ReadJSON(*doc);
}

core::Result<std::string> encode(const h2grpc::Message& msg) {
  auto* m = dynamic_cast<const Message*>(&msg);
  if (m == nullptr) return core::Error::New(std::string(kNotJSON));
  core::JsonWriter w;
  m->WriteJSON(w);
  return w.Finish();
}

}  // namespace

std::string Codec::Name() const { return std::string(kCodecName); }

core::Result<std::string> Codec::Marshal(const h2grpc::Message& msg) const { return encode(msg); }

core::Result<void> Codec::Unmarshal(std::string_view data, h2grpc::Message& msg) const { return decode(data, msg); }

}  // namespace zelvorant::rpcjson
