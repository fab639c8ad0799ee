// The frame buffer for the kernel proper: the screen information block of
// the boot parameter page, filled from a graphics output protocol (after
// the mode choice that "video=efifb:" asks for) or, failing that, from UGA
// draw, which gives only the resolution.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "vorix/boot/boot-params.h"

namespace vorix {

// Zeroes the page's screen information and fills it from GOP or UGA;
// failures leave it partly or wholly zero.
void describe_framebuffer(boot_parameter_page* page);

// Fills the block from the GOP handles that LocateHandle lists for guid in
// a buffer of size bytes. EFI_NOT_FOUND when none is usable.
EFI_STATUS configure_gop_screen(screen_info_block* block, const EFI_GUID* guid, uint64_t size);

// Bits per pixel of a mode: 32, or for bit masks the span of their union.
uint8_t gop_mode_depth(uint32_t pixel_format, uint32_t red, uint32_t green, uint32_t blue, uint32_t reserved);

// The lowest set bit of mask and the bits from it to the highest; 0 and 0
// for an empty mask.
void mask_pos_and_size(uint32_t mask, uint8_t* shift, uint8_t* bits);

// A key press (its status and *key) or EFI_TIMEOUT after microseconds;
// EFI_UNSUPPORTED without console input, or a failing event service's
// status.
EFI_STATUS await_key_or_timeout(uint64_t microseconds, EFI_INPUT_KEY* key);

}  // namespace vorix
