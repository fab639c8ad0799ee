# Side files on the boot volume (sidefiles_check.py): a FAT disk made with
# mkfs.vfat and mcopy holds the image as the removable-media boot program,
# its ".extra.d" drop-in directory and "\loader\credentials". The probe
# dumps the combined initrd; the script splits it at the trailers, reads
# every archive with GNU cpio and checks PCRs 12 and 13 against the
# archives, with a software TPM.

set(sidefiles_dir "${CMAKE_CURRENT_BINARY_DIR}/side-files")
set(sidefiles_initrd "${sidefiles_dir}/initrd.bin")
set(sidefiles_osrel "${sidefiles_dir}/os-release")
set(sidefiles_pcrpkey "${sidefiles_dir}/pcr-public-key.pem")
# Sizes that are no multiple of 4, so every piece is zero-filled.
file(CONFIGURE OUTPUT "${sidefiles_initrd}" CONTENT "corvane side-file test initrd\n")
file(CONFIGURE OUTPUT "${sidefiles_osrel}" CONTENT "ID=corvane-test\nNAME=\"side files\"\n")
file(CONFIGURE OUTPUT "${sidefiles_pcrpkey}" CONTENT "-----BEGIN PUBLIC KEY-----\ntest\n-----END PUBLIC KEY-----\n")

corvane_boot_image(NAME boot-image-side-files
  OUTPUT "${images_dir}/side-files.efi"
  ARGS --section ".vorix=${probe_efi}"
       --text ".cmdline=probe.initrd-hex"
       --section ".initrd=${sidefiles_initrd}"
       --section ".osrel=${sidefiles_osrel}"
       --section ".pcrpkey=${sidefiles_pcrpkey}"
  DEPENDS probe "${probe_efi}")

add_test(NAME emulator-side-files
         COMMAND ${CORVANE_HARNESS_PYTHON} "${CMAKE_CURRENT_LIST_DIR}/sidefiles_check.py"
                 --image "$<TARGET_PROPERTY:boot-image-side-files,EFI_FILE>"
                 --initrd "${sidefiles_initrd}" --osrel "${sidefiles_osrel}" --pcrpkey "${sidefiles_pcrpkey}"
                 --timeout 90
                 --serial-log "${CMAKE_CURRENT_BINARY_DIR}/emulator-logs/emulator-side-files.serial.log")
set_tests_properties(emulator-side-files PROPERTIES LABELS "emulator;tpm" TIMEOUT 150)
add_dependencies(corvane-emulator-deps boot-image-side-files)
