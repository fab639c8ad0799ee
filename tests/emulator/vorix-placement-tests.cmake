# Randomized placement on the boot-protocol road (through the test boot
# loader of vorix-legacy-tests.cmake, and at the end through SeaBIOS's own
# kernel loader and the 16-bit setup code): each test boots several times and
# vorix_boot_check.py checks every placement (2 MiB aligned, in one usable
# e820 range, clear of the boot parameter page, the command line and the
# initrd, inside the bounds given) and that the boots did not all land at
# one address.

# A 16 MiB initrd of fixed random bytes, handed over by the loader as a
# second module; the kernel proper's checksum of it must match.
set(vorix_legacy_initrd ${CMAKE_CURRENT_BINARY_DIR}/vorix-legacy-initrd.bin)
add_custom_command(OUTPUT ${vorix_legacy_initrd}
  COMMAND ${CORVANE_HARNESS_PYTHON} -c
          "import random, sys; open(sys.argv[1], 'wb').write(random.Random(17).randbytes(16 << 20))"
          ${vorix_legacy_initrd}
  VERBATIM)
add_custom_target(vorix-legacy-initrd DEPENDS ${vorix_legacy_initrd})
add_dependencies(corvane-emulator-deps vorix-legacy-initrd)

# vorix_placement_test(NAME <name> MEMORY <-m> [BOOTS <n>] [LOADER <options>] APPEND <command line>
#                      ARGS <checker options>...)
function(vorix_placement_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;MEMORY;BOOTS;LOADER;APPEND" "ARGS")
  if(NOT arg_BOOTS)
    set(arg_BOOTS 6)
  endif()
  if(NOT arg_LOADER)
    set(arg_LOADER "entry=32")
  endif()
  vorix_emulator_test(NAME ${arg_NAME} TIMEOUT 180
    ARGS --boot-loader ${vorix_loader} --vorix ${vorix_test_image} --metadata ${vorix_test_metadata}
         --loader-options ${arg_LOADER} --append ${arg_APPEND} --memory ${arg_MEMORY} --loader-id 0xff
         --boots ${arg_BOOTS} --timeout 60 ${arg_ARGS})
endfunction()

# Several memory sizes with an initrd: valid, different placements (and
# virtual offsets), the flag that says so, the RSDP found by the scan of
# the BIOS area (SeaBIOS keeps it in the 0xe0000-0xfffff area).
foreach(memory 512 2048 6144)
  vorix_placement_test(NAME vorix-legacy-kaslr-${memory}m MEMORY ${memory}
    APPEND "earlyprintk=serial"
    ARGS --loader-initrd ${vorix_legacy_initrd} --phys-varies --virt-varies
         --expect-kp "load_flags=0x3" --expect-kp "rsdp_address=0xf[0-9a-f]{4}")
endforeach()

# "memmap=4G$0" reserves everything below 4 GiB: the kernel goes above.
vorix_placement_test(NAME vorix-legacy-kaslr-memmap-above-4g MEMORY 6144
  APPEND "earlyprintk=serial memmap=4G$0"
  ARGS --loader-initrd ${vorix_legacy_initrd} --phys-min 0x100000000 --phys-varies)

# "nokaslr": where the loader put vorix, at virtual 16 MiB, flag clear.
vorix_placement_test(NAME vorix-legacy-nokaslr MEMORY 2048 BOOTS 2
  LOADER "entry=32 load=0x2200000" APPEND "earlyprintk=serial nokaslr"
  ARGS --phys 0x2200000 --virt-delta 0 --expect-kp "load_flags=0x1"
       --expect-console "KASLR disabled: 'nokaslr' on cmdline.")

# One NUMA node of 1 GiB and a 4 GiB DIMM plugged in at boot in the
# hot-pluggable area at 4 GiB, which the loader hands over as usable RAM
# (usable=). The SRAT marks that area hot-pluggable: the kernel stays in
# the node's memory below 4 GiB, found through the RSDP of the BIOS scan,
# or, where the page names a wrong RSDP, through "acpi_rsdp" (the loader
# appends the real address; the page's stays for the kernel proper). With
# "acpi=off" nothing restricts it, and most boots land in the DIMM.
set(hotplug_memory "1G,slots=2,maxmem=8G")
set(hotplug_qemu
  --extra-qemu=-object --extra-qemu=memory-backend-ram,id=node0,size=1G
  --extra-qemu=-numa --extra-qemu=node,memdev=node0
  --extra-qemu=-object --extra-qemu=memory-backend-ram,id=dimm0,size=4G
  --extra-qemu=-device --extra-qemu=pc-dimm,memdev=dimm0,id=dimm0,addr=0x100000000
  --extra-usable 0x100000000 --e820-any-order)
vorix_placement_test(NAME vorix-legacy-kaslr-hotplug-kept-out MEMORY ${hotplug_memory} BOOTS 8
  LOADER "entry=32 usable=0x100000000:0x100000000" APPEND "earlyprintk=serial"
  ARGS ${hotplug_qemu} --phys-end 0x100000000 --phys-varies)
vorix_placement_test(NAME vorix-legacy-kaslr-hotplug-acpi-rsdp MEMORY ${hotplug_memory} BOOTS 8
  LOADER "entry=32 usable=0x100000000:0x100000000 rsdp=0x1000 pass-rsdp=1" APPEND "earlyprintk=serial"
  ARGS ${hotplug_qemu} --phys-end 0x100000000 --phys-varies --expect-kp "rsdp_address=0x1000"
       --expect-kp "cmdline=earlyprintk=serial acpi_rsdp=0x000f[0-9a-f]{4}")
vorix_placement_test(NAME vorix-legacy-kaslr-hotplug-acpi-off MEMORY ${hotplug_memory} BOOTS 8
  LOADER "entry=32 usable=0x100000000:0x100000000" APPEND "earlyprintk=serial acpi=off"
  ARGS ${hotplug_qemu} --phys-reaches 0x100000000)

# The whole boot-protocol road from the 16-bit setup code: SeaBIOS's kernel
# loader (QEMU -kernel with -initrd) loads vorix and the initrd itself; the
# placement varies over the boots, stays clear of the initrd where QEMU put
# it (the top of low memory) and the initrd arrives whole.
foreach(memory 1024 4096)
  vorix_emulator_test(NAME vorix-setup-kaslr-${memory}m TIMEOUT 180
    ARGS --bios --kernel ${vorix_test_image} --metadata ${vorix_test_metadata} --memory ${memory}
         --initrd ${vorix_legacy_initrd} --append "earlyprintk=serial" --boots 6 --timeout 60
         --expect-initrd ${vorix_legacy_initrd} --initrd-in-page --phys-varies --virt-varies
         --expect-kp "load_flags=0x83" --expect-kp "rsdp_address=0xf[0-9a-f]{4}")
endforeach()
