# corvane_uefi_application(NAME <name> ENTRY <symbol> OBJECTS <object libraries...>
#                          [SUBSYSTEM <lld-link subsystem>] [MACHINE <x64 or x86>]
#                          [LINK_OPTIONS <options...>])
# Links object libraries built with corvane_uefi_flags into <name>.efi, a
# PE32+ EFI image (by default an application, subsystem 10) with base
# relocations and no library; with MACHINE x86, objects built with
# corvane_uefi32_flags into a PE32 image for 32-bit firmware. The target's
# EFI_FILE property names the file.
function(corvane_uefi_application)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;ENTRY;SUBSYSTEM;MACHINE" "OBJECTS;LINK_OPTIONS")
  if(NOT ARG_SUBSYSTEM)
    set(ARG_SUBSYSTEM efi_application)
  endif()
  if(NOT ARG_MACHINE)
    set(ARG_MACHINE x64)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.efi")
  set(objects)
  foreach(lib IN LISTS ARG_OBJECTS)
    list(APPEND objects "$<TARGET_OBJECTS:${lib}>")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CORVANE_LLD_LINK}
            /nologo
            /machine:${ARG_MACHINE}
            /subsystem:${ARG_SUBSYSTEM}
            /entry:${ARG_ENTRY}
            /nodefaultlib
            /dynamicbase
            /opt:ref
            ${ARG_LINK_OPTIONS}
            /map:${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.map
            /out:${out}
            ${objects}
    DEPENDS ${ARG_OBJECTS} ${objects}
    COMMAND_EXPAND_LISTS
    VERBATIM
    COMMENT "Linking UEFI image ${ARG_NAME}.efi")
  add_custom_target(${ARG_NAME} ALL DEPENDS "${out}")
  set_target_properties(${ARG_NAME} PROPERTIES EFI_FILE "${out}")
endfunction()
