// The build banner: the NUL-terminated text that names the kernel release,
// the builder, the compiler and the build date, kept in the image's
// read-only data. The KASLR entropy source hashes it.
#pragma once

namespace vorix {

extern const char build_banner[];

}  // namespace vorix
