# vorix on real firmware: images of vorix around the test kernel proper's
# payloads (tests/kernel-proper/), booted in OVMF by vorix_boot_check.py,
# which reads the kernel proper's "kp: key=value" report (placement,
# relocations, command line, e820 table, EFI information block) and checks
# it for each boot. The kernel proper leaves QEMU through the debug-exit
# port with 0x10 when its own relocation checks passed.

set(vorix_kp_dir "${CMAKE_BINARY_DIR}/tests/kernel-proper")
set(vorix_check "${CMAKE_CURRENT_LIST_DIR}/vorix_boot_check.py")
set(vorix_logs "${CMAKE_CURRENT_BINARY_DIR}/emulator-logs")

# The test kernel proper (about 6 MiB unpacked) and the benchmark's, whose
# ELF file is 16 MiB.
vorix_image(NAME vorix-test-image
  PAYLOAD "${vorix_kp_dir}/vorix-test-kernel-proper.payload"
  OUTPUT "${CMAKE_BINARY_DIR}/vorix/vorix-test-image"
  DEPENDS vorix-test-kernel-proper)
vorix_image(NAME vorix-bench-image
  PAYLOAD "${vorix_kp_dir}/vorix-bench-kernel-proper.payload"
  OUTPUT "${CMAKE_BINARY_DIR}/vorix/vorix-bench-image"
  DEPENDS vorix-bench-kernel-proper)
# The variant with a per-CPU segment linked at 0.
vorix_image(NAME vorix-per-cpu-image
  PAYLOAD "${vorix_kp_dir}/vorix-per-cpu-kernel-proper.payload"
  OUTPUT "${CMAKE_BINARY_DIR}/vorix/vorix-per-cpu-image"
  DEPENDS vorix-per-cpu-kernel-proper)
set(vorix_test_image "$<TARGET_PROPERTY:vorix-test-image,VORIX_IMAGE_FILE>")
set(vorix_test_metadata "${vorix_kp_dir}/vorix-test-kernel-proper.json")

# vorix_emulator_test(NAME <name> [TIMEOUT <seconds for all boots>] ARGS <checker options>...)
function(vorix_emulator_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TIMEOUT" "ARGS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  add_test(NAME ${arg_NAME}
           COMMAND ${CORVANE_HARNESS_PYTHON} ${vorix_check} --name ${arg_NAME} --log-dir ${vorix_logs}
                   ${arg_ARGS})
  set_tests_properties(${arg_NAME} PROPERTIES LABELS "emulator" TIMEOUT ${arg_TIMEOUT}
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endfunction()
add_dependencies(corvane-emulator-deps vorix-test-image vorix-bench-image vorix-per-cpu-image demo-esp)

# --------------------------------------------------------------------------
# The firmware's own kernel loader (QEMU -kernel) starts vorix through its
# PE entry: the page is the stub's own (loader id 0x21), the command line
# arrives exactly as -append gave it (quotes, '=' and a backslash
# included), the e820 table is sane for the 512 MiB machine, the EFI
# information block says "EL64", and the relocations were applied for the
# displacement the stub chose.
# --------------------------------------------------------------------------
set(loader_cmdline "console=ttyS0 vorix.test=\"two words\" path=a\\b x=1")
vorix_emulator_test(NAME vorix-firmware-kernel-loader
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata} --memory 512
       --append ${loader_cmdline} --expect-cmdline ${loader_cmdline} --loader-id 0x21)

# --------------------------------------------------------------------------
# The whole road, the demo image: corvane-stub with vorix as ".vorix" and a
# ".cmdline" (tests/probe/CMakeLists.txt) as the removable-media boot
# program boots to the kernel proper with that command line.
# --------------------------------------------------------------------------
vorix_emulator_test(NAME vorix-boot-image
  ARGS --boot-image "${CORVANE_DEMO_ESP}/EFI/BOOT/BOOTX64.EFI" --metadata ${vorix_test_metadata}
       --memory 512 --expect-cmdline ${CORVANE_DEMO_CMDLINE} --loader-id 0x21
       --reject-console "EFI stub: ")

# The same road with a software TPM: vorix measures the load options the
# stub hands it (the demo's ".cmdline" as UTF-16 with its NUL) into PCR 9
# as a tagged event, so PCR 9 holds exactly the one extend of their SHA-256.
execute_process(
  COMMAND ${CORVANE_HARNESS_PYTHON} -c
          "import hashlib, sys; d = (sys.argv[1] + '\\0').encode('utf-16-le'); print(hashlib.sha256(bytes(32) + hashlib.sha256(d).digest()).hexdigest())"
          "${CORVANE_DEMO_CMDLINE}"
  OUTPUT_VARIABLE demo_load_options_pcr9 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
corvane_emulator_test(NAME vorix-tpm-load-options
  TIMEOUT 90
  DEPENDS demo-esp
  COMMAND_ARGS --tpm --esp "${CORVANE_DEMO_ESP}"
               --expect-exit 0x10
               --expect "kp: result=pass"
               --expect-pcr sha256:9=${demo_load_options_pcr9}
               --reject "EFI stub: WARNING")

# --------------------------------------------------------------------------
# Placement. Over several boots the kernel lands at 2 MiB aligned physical
# addresses and virtual displacements that vary. "nokaslr" puts it at the
# preferred address, the lowest free 2 MiB slot at or above 16 MiB, with no
# displacement. In OVMF that slot is 22 MiB, whatever the memory size: the
# firmware's own boot-services data covers 9 MiB to 21 MiB while vorix
# runs (its e820 entry shows usable afterwards). "mem=" turns the physical
# choice off: the kernel takes that same lowest slot, inside the memory
# that "mem=" leaves, while its virtual displacement still varies.
# --------------------------------------------------------------------------
set(lowest_slot 0x1600000)
vorix_emulator_test(NAME vorix-placement-random TIMEOUT 240
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata} --memory 1G
       --append "console=ttyS0" --boots 4 --phys-varies --virt-varies)
vorix_emulator_test(NAME vorix-placement-nokaslr TIMEOUT 180
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata} --memory 1G
       --append "nokaslr" --boots 2 --phys ${lowest_slot} --virt-delta 0)
