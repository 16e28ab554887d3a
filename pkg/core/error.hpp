#pragma once
// Error values with wrapped causes, and Result<T>. Nothing in the project throws across a package
// boundary: fallible calls return Result<T>, and callers test kinds through predicates that walk the
// cause chain, so wrapping never hides a cancellation or an RPC status.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zelvorant::core {

enum class ErrorKind {
  kOther,
  kCanceled,
  kDeadlineExceeded,
  kRpc,               // carries an RPC status code
  kNotExist,          // a file or directory that does not exist
  kAuthNotAvailable,  // the Master Node offers no account API
  kEmailTaken,        // the email already has an account
  kEOF,               // stream ended
  kInvalidInput,      // the caller's input breaks a rule; nothing was done
  kAuthRejected,      // the peer refused the credentials or the session
  kUnreachable,       // the peer could not be reached
  kConflict,          // the request contradicts what is stored (an account exists, a newer file)
};

class Error {
 public:
  // An empty Error means "no error"; ok() is then true.
  Error() = default;

  static Error New(std::string message, ErrorKind kind = ErrorKind::kOther);
  // message is the whole text; cause is kept for the predicates.
  static Error Wrap(std::string message, Error cause, ErrorKind kind = ErrorKind::kOther);
  static Error Rpc(int code, std::string message, std::string full_text);
  static Error Canceled();          // "context canceled"
  static Error DeadlineExceeded();  // "context deadline exceeded"

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when there IS an error

  const std::string& message() const;
  ErrorKind kind() const;
  Error cause() const;
  // The RPC status code of this error itself (not of its causes); -1 when none.
  int rpc_code() const;
  // The RPC status message of this error itself.
  const std::string& rpc_message() const;

  // Same identity: both are the same underlying error value.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    ErrorKind kind = ErrorKind::kOther;
    int rpc_code = -1;
    std::string rpc_message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when err or any of its causes has the kind.
bool Is(const Error& err, ErrorKind kind);
inline bool IsCanceled(const Error& err) { return Is(err, ErrorKind::kCanceled); }
inline bool IsDeadlineExceeded(const Error& err) { return Is(err, ErrorKind::kDeadlineExceeded); }
inline bool IsNotExist(const Error& err) { return Is(err, ErrorKind::kNotExist); }
// True when the chain holds `target` itself (identity, like errors.Is on a sentinel).
bool IsSame(const Error& err, const Error& target);
// The first RPC status code found along the chain, or -1.
int RpcCodeOf(const Error& err);

// Error from errno, worded like the platform's usual "op path: reason" form.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT
  bool ok() const { return err_.ok(); }
  Error error() const { return err_; }

 private:
  Error err_;
};

inline Result<void> Ok() { return Result<void>(); }

}  // namespace zelvorant::core
