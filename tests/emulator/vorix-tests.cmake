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

# --------------------------------------------------------------------------
# Paging levels. This firmware runs with 4-level paging; on a processor with
# LA57 the stub switches to 5-level paging after leaving boot services, and
# "no5lvl" keeps 4-level. The switch runs from loader-data pages, which the
# firmware maps no-execute: it works only because the stub made that page
# executable (through the DXE services on this firmware). Without LA57 the
# kernel proper runs with 4-level paging whatever the command line says.
# --------------------------------------------------------------------------
set(vorix_la57_cpu --extra-qemu=-cpu --extra-qemu=max,+la57)
vorix_emulator_test(NAME vorix-paging-5level
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata} ${vorix_la57_cpu}
       --append "console=ttyS0" --expect-kp "cr4_la57=1")
vorix_emulator_test(NAME vorix-paging-no5lvl
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata} ${vorix_la57_cpu}
       --append "console=ttyS0 no5lvl" --expect-kp "cr4_la57=0")
vorix_emulator_test(NAME vorix-paging-no-la57
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata}
       --append "console=ttyS0" --expect-kp "cr4_la57=0")
# On 32-bit firmware the stub never switches: 4-level paging even with LA57.
vorix_emulator_test(NAME vorix-paging-ia32-firmware
  ARGS --ia32 --kernel ${vorix_test_image} --metadata ${vorix_test_metadata} ${vorix_la57_cpu}
       --memory 1G --e820-any-order --loader-id 0xb0 --append "console=ttyS0" --expect-kp "cr4_la57=0")

# Text protection. This firmware keeps no memory no-execute by itself, so
# the marker (tests/probe/nx-marker.cpp) first makes the free memory in
# [16 MiB, 192 MiB) no-execute through the DXE services, as protecting
# firmware would; vorix then unpacks the kernel proper there ("nokaslr":
# the lowest free slot) and the kernel proper runs only because the stub
# took the no-execute attribute off its text.
vorix_emulator_test(NAME vorix-text-protection-dxe
  ARGS --startup-nsh "fs0:\\nx-marker.efi\nfs0:\\vorix.efi nokaslr console=ttyS0"
       --add-file "${vorix_test_image}=vorix.efi"
       --add-file "$<TARGET_PROPERTY:nx-marker,EFI_FILE>=nx-marker.efi"
       --metadata ${vorix_test_metadata} --memory 512 --loader-id 0x21 --phys-end 0xc000000
       --expect-console "^nx-marker: marked [1-9][0-9]* ranges, [0-9]+ bytes\r?$")
add_dependencies(corvane-emulator-deps nx-marker)

# --------------------------------------------------------------------------
# What the EFI stub gathers from the firmware, reported by the kernel
# proper: the initial RAM disk (its bytes and its configuration table), the
# random-seed table, the Secure Boot mode, the screen information, PCI
# bus mastering and option ROM records.
#
# The machine of these boots has a PCIe root port (a PCI-to-PCI bridge on
# bus 0) with a virtio RNG behind it, which gives the firmware an RNG
# protocol; the RNG carries an option ROM of our own.
# --------------------------------------------------------------------------
set(vorix_rom "${CMAKE_CURRENT_BINARY_DIR}/vorix-test-option-rom.bin")
add_custom_command(OUTPUT "${vorix_rom}"
  COMMAND /usr/bin/python3 "${CMAKE_CURRENT_LIST_DIR}/make-option-rom.py" 1af4 1044 4096 "${vorix_rom}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/make-option-rom.py"
  COMMENT "Writing the test option ROM" VERBATIM)
add_custom_target(vorix-test-option-rom DEPENDS "${vorix_rom}")
add_dependencies(corvane-emulator-deps vorix-test-option-rom)
set(vorix_machine
  --extra-qemu=-vga --extra-qemu=std
  --extra-qemu=-device --extra-qemu=pcie-root-port,id=vorix_rp,bus=pcie.0,chassis=1
  --extra-qemu=-device "--extra-qemu=virtio-rng-pci,bus=vorix_rp,romfile=${vorix_rom}")

# Two initrd files, the first not a whole number of pages.
set(vorix_initrd_a "${CMAKE_CURRENT_BINARY_DIR}/vorix-initrd-a.img")
set(vorix_initrd_b "${CMAKE_CURRENT_BINARY_DIR}/vorix-initrd-b.img")
set(text "")
foreach(i RANGE 1 200)
  string(APPEND text "vorix initrd file a, line ${i}\n")
