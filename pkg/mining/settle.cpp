/*
 * Decides what becomes of a submitted result, from the status code of a failed call or the wording
 * of the Master Node's message. These are pure functions; the caller in the settlement code does
 * the keeping, dropping and crediting.
 */
#include "pkg/mining/settle.hpp"

#include "pkg/h2grpc/h2grpc.hpp"

namespace zelvorant::mining {

Settlement SettlementFor(const core::Error& err) {
  if (err.ok()) return Settlement::kCredited;
  switch (core::RpcCodeOf(err)) {
    case h2grpc::kUnauthenticated:
      return Settlement::kSignIn;
    case h2grpc::kInvalidArgument:
    case h2grpc::kNotFound:
    case h2grpc::kFailedPrecondition:
    case h2grpc::kPermissionDenied:
      return Settlement::kFinal;
    case h2grpc::kAlreadyExists:
      return Settlement::kCredited;
    default:
      return Settlement::kRetry;
  }
}

std::string_view SettlementName(Settlement s) {
  switch (s) {
    case Settlement::kRetry:
      return "retry";
    case Settlement::kSignIn:
      return "sign-in";
    case Settlement::kFinal:
      return "final";
    case Settlement::kCredited:
      return "credited";
  }
  // Reached only by a value outside the enum, which is named like the default case above.
  return "retry";
}

bool IsAlreadyComplete(std::string_view message) {
  std::string m = core::ToLowerASCII(message);
  for (const char* s : {"already complete", "already credited"}) {
    if (core::Contains(m, s)) return true;
  }
  return false;
}

}  // namespace zelvorant::mining
