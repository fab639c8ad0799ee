#pragma once

#include "efi/efi.h"

namespace corvane {

// Shows the ".splash" bitmap; never ends the boot.
void display_splash(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const void* content, size_t content_size);

}  // namespace corvane