endforeach()
file(CONFIGURE OUTPUT "${vorix_initrd_a}" CONTENT "${text}")
set(text "")
foreach(i RANGE 1 2500)
  string(APPEND text "vorix initrd file b, line ${i}\n")
endforeach()
file(CONFIGURE OUTPUT "${vorix_initrd_b}" CONTENT "${text}")

# The firmware's kernel loader with QEMU -initrd serves the initrd through
# its own load-file provider (and appends "initrd=initrd" to the command
# line, which the stub then does not need). No "efi=" option: the bridge
# keeps bus mastering. The table holds the RNG's 32 bytes alone.
vorix_emulator_test(NAME vorix-firmware-initrd
  ARGS --kernel ${vorix_test_image} --metadata ${vorix_test_metadata} --memory 512
       --append "console=ttyS0" --initrd "${CORVANE_DEMO_INITRD}" ${vorix_machine}
       --expect-initrd "${CORVANE_DEMO_INITRD}"
       --expect-console "^EFI stub: Loaded initrd from VORIX_EFI_INITRD_MEDIA_GUID device path$"
       --expect-kp "secure_boot_mode=2" --expect-kp "random_seed_size=32"
       --screen 1280x800 --bridge-bus-master on --expect-rom "1af4:1044=${vorix_rom}")

# From the firmware's shell: the seed planter (tests/probe/seed-planter.cpp)
# leaves a 32-byte seed table and a 16-byte "RandomSeed" variable, then
# vorix loads two "initrd=" files from its own volume (by a path with a
# backslash and one with slashes), sets the 1024x768 mode "video=efifb:"
# asks for and stops the bridge's bus mastering for "disable_early_pci_dma".
# The seed table is the RNG's 32 bytes, the variable's 16 and the planted
# 32, whose 48 bytes 0xe0..0xef, 0xc0..0xdf have the crc32 0x23811ba8.
set(shell_cmdline "fs0:\\vorix.efi initrd=\\a.img initrd=/dir/b.img video=efifb:1024x768 efi=disable_early_pci_dma")
vorix_emulator_test(NAME vorix-shell-initrd-files
  ARGS --startup-nsh "load fs0:\\seed-planter.efi\n${shell_cmdline}" --metadata ${vorix_test_metadata}
       --memory 512 --add-file "${CMAKE_BINARY_DIR}/vorix/vorix-test-image=vorix.efi"
       --add-file "$<TARGET_PROPERTY:seed-planter,EFI_FILE>=seed-planter.efi"
       --add-file "${vorix_initrd_a}=a.img" --add-file "${vorix_initrd_b}=dir/b.img" ${vorix_machine}
       --expect-cmdline ${shell_cmdline} --loader-id 0x21
       --expect-console "^seed-planter: installed$"
       --expect-console "^EFI stub: Loaded initrd from command line option$"
       --expect-initrd "${vorix_initrd_a}" --expect-initrd "${vorix_initrd_b}"
       --expect-kp "random_seed_size=80" --expect-kp "random_seed_tail_crc32=0x23811ba8"
       --expect-kp "secure_boot_mode=2" --screen 1024x768 --bridge-bus-master off)
add_dependencies(corvane-emulator-deps seed-planter)

# The whole road under Secure Boot: the signed boot image (corvane-stub with
# vorix, a ".cmdline" and an ".initrd") serves its initrd through the
# stub's load-file provider; vorix measures it (nothing to measure with
# here) and reports Secure Boot mode 3. This firmware's memory map (and so
# the e820 table made from it) lists its SMM range after the others.
corvane_boot_image(NAME vorix-road-image
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/boot-images/vorix-road.efi"
  ARGS --section ".vorix=${CMAKE_BINARY_DIR}/vorix/vorix-test-image"
       --text ".cmdline=console=ttyS0 vorix.road=1"
       --section ".initrd=${vorix_initrd_b}"
  DEPENDS vorix-test-image "${CMAKE_BINARY_DIR}/vorix/vorix-test-image" "${vorix_initrd_b}")
add_dependencies(corvane-emulator-deps vorix-road-image)
vorix_emulator_test(NAME vorix-boot-image-secure-initrd
  ARGS --boot-image "$<TARGET_PROPERTY:vorix-road-image,EFI_FILE>" --secure-boot --e820-any-order
       --metadata ${vorix_test_metadata} --memory 512
       --expect-cmdline "console=ttyS0 vorix.road=1" --loader-id 0x21
       --expect-initrd "${vorix_initrd_b}"
       --expect-console "^EFI stub: Loaded initrd from VORIX_EFI_INITRD_MEDIA_GUID device path$"
       --expect-console "^EFI stub: UEFI Secure Boot is enabled\\.$"
       --expect-kp "secure_boot_mode=3")

