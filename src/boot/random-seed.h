#pragma once

#include "efi/efi.h"

namespace corvane {

// Mixes a new seed, rewrites the seed file and installs the random-seed
// table; never ends the boot.
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL* loaded_image);

}  // namespace corvane
