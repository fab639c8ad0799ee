// The one bridge from the shared lowest layer to the stub: the assertion that
// shared code states its invariants with, and the stub's UTF-16 primitives
// that the shared string helpers build on. Code in src/fundamental includes
// nothing else from src/boot.
#pragma once

#include "boot/efi-string.h"
#include "boot/log.h"

// Halts through the stub's assertion path; the text shown is expr as written.
#define assert_fundamental(expr) STUB_ASSERT(expr)
