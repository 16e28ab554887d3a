// The decoders of the four Master Node task-service answers, on the same text.

#include "pkg/masternode/masternode.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace masternode = zelvorant::masternode;
namespace fz = zelvorant::fuzz;

// A decoder accepts only JSON, refuses every top-level type but object and null, and words its
// refusals on one line.
template <typename T>
void check(const core::Result<T>& r, const core::Result<core::Json>& doc, std::string_view which) {
  if (r.ok()) {
    fz::Require(doc.ok(), "an answer that is not JSON was decoded", which);
    fz::Require(doc->is_object() || doc->is_null(), "an answer that is not an object was decoded", which);
  } else {
    fz::RequireOneLineError(r.error(), which);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fz::AsText(data, size);
  auto doc = core::ParseJson(text);
  check(masternode::UnmarshalRegisterWorkerResponse(text), doc, "RegisterWorkerResponse");
  check(masternode::UnmarshalSubmitTaskResultResponse(text), doc, "SubmitTaskResultResponse");
  check(masternode::UnmarshalAbandonTaskResponse(text), doc, "AbandonTaskResponse");
  auto task = masternode::UnmarshalGetTaskResponse(text);
  check(task, doc, "GetTaskResponse");
  if (task.ok() && doc->is_null()) {
    fz::Require(!task->HasTask && task->TaskID.empty() && task->QueueSize == 0, "null decoded to a task");
  }
  return 0;
}
