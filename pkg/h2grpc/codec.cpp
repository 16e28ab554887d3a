/*
 * Keeps a process-wide table of codecs and hands them out by name as CodecV2. Registration files a
 * codec under what its Name() returns, in one of two maps behind one mutex. Lookup prefers the v2
 * map and otherwise wraps the plain codec in an adapter made for that call.
 */
#include <map>
#include <mutex>

#include "pkg/h2grpc/h2grpc.hpp"

namespace zelvorant::h2grpc {

namespace {

// A Codec seen through the CodecV2 interface: one buffer out, the buffers joined on the way in.
class v1Adapter final : public CodecV2 {
 public:
  explicit v1Adapter(std::shared_ptr<const Codec> c) : c_(std::move(c)) {}
  std::string Name() const override { return c_->Name(); }
  core::Result<Buffers> Marshal(const Message& msg) const override {
    auto r = c_->Marshal(msg);
    if (!r.ok()) return r.error();
    return Buffers{std::move(r).value()};
  }
  core::Result<void> Unmarshal(const Buffers& data, Message& msg) const override {
    // One buffer is decoded in place without a copy. No buffers at all take the path below and
    // decode as an empty string.
    if (data.size() == 1) return c_->Unmarshal(data.front(), msg);
    std::string joined;
    for (const auto& b : data) joined += b;
    return c_->Unmarshal(joined, msg);
  }

 private:
  std::shared_ptr<const Codec> c_;
};

struct registry {
  std::mutex mu;
  // guarded by mu
  std::map<std::string, std::shared_ptr<const Codec>, std::less<>> v1;
  std::map<std::string, std::shared_ptr<const CodecV2>, std::less<>> v2;
};

registry& theRegistry() {
  static registry* r = new registry();  // never destroyed: channels may call during exit
  return *r;
}

}  // namespace

void RegisterCodec(std::shared_ptr<const Codec> codec) {
  if (!codec) return;
  auto& r = theRegistry();
  // Read before the lock, so the codec's own code does not run while the mutex is held, and before
  // the move below empties codec.
  std::string name = codec->Name();
  std::lock_guard lock(r.mu);
  // A second registration under the same name replaces the first.
  r.v1[name] = std::move(codec);
}

void RegisterCodecV2(std::shared_ptr<const CodecV2> codec) {
  if (!codec) return;
  auto& r = theRegistry();
  std::string name = codec->Name();
  std::lock_guard lock(r.mu);
  r.v2[name] = std::move(codec);
}

std::shared_ptr<const CodecV2> GetCodecV2(std::string_view name) {
  auto& r = theRegistry();
  std::shared_ptr<const Codec> v1;
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.v2.find(name); it != r.v2.end()) return it->second;
    if (auto it = r.v1.find(name); it != r.v1.end()) v1 = it->second;
  }
  if (!v1) return nullptr;
  return std::make_shared<v1Adapter>(std::move(v1));
}

}  // namespace zelvorant::h2grpc
