// Compiles the boot-protocol records once in the image build, so that their
// layout checks run whether or not other code includes them yet.
#include "vorix/boot/boot-params.h"
