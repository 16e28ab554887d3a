/*
 * Builds immutable error nodes and answers questions about their cause chains. An Error is a
 * shared handle to one node, so copies are cheap and compare equal, while two separate New calls
 * with the same text do not. The predicates follow cause() from the outermost error until they
 * reach an empty one, so an empty Error matches nothing. System errors are turned into the same
 * nodes from an errno value.
 */
#include "pkg/core/error.hpp"

#include "pkg/core/sys.hpp"

#include <cstring>

namespace zelvorant::core {

namespace {
// glibc declares the GNU strerror_r (returns the text) unless asked for the XSI one; macOS has
// only the XSI one (fills buf, returns 0). Overloading on the return type takes either.
[[maybe_unused]] const char* strerrorText(const char* gnu, const char*) { return gnu; }
// A null result makes ErrnoText fall back to the number.
[[maybe_unused]] const char* strerrorText(int xsi, const char* buf) { return xsi == 0 ? buf : nullptr; }

const std::string& emptyString() {
  // Static because message() and rpc_message() return references, which must stay valid for an
  // empty Error.
  static const std::string kEmpty;
  return kEmpty;
}
}  // namespace

Error Error::New(std::string message, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->kind = kind;
  return Error(std::move(n));
}

Error Error::Wrap(std::string message, Error cause, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->kind = kind;
  // Shares the cause's node instead of copying it; an empty cause leaves null, which ends the
  // chain.
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::Rpc(int code, std::string message, std::string full_text) {
  auto n = std::make_shared<Node>();
  // message() gives full_text, while the bare status message is kept apart for rpc_message().
  n->message = std::move(full_text);
  n->kind = ErrorKind::kRpc;
  n->rpc_code = code;
  n->rpc_message = std::move(message);
  return Error(std::move(n));
}

Error Error::Canceled() {
  // One shared node for all callers, so IsSame can recognise this value even under wrapping.
  static const Error kErr = New("context canceled", ErrorKind::kCanceled);
  return kErr;
}

Error Error::DeadlineExceeded() {
  static const Error kErr = New("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return kErr;
}

const std::string& Error::message() const { return node_ ? node_->message : emptyString(); }
ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kOther; }
Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }
int Error::rpc_code() const { return node_ ? node_->rpc_code : -1; }
const std::string& Error::rpc_message() const { return node_ ? node_->rpc_message : emptyString(); }

bool Is(const Error& err, ErrorKind kind) {
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e.kind() == kind) return true;
  }
  return false;
}

bool IsSame(const Error& err, const Error& target) {
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e == target) return true;
  }
  return false;
}

int RpcCodeOf(const Error& err) {
  for (Error e = err; !e.ok(); e = e.cause()) {
    // Zero counts as a code; negative values mean none, and the search moves on to the cause.
    if (e.rpc_code() >= 0) return e.rpc_code();
  }
  return -1;
}

std::string ErrnoText(int errnum) {
  char buf[256] = {0};
  const char* reason = strerrorText(strerror_r(errnum, buf, sizeof buf), buf);
  return reason ? std::string(reason) : "errno " + std::to_string(errnum);
}

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string text = ErrnoText(errnum);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += text;
  // ENOENT alone gets its own kind, which is what IsNotExist looks for.
  return Error::New(std::move(msg), errnum == ENOENT ? ErrorKind::kNotExist : ErrorKind::kOther);
}

}  // namespace zelvorant::core
