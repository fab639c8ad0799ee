// Data that the boot-protocol road reads before the relocated image has
// cleared its zero-initialised data: the 64-bit entry runs the stage-1
// exception set-up, the SEV set-up and the paging-level switch in the image
// as the loader left it, where the zero-initialised data holds whatever
// was in memory. Such data must live in the initialised data, even when its
// value is 0; this attribute puts it there.
#pragma once

#define VORIX_EARLY_DATA [[gnu::section(".data.early")]]
