// The build banner. The image build passes the release and the builder as
// VORIX_RELEASE and VORIX_BUILDER; the compiler names itself.
#include "vorix/decompressor/build-banner.h"

#ifndef VORIX_RELEASE
#define VORIX_RELEASE "0.1.0"
#endif
#ifndef VORIX_BUILDER
#define VORIX_BUILDER "unknown@unknown"
#endif
#ifndef VORIX_BUILD_DATE
#define VORIX_BUILD_DATE __DATE__ " " __TIME__
#endif

namespace vorix {

const char build_banner[] =
    "vorix version " VORIX_RELEASE " (" VORIX_BUILDER ") (" __VERSION__ ") " VORIX_BUILD_DATE "\n";

}  // namespace vorix
