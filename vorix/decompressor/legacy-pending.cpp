// Stand-ins for the modules that the legacy road calls before they exist
// (see legacy-pending.h); none is left.
#include "vorix/decompressor/legacy-pending.h"
