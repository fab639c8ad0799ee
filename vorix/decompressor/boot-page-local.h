// TEMPORARY: the page's declarations moved to boot-page.h, which uses the
// boot protocol records of vorix/boot/boot-params.h. This forwarder goes
// once nothing includes it any more.
#pragma once

#include "vorix/decompressor/boot-page.h"
