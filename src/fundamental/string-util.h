// String helpers shared by the stub's modules.
#pragma once

#include "efi/types.h"

namespace corvane {

// Where suffix starts at the end of s, compared with 'A'-'Z' folded to lower
// case, or null when s does not end in it. An empty suffix matches at the
// terminating 0 of s. suffix must not be null.
const CHAR16* endswith_no_case_internal(const CHAR16* s, const CHAR16* suffix);

}  // namespace corvane
