#pragma once
// Language-level helpers every package uses: Context, Error/Result, message formats, durations,
// UUIDs, JSON writing and reading, loggers, files, per-user directories and child processes.

#include "pkg/core/context.hpp"
#include "pkg/core/duration.hpp"
#include "pkg/core/error.hpp"
#include "pkg/core/files.hpp"
#include "pkg/core/format.hpp"
#include "pkg/core/json.hpp"
#include "pkg/core/log.hpp"
#include "pkg/core/process.hpp"
#include "pkg/core/strings.hpp"
#include "pkg/core/uuid.hpp"