vorix_emulator_test(NAME vorix-placement-mem-limit TIMEOUT 240
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata} --memory 1G
       --append "mem=64M" --boots 3 --phys ${lowest_slot} --phys-end 0x4000000 --virt-varies)

# --------------------------------------------------------------------------
# A kernel proper with a per-CPU segment linked at 0, at random
# displacements: its absolute per-CPU offsets stay, a PC-relative access
# from moving code to a per-CPU variable and pointers stored in the segment
# to moving symbols follow the displacement, and with GS at the segment's
# loaded copy the offsets reach the variable ("kp: per_cpu=ok").
# --------------------------------------------------------------------------
vorix_emulator_test(NAME vorix-per-cpu-segment TIMEOUT 240
  ARGS --kernel "$<TARGET_PROPERTY:vorix-per-cpu-image,VORIX_IMAGE_FILE>"
       --metadata "${vorix_kp_dir}/vorix-per-cpu-kernel-proper.json" --memory 1G
       --append "console=ttyS0" --boots 2 --virt-varies
       --expect-console "^kp: per_cpu=ok\r?$" --expect-console "^kp: per_cpu_checked=14\r?$")

# --------------------------------------------------------------------------
# Messages by level. "mem=" makes the stub print an info message; at the
# default level it shows and debug messages do not; "quiet" hides it (only
# errors would show); "efi=debug" shows the debug messages too.
# --------------------------------------------------------------------------
set(mem_info "^EFI stub: mem= detected on the kernel command line - disabling physical KASLR$")
vorix_emulator_test(NAME vorix-messages-default
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata}
       --append "mem=256M" --expect-console ${mem_info} --reject-console "EFI stub: DEBUG: ")
vorix_emulator_test(NAME vorix-messages-quiet
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata}
       --append "mem=256M quiet" --reject-console "EFI stub: ")
vorix_emulator_test(NAME vorix-messages-debug
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata}
       --append "efi=debug mem=256M" --expect-console ${mem_info}
       --expect-console "^EFI stub: DEBUG: TSC entry=0x[0-9a-f]+ decompress_start=")

# --------------------------------------------------------------------------
# Where the time goes, for a kernel proper whose ELF file is 16 MiB: the
# stub's TSC readings (printed with "efi=debug") against the kernel
# proper's at its entry. Reports the times; fails only when the readings
# are missing or out of order.
# --------------------------------------------------------------------------
vorix_emulator_test(NAME vorix-boot-timing
  ARGS --kernel "$<TARGET_PROPERTY:vorix-bench-image,VORIX_IMAGE_FILE>"
       --metadata "${vorix_kp_dir}/vorix-bench-kernel-proper.json"
       --append "efi=debug" --timing)
