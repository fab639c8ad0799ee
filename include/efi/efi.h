// Umbrella header: the firmware tables and the protocols every program uses.
#pragma once

#include "efi/boot-services.h"
#include "efi/device-path.h"
#include "efi/guid.h"
#include "efi/memory.h"
#include "efi/protocols/loaded-image.h"
#include "efi/protocols/rng.h"
#include "efi/protocols/shell-parameters.h"
#include "efi/protocols/simple-text-input.h"
#include "efi/protocols/simple-text-output.h"
#include "efi/runtime-services.h"
#include "efi/status.h"
#include "efi/system-table.h"
#include "efi/types.h"
