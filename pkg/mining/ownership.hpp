#pragma once
// One mining worker per node: the worker that mines for a node id out of one configuration folder
// holds an advisory lock on <folder>/mining-<node id>.lock, with its pid written inside, for as
// long as it mines. A second worker (another window or `mine` on the same folder) is refused in
// one line naming the holder; the pending results of that node are only ever worked by the holder.

#include <memory>
#include <string>

#include "pkg/core/core.hpp"

namespace zelvorant::mining {

class NodeOwnership {
 public:
  // Takes the node for this process. Fails with "already mining in another process, pid N" when
  // another process holds it, "already mining" when this process does, or the file's error.
  [[nodiscard]] static core::Result<std::unique_ptr<NodeOwnership>> Claim(const std::string& dir,
                                                                          const std::string& node_id);
  // The lock file of node_id in dir (characters outside [A-Za-z0-9._-] read as "_").
  static std::string LockPath(const std::string& dir, const std::string& node_id);

 private:
  explicit NodeOwnership(core::FileLock lock) : lock_(std::move(lock)) {}
  core::FileLock lock_;
};

}  // namespace zelvorant::mining
