# --------------------------------------------------------------------------
# Random seed refresh (random_seed_check.py): a GPT disk made with sgdisk,
# an ESP holding "\loader\random-seed" and a data partition holding the
# probe image, both FAT file systems made with mkfs.vfat and filled with
# mcopy. The stub finds the ESP of its disk through the GPT; the seed file
# read back with mcopy after the boot has changed and kept its length, and
# the probe reports the installed table's seed, which is not the file's.
# Without an RNG (OVMF offers one only with virtio-rng) and without a
# system token nothing is refreshed; a boot loader's 32-byte
# "LoaderSystemToken" is enough, and its "LoaderFeatures" bit 6 (it did the
# refresh itself) leaves everything alone even with an RNG.
#   seed_case(NAME <suffix> EXPECT refreshed|unchanged [IMAGE <boot image>]
#             [ARGS <check args>...])
# --------------------------------------------------------------------------
function(seed_case)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;EXPECT;IMAGE" "ARGS")
  set(name emulator-random-seed-${arg_NAME})
  if(NOT arg_IMAGE)
    set(arg_IMAGE "${CORVANE_PROBE_ESP}/EFI/BOOT/BOOTX64.EFI")
  endif()
  add_test(NAME ${name}
           COMMAND ${CORVANE_HARNESS_PYTHON} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/random_seed_check.py"
                   --image "${arg_IMAGE}"
                   --loader-vars "$<TARGET_PROPERTY:loader-vars,EFI_FILE>"
                   --expect ${arg_EXPECT} --timeout 90
                   --serial-log "${CMAKE_CURRENT_BINARY_DIR}/emulator-logs/${name}.serial.log"
                   --reject "src/boot/[^\n]*random seed"
                   ${arg_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS emulator TIMEOUT 150)
endfunction()
add_dependencies(corvane-emulator-deps probe-esp loader-vars)

seed_case(NAME rng EXPECT refreshed ARGS --rng --seed-size 512)
seed_case(NAME rng-seed-of-32 EXPECT refreshed ARGS --rng --seed-size 32)
seed_case(NAME no-rng EXPECT unchanged)
seed_case(NAME no-rng-system-token EXPECT refreshed ARGS --token)
seed_case(NAME loader-features EXPECT unchanged ARGS --rng --features)
seed_case(NAME primary-header-damaged EXPECT refreshed ARGS --rng --corrupt-primary header)
seed_case(NAME primary-entries-damaged EXPECT refreshed ARGS --corrupt-primary entries --token)

# The whole road: the stub carrying vorix around the test kernel proper (as
# the demo image is assembled), from the same GPT disk with a virtio RNG.
# The stub refreshes the seed file and installs its 32-byte table; vorix's
# EFI stub puts the RNG's 32 bytes before it, and the kernel proper reports
# the 64-byte table, whose last 32 bytes are not the file's new seed. With
# the seed planter loaded first, the stub replaces the planted table and
# the planted "RandomSeed" variable's 16 bytes come between the two.
corvane_boot_image(NAME seed-road-image
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/boot-images/seed-road.efi"
  ARGS --section ".vorix=${CMAKE_BINARY_DIR}/vorix/vorix-test-image"
       --text ".cmdline=console=ttyS0"
  DEPENDS vorix-test-image "${CMAKE_BINARY_DIR}/vorix/vorix-test-image")
add_dependencies(corvane-emulator-deps seed-road-image seed-planter)
set(seed_road_args --kernel-proper --rng --memory 512 --reject "WARNING: Failed to obtain seed")
seed_case(NAME vorix-road EXPECT refreshed IMAGE "$<TARGET_PROPERTY:seed-road-image,EFI_FILE>"
  ARGS ${seed_road_args})
seed_case(NAME vorix-road-planted EXPECT refreshed IMAGE "$<TARGET_PROPERTY:seed-road-image,EFI_FILE>"
  ARGS ${seed_road_args} --planter "$<TARGET_PROPERTY:seed-planter,EFI_FILE>")
