# The splash on real firmware: a boot image with a ".splash" BMP starts the
# probe with "probe.hold", which prints one line and waits; when that line
# appears the harness takes a screendump through QEMU's monitor, and
# splash_check.py finds the picture centred, pixel for pixel, on black.

set(splash_dir "${CMAKE_CURRENT_BINARY_DIR}/splash")
set(splash_check "${CMAKE_CURRENT_LIST_DIR}/splash_check.py")
add_custom_command(
  OUTPUT "${splash_dir}/splash.bmp"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${splash_dir}"
  COMMAND ${CORVANE_HARNESS_PYTHON} "${splash_check}" make-bmp "${splash_dir}/splash.bmp"
  DEPENDS "${splash_check}"
  VERBATIM
  COMMENT "Writing the splash test picture")

corvane_boot_image(NAME boot-image-splash
  OUTPUT "${images_dir}/splash.efi"
  ARGS --section ".vorix=${probe_efi}"
       --text ".cmdline=probe.hold"
       --section ".splash=${splash_dir}/splash.bmp"
  DEPENDS probe "${probe_efi}" "${splash_dir}/splash.bmp")
add_dependencies(corvane-emulator-deps boot-image-splash)

add_test(NAME emulator-splash-screendump
         COMMAND ${CORVANE_HARNESS_PYTHON} "${splash_check}" check
                 --bmp "${splash_dir}/splash.bmp"
                 --harness "${CMAKE_CURRENT_LIST_DIR}/qemu_boot.py"
                 --
                 --timeout 90
                 --serial-log "${CMAKE_CURRENT_BINARY_DIR}/emulator-logs/emulator-splash-screendump.serial.log"
                 --add-file "$<TARGET_PROPERTY:boot-image-splash,EFI_FILE>=EFI/BOOT/BOOTX64.EFI"
                 --extra-qemu=-vga --extra-qemu=std
                 --until "^probe: hold"
                 --reject "${stub_log_line}")
set_tests_properties(emulator-splash-screendump PROPERTIES LABELS emulator TIMEOUT 130)
