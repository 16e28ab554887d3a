#include "pkg/shell/shell_internal.hpp"

namespace zelvorant::shell {

// Built where no native window backend is: the interface opens in the system browser.
core::Result<void> Run(const Config& cfg) { return RunBrowser(cfg); }

}  // namespace zelvorant::shell
