/* The C library header that zstd includes, for the freestanding image build
   of zstd only. zstd's checks are compiled out (DEBUGLEVEL=0); only the C11
   static_assert spelling is needed. */
#pragma once
#define static_assert _Static_assert
