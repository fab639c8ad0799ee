// The 32-bit face of the fake firmware lives with the fake (tests/fake/);
// the EFI stub's tests name it here.
#pragma once

#include "fake-firmware-32.h"

namespace vorix_test {
using fake::Firmware32;
}  // namespace vorix_test
