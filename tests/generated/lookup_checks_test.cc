// Pivot routing and the point lookup, compiled from the emitted runtime text
// and run on the RAM flash simulator
// (tests/generated/c/lookup_checks.c).

#include <gtest/gtest.h>

#include <string>

#include "generated/runtime_build.h"

namespace quillmark::lookup_checks_test {
namespace {

using test::RuntimeBuild;

// Both page variants, both assert settings and erase blocks smaller than a
// logical block.
TEST(LookupChecksTest, RoutingLookupDamageAndReadFailures) {
  const RuntimeBuild::Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, true},
      {LockStrategy::Pthread, 256, true, 1024, true},
  };
  for (const auto& v : variants) RuntimeBuild::RunGroups(v, "lookup_checks.c", {""});
}

}  // namespace
}  // namespace quillmark::lookup_checks_test
