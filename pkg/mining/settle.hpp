#pragma once
// How the answer to a submitted result settles it: the one table from a failed call's status to
// what happens to the kept result, and the Master Node's words for a task it has already credited.

#include <string_view>

#include "pkg/core/core.hpp"

namespace zelvorant::mining {

enum class Settlement {
  kRetry,     // kept; submitted again after the back-off (the Master may take it later)
  kSignIn,    // kept; the session is no longer valid: the user signs in again, then it goes out
  kFinal,     // the Master will never take it: dropped, recorded as a failure
  kCredited,  // the Master holds the result already: a credit
};

// The table, by status code: UNAVAILABLE, DEADLINE_EXCEEDED, ABORTED, RESOURCE_EXHAUSTED, INTERNAL,
// UNKNOWN, CANCELLED and failures without a status (the transport's own) retry; UNAUTHENTICATED
// asks for a sign-in; INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, PERMISSION_DENIED are
// final; ALREADY_EXISTS is a credit. Codes outside the table keep the result (retry): a result
// once computed is only dropped on a refusal known to be final.
Settlement SettlementFor(const core::Error& err);
// The log's name of a settlement: "retry", "sign-in", "final", "credited".
std::string_view SettlementName(Settlement s);

// "task T is already complete", "… already completed", "result already credited": the Master
// counts the task as done (for a result this node computed, a credit).
bool IsAlreadyComplete(std::string_view message);

}  // namespace zelvorant::mining
