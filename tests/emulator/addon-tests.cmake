# Add-ons (addons_check.py): small PE images made with tools/corvane-mkimage
# on a FAT disk, in "\loader\addons" and in the image's drop-in directory.
# Without Secure Boot the probe receives the appended command line and the
# add-ons' microcode and initrds in their places; under Secure Boot a signed
# add-on is loaded and an unsigned one refused; through our own first-stage
# loader its verification protocol admits an unsigned add-on.

corvane_boot_image(NAME boot-image-addons
  OUTPUT "${images_dir}/addons.efi"
  ARGS --section ".vorix=${probe_efi}"
       --text ".cmdline=probe.initrd-hex"
       --section ".initrd=${sidefiles_initrd}"
  DEPENDS probe "${probe_efi}")

foreach(scenario plain secure-boot first-stage)
  add_test(NAME emulator-addons-${scenario}
           COMMAND ${CORVANE_HARNESS_PYTHON} "${CMAKE_CURRENT_LIST_DIR}/addons_check.py"
                   --scenario ${scenario}
                   --image "$<TARGET_PROPERTY:boot-image-addons,EFI_FILE>"
                   --initrd "${sidefiles_initrd}"
                   --stub "$<TARGET_PROPERTY:corvane-stub,EFI_FILE>"
                   --mkimage "${CORVANE_MKIMAGE}"
                   --probe "${probe_efi}"
                   --loader "$<TARGET_PROPERTY:first-stage-loader,EFI_FILE>"
                   --timeout 90
                   --serial-log "${CMAKE_CURRENT_BINARY_DIR}/emulator-logs/emulator-addons-${scenario}.serial.log")
  set_tests_properties(emulator-addons-${scenario} PROPERTIES LABELS "emulator" TIMEOUT 150)
endforeach()
add_dependencies(corvane-emulator-deps boot-image-addons first-stage-loader)
