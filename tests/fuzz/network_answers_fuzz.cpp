// What servers answer, read through the real client over loopback: the HTTP client's header and
// body handling on any bytes at all, and, inside well-formed answers, the readers of Ollama's
// model list (with the model-name match), the sign-in, session and profile answers, and the
// registration poll's answer.
//
// Input: a mode byte, a status byte, then for mode 0 the raw bytes of the answer (the byte after
// the status sets the body cap), for the others the answer's JSON body; mode 1 takes the wanted
// model name from a first "\n"-ended field.

#include <string>
#include <vector>

#include "pkg/httpc/httpc.hpp"
#include "pkg/masterauth/masterauth.hpp"
#include "pkg/ollama/ollama.hpp"
#include "pkg/registrationpoll/registrationpoll.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/loopback.hpp"

namespace {

namespace core = zelvorant::core;
namespace fz = zelvorant::fuzz;
using namespace std::chrono_literals;

constexpr int kStatuses[] = {200, 200, 200, 201, 204, 400, 401, 403, 404, 409, 500, 302, 100};

fz::RawAnswerServer& server() {
  static fz::RawAnswerServer* s = new fz::RawAnswerServer();
  return *s;
}

core::ContextPtr bounded() { return core::Context::WithTimeout(core::Context::Background(), 10s); }

void rawAnswer(std::string_view bytes, size_t cap, bool streamed) {
  server().SetAnswer(std::string(bytes));
  zelvorant::httpc::Request req;
  req.url = server().Base() + "/x";
  req.timeout = 10s;
  req.max_body = cap;
  std::string seen;
  if (streamed) {
    req.on_body = [&seen](int, std::string_view chunk) {
      seen.append(chunk);
      return seen.size() < 64;  // a reader that stops early
    };
  }
  auto r = zelvorant::httpc::DefaultClient().Do(bounded(), req);
  if (!r.ok()) {
    fz::RequireOneLineError(r.error(), "httpc failure");
    return;
  }
  fz::Require(r->body.size() <= cap && seen.size() <= cap, "more body kept than the cap");
  if (r->capped) fz::Require(r->body.size() == cap || streamed, "a capped body short of the cap");
  if (streamed) fz::Require(r->body.empty(), "a streamed body was also kept");
  for (const auto& [name, value] : r->headers) {
    fz::Require(name == core::ToLowerASCII(name), "a header name not lower-cased", name);
    fz::Require(core::TrimSpace(value) == value, "a header value not trimmed", value);
  }
}

template <typename T>
void oneLine(const core::Result<T>& r, std::string_view where) {
  if (!r.ok()) fz::RequireOneLineError(r.error(), where);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(fz::AsText(data, size));
  const uint8_t mode = in.Byte() % 5;
  const int status = kStatuses[in.Byte() % std::size(kStatuses)];
  const std::string base = server().Base();
  switch (mode) {
    case 0: {
      const uint8_t shape = in.Byte();
      rawAnswer(in.Rest(), static_cast<size_t>(shape & 0x7f) * 16, (shape & 0x80) != 0);
      break;
    }
    case 1: {
      const std::string_view wanted = in.Field('\n');
      server().SetAnswer(fz::JsonAnswer(status, in.Rest()));
      auto names = zelvorant::ollama::FetchInstalledModelNames(bounded(), base);
      oneLine(names, "model list");
      if (names.ok()) {
        for (const std::string& n : *names) fz::Require(!n.empty(), "an empty model name was listed");
      }
      auto installed = zelvorant::ollama::IsModelInstalled(bounded(), base, wanted);
      oneLine(installed, "model match");
      if (names.ok() && installed.ok() && !core::TrimSpace(wanted).empty()) {
        // An exact listed name is always installed.
        for (const std::string& n : *names) {
          if (n == wanted) fz::Require(*installed, "a listed name was not found", n);
        }
      }
      break;
    }
    case 2: {
      server().SetAnswer(fz::JsonAnswer(status, in.Rest()));
      oneLine(zelvorant::masterauth::Login(bounded(), base, "ada@example.com", "pw", std::nullopt), "login");
      oneLine(zelvorant::masterauth::Validate(bounded(), base, "token"), "session");
      break;
    }
    case 3: {
      server().SetAnswer(fz::JsonAnswer(status, in.Rest()));
      oneLine(zelvorant::masterauth::GetProfile(bounded(), base, "token"), "profile");
      break;
    }
    default: {
      server().SetAnswer(fz::JsonAnswer(status, in.Rest()));
      oneLine(zelvorant::registrationpoll::FetchComplete(bounded(), base, "user-1"), "registration poll");
      break;
    }
  }
  return 0;
}
