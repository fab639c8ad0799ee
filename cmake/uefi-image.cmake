# corvane_uefi_application(NAME <name> ENTRY <symbol> OBJECTS <object libraries...>)
# Links object libraries built with corvane_uefi_flags into <name>.efi, a
# PE32+ EFI application (subsystem 10) with base relocations and no library.
function(corvane_uefi_application)
  cmake_parse_arguments(ARG "" "NAME;ENTRY" "OBJECTS" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.efi")
  set(objects)
  foreach(lib IN LISTS ARG_OBJECTS)
    list(APPEND objects "$<TARGET_OBJECTS:${lib}>")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CORVANE_LLD_LINK}
            /nologo
            /machine:x64
            /subsystem:efi_application
            /entry:${ARG_ENTRY}
            /nodefaultlib
            /dynamicbase
            /opt:ref
            /map:${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.map
            /out:${out}
            ${objects}
    DEPENDS ${ARG_OBJECTS} ${objects}
    COMMAND_EXPAND_LISTS
    VERBATIM
    COMMENT "Linking UEFI application ${ARG_NAME}.efi")
  add_custom_target(${ARG_NAME} ALL DEPENDS "${out}")
  set_target_properties(${ARG_NAME} PROPERTIES EFI_FILE "${out}")
endfunction()
