# The boot-protocol handover road on real firmware: vorix built with PE
# major image version 0 (our own build, vorix_image's PE_MAJOR_IMAGE_VERSION),
# carried by corvane-stub with a ".cmdline" and an ".initrd". The stub does
# not use the firmware's loader for it: it fills a boot parameter page
# (loader id 0xff) and enters vorix at its 64-bit handover entry, whose EFI
# stub boots the test kernel proper; the kernel proper reports the command
# line and the initrd it received.

vorix_image(NAME vorix-handover-image
  PAYLOAD "${vorix_kp_dir}/vorix-test-kernel-proper.payload"
  OUTPUT "${CMAKE_BINARY_DIR}/vorix/vorix-handover-image"
  PE_MAJOR_IMAGE_VERSION 0
  DEPENDS vorix-test-kernel-proper)
set(handover_vorix "$<TARGET_PROPERTY:vorix-handover-image,VORIX_IMAGE_FILE>")

set(handover_cmdline "console=ttyS0 corvane.road=handover")
corvane_boot_image(NAME boot-image-handover
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/boot-images/handover.efi"
  ARGS --section ".vorix=${handover_vorix}"
       --text ".cmdline=${handover_cmdline}"
       --section ".initrd=${CORVANE_DEMO_INITRD}"
  DEPENDS vorix-handover-image "${CMAKE_BINARY_DIR}/vorix/vorix-handover-image" "${CORVANE_DEMO_INITRD}")
add_dependencies(corvane-emulator-deps boot-image-handover)

vorix_emulator_test(NAME vorix-handover-road
  ARGS --boot-image "$<TARGET_PROPERTY:boot-image-handover,EFI_FILE>" --metadata ${vorix_test_metadata}
       --memory 512 --expect-cmdline ${handover_cmdline} --loader-id 0xff
       --expect-initrd "${CORVANE_DEMO_INITRD}" --initrd-in-page
       --reject-console "Error starting kernel image"
       --reject-console "EFI stub: ERROR")

# The image's PE header says version 0, the default image's 3.
add_test(NAME vorix-handover-image-version
         COMMAND /usr/bin/python3 -c
                 "import pefile, sys; v = [pefile.PE(f).OPTIONAL_HEADER.MajorImageVersion for f in sys.argv[1:]]; print(v); sys.exit(v != [0, 3])"
                 "${CMAKE_BINARY_DIR}/vorix/vorix-handover-image" "${CMAKE_BINARY_DIR}/vorix/vorix-test-image")
set_tests_properties(vorix-handover-image-version PROPERTIES LABELS host)
