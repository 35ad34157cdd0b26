#pragma once
// A fresh temporary folder per test, removed afterwards.
#include "tests/support/scratch_dir.h"

namespace tarnwick::testing_support {

class GenTempDirTest : public tarnwick::test::ScratchDirTest {};

}  // namespace tarnwick::testing_support
