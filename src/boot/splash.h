// The ".splash" picture: a BMP file decoded by the stub and drawn centred
// through the graphics output protocol on a background that fills the
// screen. Decoration only: every failure is silent and the boot goes on.
#pragma once

#include "efi/efi.h"
#include "efi/protocols/graphics-output.h"

namespace corvane {

// Shows the ".splash" bitmap on the firmware's background colour (grey on
// Apple firmware, else black); never ends the boot.
void display_splash(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const void* content, size_t content_size);

// Decodes the BMP and draws it centred; switches the console to graphics
// first. The status tells why nothing was drawn; nothing is logged.
EFI_STATUS graphics_splash(const void* content, size_t size, EFI_GRAPHICS_OUTPUT_BLT_PIXEL background);

}  // namespace corvane