# The same image with a software TPM, without Secure Boot
# (vorix_tpm_check.py): vorix measures the load options the stub hands it
# (its ".cmdline" as UTF-16 with its NUL) and then the initrd the stub's
# load-file provider serves, both into PCR 9 as tagged events, and hands
# the kernel proper its copy of the event log. The kernel proper prints
# that table; tpm2_eventlog parses it: exactly those two events, with
# their tags, descriptions and digests, replaying to the PCR 9 that
# tpm2_pcrread reads after the boot.
add_test(NAME vorix-tpm-initrd
         COMMAND ${CORVANE_HARNESS_PYTHON} "${CMAKE_CURRENT_LIST_DIR}/vorix_tpm_check.py"
                 --image "$<TARGET_PROPERTY:vorix-road-image,EFI_FILE>"
                 --cmdline "console=ttyS0 vorix.road=1" --initrd "${vorix_initrd_b}"
                 --serial-log "${vorix_logs}/vorix-tpm-initrd.serial.log")
set_tests_properties(vorix-tpm-initrd PROPERTIES LABELS "emulator;tpm" TIMEOUT 150)

# --------------------------------------------------------------------------
# 32-bit UEFI firmware on a 64-bit processor (mixed mode), with 6 GiB so
# that the firmware's memory map reaches above 4 GiB. The firmware's own
# kernel loader (QEMU -kernel) does not run a 64-bit image through its image
# loader: it builds a boot parameter page itself (loader id 0xb0) and enters
# the 32-bit handover entry. Every firmware call then goes through the
# 32-bit thunk; the kernel proper gets "EL32", the command line, the initrd
# (QEMU -initrd), a sane e820 table and its relocations, and nothing handed
# over lies at or above 4 GiB. The e820 table follows the firmware's memory map, which this
# (Secure-Boot-capable) build does not keep sorted.
# --------------------------------------------------------------------------
vorix_emulator_test(NAME vorix-ia32-firmware-kernel-loader
  ARGS --ia32 --kernel ${vorix_test_image} --metadata ${vorix_test_metadata} --memory 6G --e820-any-order
       --append ${loader_cmdline} --expect-cmdline ${loader_cmdline} --loader-id 0xb0
       --initrd ${CORVANE_DEMO_INITRD} --expect-initrd ${CORVANE_DEMO_INITRD})

# The same machine with a 32-bit boot loader of our own
# (tests/probe/compat-loader.cpp), which lays the image out itself and calls
# the IA32 entry of its ".compat" section with a loaded image whose load
# options are the command line: the boot goes on through the PE entry (the
# stub's own page, loader id 0x21), and the "initrd=" file comes through the
# 32-bit file protocol of the loader's volume.
set(compat_cmdline "console=ttyS0 compat.road=1 initrd=\\initrd.bin")
vorix_emulator_test(NAME vorix-ia32-compat-entry
  ARGS --ia32 --startup-nsh "fs0:\\compat-loader.efi \\vorix ${compat_cmdline}"
       --add-file "$<TARGET_PROPERTY:compat-loader,EFI_FILE>=compat-loader.efi"
       --add-file "${vorix_test_image}=vorix"
       --add-file "${CORVANE_DEMO_INITRD}=initrd.bin" --expect-initrd ${CORVANE_DEMO_INITRD}
       --metadata ${vorix_test_metadata} --memory 6G --e820-any-order
       --expect-cmdline ${compat_cmdline} --loader-id 0x21
       --expect-console "^compat-loader: entering the .compat entry\r?$")
add_dependencies(corvane-emulator-deps compat-loader)

# A processor without long mode: the ".compat" entry refuses with the 32-bit
# EFI_UNSUPPORTED and hands its caller back its frame intact, so the loader
# reports the status and returns and the shell goes on with its script.
corvane_emulator_test(NAME vorix-ia32-compat-entry-no-long-mode
  TIMEOUT 90
  DEPENDS compat-loader vorix-test-image
  COMMAND_ARGS --ia32 --memory 1G
               --extra-qemu=-cpu --extra-qemu=qemu64,-lm
               --add-file "$<TARGET_PROPERTY:compat-loader,EFI_FILE>=compat-loader.efi"
               --add-file "${vorix_test_image}=vorix"
               --startup-nsh "fs0:\\compat-loader.efi \\vorix console=ttyS0\necho after-the-loader"
               --until "^after-the-loader"
               --expect "compat-loader: the .compat entry returned: 0x80000003")
