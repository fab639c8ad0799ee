# corvane-stub alone, as the removable-media boot program: it runs its main
# flow, reports through its own logging (source prefix, status text) that
# its image carries no kernel, pauses and hands the status back to the
# firmware, whose boot manager then moves on to its next option.
corvane_emulator_test(NAME emulator-stub-returns-to-firmware
  TIMEOUT 60
  DEPENDS corvane-stub
  COMMAND_ARGS --add-file "$<TARGET_PROPERTY:corvane-stub,EFI_FILE>=EFI/BOOT/BOOTX64.EFI"
               --until "BdsDxe: loading Boot0003"
               --expect "src/boot/stub\\.cpp:[0-9]+@find_sections: Image lacks \\.vorix section\\."
               --expect "BdsDxe: failed to start Boot0002 [^\n]*: Not Found")
