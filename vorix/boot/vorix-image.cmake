# Building vorix images around compressed payloads.
#
# vorix_image(NAME <target> PAYLOAD <file>
#             [OUTPUT <file>]                 default: <current binary dir>/<target>.img
#             [KERNEL_RUNTIME_SIZE <bytes>]   default: read from the payload's ELF file
#             [PE_MAJOR_IMAGE_VERSION <n>]    default: the header's own (3); 0 makes a
#                                             boot stub take the handover road
#             [DEPENDS <targets or files>...]) what produces the payload
#
# Makes the target <target> (part of the default build) that writes the flat
# image file. The payload is one zstd frame followed by the 4-byte
# little-endian length of its unpacked content. The linked ELF file (symbols,
# debug information) is kept next to the image as <file>.elf, with its link
# map <file>.elf.map. The target's properties VORIX_IMAGE_FILE and
# VORIX_IMAGE_ELF name both.
#
# Every image holds the same code: the object libraries listed in the global
# property VORIX_IMAGE_OBJECT_LIBRARIES and the static library vorix-zstd.
# The same build runs from the command line through the manifest that names
# them (see tools/vorix-build.py):
#   tools/vorix-build.py image --manifest <build>/vorix/vorix-image.json \
#       --payload <file> --output <file>
#
# CMake functions are global: any directory added after vorix/ can call it.

set(VORIX_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter of the image build tools")
find_program(VORIX_LD_LLD ld.lld REQUIRED)
find_program(VORIX_LLVM_OBJCOPY llvm-objcopy REQUIRED)
find_program(VORIX_LLVM_OBJDUMP llvm-objdump REQUIRED)
find_program(VORIX_ZSTD zstd REQUIRED)

set(VORIX_IMAGE_MANIFEST ${CMAKE_BINARY_DIR}/vorix/vorix-image.json
    CACHE INTERNAL "Objects and tools of the vorix image build")
set(VORIX_TOOLS_DIR ${CMAKE_SOURCE_DIR}/tools CACHE INTERNAL "")

# Writes the manifest; called once, after every image object library exists.
function(vorix_image_write_manifest)
  get_property(libs GLOBAL PROPERTY VORIX_IMAGE_OBJECT_LIBRARIES)
  set(objects)
  foreach(lib IN LISTS libs)
    list(APPEND objects "$<TARGET_OBJECTS:${lib}>")
  endforeach()
  set(sep "\", \"")
  string(JOIN "${sep}" headers ${VORIX_LAYOUT_HEADERS})
  file(GENERATE OUTPUT ${VORIX_IMAGE_MANIFEST} CONTENT "{
  \"cc\": \"${CMAKE_C_COMPILER}\",
  \"asm_flags\": [\"--target=${VORIX_IMAGE_TARGET}\"],
  \"ld\": \"${VORIX_LD_LLD}\",
  \"objcopy\": \"${VORIX_LLVM_OBJCOPY}\",
  \"objdump\": \"${VORIX_LLVM_OBJDUMP}\",
  \"zstd\": \"${VORIX_ZSTD}\",
  \"linker_script\": \"${VORIX_LINKER_SCRIPT}\",
  \"layout_headers\": [\"${headers}\"],
  \"objects\": [\"$<JOIN:${objects},\"$<COMMA> \">\"],
  \"archives\": [\"$<TARGET_FILE:vorix-zstd>\"]
}
")
endfunction()

function(vorix_image)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;PAYLOAD;OUTPUT;KERNEL_RUNTIME_SIZE;PE_MAJOR_IMAGE_VERSION" "DEPENDS")
  if(NOT arg_NAME OR NOT arg_PAYLOAD)
    message(FATAL_ERROR "vorix_image: NAME and PAYLOAD are required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vorix_image(${arg_NAME}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_OUTPUT)
    # Not <target> itself: the Ninja build names the target by that path.
    set(arg_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}.img)
  endif()
  get_filename_component(payload "${arg_PAYLOAD}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  set(runtime_size)
  if(DEFINED arg_KERNEL_RUNTIME_SIZE)
    set(runtime_size --kernel-runtime-size ${arg_KERNEL_RUNTIME_SIZE})
  endif()
  set(pe_version)
  if(DEFINED arg_PE_MAJOR_IMAGE_VERSION)
    set(pe_version --pe-major-image-version ${arg_PE_MAJOR_IMAGE_VERSION})
  endif()

  get_property(libs GLOBAL PROPERTY VORIX_IMAGE_OBJECT_LIBRARIES)
  set(objects)
  foreach(lib IN LISTS libs)
    list(APPEND objects "$<TARGET_OBJECTS:${lib}>")
  endforeach()
  set(elf ${arg_OUTPUT}.elf)
  set(tools ${VORIX_TOOLS_DIR})
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    BYPRODUCTS ${elf} ${elf}.map ${elf}.payload.S ${elf}.payload.o
    COMMAND ${VORIX_PYTHON} ${tools}/vorix-build.py link --manifest ${VORIX_IMAGE_MANIFEST}
            --payload ${payload} --elf ${elf} ${runtime_size}
    COMMAND ${VORIX_PYTHON} ${tools}/vorix-check-relocations.py ${elf}
    COMMAND ${VORIX_PYTHON} ${tools}/vorix-check-vector-registers.py
            --objdump ${VORIX_LLVM_OBJDUMP} ${elf}
    COMMAND ${VORIX_PYTHON} ${tools}/vorix-build.py finish --manifest ${VORIX_IMAGE_MANIFEST}
            --elf ${elf} --output ${arg_OUTPUT} ${pe_version}
    DEPENDS ${payload} ${arg_DEPENDS} ${objects} ${libs} vorix-zstd $<TARGET_FILE:vorix-zstd>
            vorix-linker-script ${VORIX_LINKER_SCRIPT} ${VORIX_IMAGE_MANIFEST} ${VORIX_LAYOUT_HEADERS}
            ${tools}/vorix-build.py ${tools}/vorix_elf.py ${tools}/vorix-check-relocations.py
            ${tools}/vorix-check-vector-registers.py
    COMMAND_EXPAND_LISTS
    VERBATIM
    COMMENT "Building the vorix image ${arg_NAME}")
  add_custom_target(${arg_NAME} ALL DEPENDS ${arg_OUTPUT})
  set_target_properties(${arg_NAME} PROPERTIES VORIX_IMAGE_FILE ${arg_OUTPUT} VORIX_IMAGE_ELF ${elf})
endfunction()
