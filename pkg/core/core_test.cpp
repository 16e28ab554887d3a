#include <gtest/gtest.h>
#include "pkg/core/core.hpp"
TEST(Placeholder, Builds) {}
