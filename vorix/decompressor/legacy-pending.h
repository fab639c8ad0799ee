// The legacy road's calls into modules that do not exist yet; each stand-in
// (legacy-pending.cpp, and the 32-bit ones in vorix/boot/entry-pending.S)
// does the least that keeps the road's order. Remove each one from here
// when its module lands. The modules that have landed are included below,
// for the callers that still include this header. (The confidential-guest
// routines are in sev.h, ghcb.h, snp-pages.h, vc-handler.h and tdx.h.)
#pragma once

#include <stdint.h>

#include "vorix/boot/boot-params.h"
#include "vorix/decompressor/accept-memory.h"
#include "vorix/decompressor/acpi.h"
#include "vorix/decompressor/kaslr-placement.h"
