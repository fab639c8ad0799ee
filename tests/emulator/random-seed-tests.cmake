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
#   seed_case(NAME <suffix> EXPECT refreshed|unchanged [ARGS <check args>...])
# --------------------------------------------------------------------------
function(seed_case)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;EXPECT" "ARGS")
  set(name emulator-random-seed-${arg_NAME})
  add_test(NAME ${name}
           COMMAND ${CORVANE_HARNESS_PYTHON} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/random_seed_check.py"
                   --image "${CORVANE_PROBE_ESP}/EFI/BOOT/BOOTX64.EFI"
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
