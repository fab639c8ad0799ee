# One interface target of flags per environment, so that each flag is set once.

find_program(CORVANE_LLD_LINK lld-link REQUIRED)

set(CORVANE_COMMON_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# __FILE__ names sources relative to the tree, as the log prefix shows them.
set(CORVANE_FILE_PREFIX_MAP "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")

# Freestanding UEFI code for one processor mode: PE/COFF objects for the
# TRIPLE, no runtime library, no exceptions or RTTI, no stack probes
# (nothing provides __chkstk); the remaining arguments are the mode's own
# options.
function(corvane_add_uefi_flags name triple)
  add_library(${name} INTERFACE)
  target_compile_options(${name} INTERFACE
    --target=${triple}
    -ffreestanding
    -nostdlibinc
    -fno-exceptions
    -fno-rtti
    -fno-threadsafe-statics
    -fno-use-cxa-atexit
    -mno-stack-arg-probe
    -fno-asynchronous-unwind-tables
    -fno-unwind-tables
    -O2
    -g0
    ${ARGN}
    ${CORVANE_FILE_PREFIX_MAP}
    ${CORVANE_COMMON_WARNINGS})
  target_compile_definitions(${name} INTERFACE CORVANE_IMAGE=1)
endfunction()

# x86-64: no red zone (firmware interrupts share the stack), and the stack
# protector with the global guard and __stack_chk_fail.
corvane_add_uefi_flags(corvane_uefi_flags x86_64-w64-mingw32
  -mno-red-zone
  -fstack-protector-strong)
target_include_directories(corvane_uefi_flags INTERFACE
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_BINARY_DIR}/src)

# IA32, for the test programs that run on 32-bit firmware (cdecl, the IA32
# UEFI convention): without the stack protector (nothing there provides
# its guard) and without vector or x87 registers.
corvane_add_uefi_flags(corvane_uefi32_flags i686-w64-mingw32
  -mgeneral-regs-only
  -fno-stack-protector)
target_include_directories(corvane_uefi32_flags INTERFACE ${CMAKE_SOURCE_DIR})

# The same sources built for the host, against the fake firmware.
add_library(corvane_host_flags INTERFACE)
target_compile_options(corvane_host_flags INTERFACE
  ${CORVANE_FILE_PREFIX_MAP}
  ${CORVANE_COMMON_WARNINGS})
target_compile_definitions(corvane_host_flags INTERFACE CORVANE_HOST=1)
target_include_directories(corvane_host_flags INTERFACE
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_BINARY_DIR}/src)

# vorix, the kernel image: freestanding x86-64 ELF objects, linked by the
# image's own linker script and flattened. No runtime library, no exceptions
# or RTTI, no vector or x87 registers, no red zone; position independent
# (hidden visibility lets the linker resolve references directly, without a
# global offset table); each function and datum in its own section for the
# image link's garbage collection.
set(VORIX_IMAGE_TARGET x86_64-unknown-none-elf)
set(VORIX_IMAGE_C_FLAGS
  -ffreestanding -nostdlibinc -mgeneral-regs-only -mno-red-zone -fpie -fvisibility=hidden
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections -O2 ${CORVANE_COMMON_WARNINGS})
set(VORIX_IMAGE_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
add_library(vorix_image_flags INTERFACE)
target_compile_options(vorix_image_flags INTERFACE
  --target=${VORIX_IMAGE_TARGET}
  "$<$<COMPILE_LANGUAGE:C,CXX>:${VORIX_IMAGE_C_FLAGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${VORIX_IMAGE_CXX_FLAGS}>"
  ${CORVANE_FILE_PREFIX_MAP})
target_compile_definitions(vorix_image_flags INTERFACE VORIX_IMAGE=1)
target_include_directories(vorix_image_flags INTERFACE
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/vorix
  ${CMAKE_SOURCE_DIR})

# vorix's sources built for the host tests.
add_library(vorix_host_flags INTERFACE)
target_compile_options(vorix_host_flags INTERFACE ${CORVANE_FILE_PREFIX_MAP} ${CORVANE_COMMON_WARNINGS})
target_compile_definitions(vorix_host_flags INTERFACE VORIX_HOST=1)
target_include_directories(vorix_host_flags INTERFACE
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/vorix
  ${CMAKE_SOURCE_DIR})

# vorix's 16-bit setup code: C++ compiled for real mode (32-bit registers
# and near calls inside one 64 KiB segment), linked on its own as ELF32 and
# flattened into the image behind the setup header. No runtime library,
# no vector or x87 code from the compiler, small code (the code must fit
# below the .compat section), the first three arguments in registers
# (setup-entry.S relies on it).
set(VORIX_SETUP16_TARGET i386-unknown-none-elf)
add_library(vorix_setup16_flags INTERFACE)
target_compile_options(vorix_setup16_flags INTERFACE
  --target=${VORIX_SETUP16_TARGET} -m16
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffreestanding;-nostdlibinc;-mgeneral-regs-only;-fno-pic;-fno-stack-protector;-fno-asynchronous-unwind-tables;-fno-unwind-tables;-fno-strict-aliasing;-Oz;-mregparm=3;${CORVANE_COMMON_WARNINGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${VORIX_IMAGE_CXX_FLAGS}>"
  ${CORVANE_FILE_PREFIX_MAP})
target_compile_definitions(vorix_setup16_flags INTERFACE VORIX_SETUP16=1)
target_include_directories(vorix_setup16_flags INTERFACE ${CMAKE_SOURCE_DIR})

# The fuzz targets' tree: the host libraries with libFuzzer's coverage hooks
# and the sanitizers; any sanitizer report ends the run as a finding.
if(CORVANE_FUZZ_INSTRUMENTED)
  foreach(flags corvane_host_flags vorix_host_flags)
    target_compile_options(${flags} INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                           -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${flags} INTERFACE -fsanitize=address,undefined)
  endforeach()
endif()
