# vorix on the boot-protocol road: SeaBIOS starts the test boot loader
# (tests/boot-loader/) through QEMU's -kernel, with a vorix image as its
# Multiboot module and the kernel command line in the module's string. The
# loader copies vorix's 32-bit part to a 2 MiB aligned address other than
# the preferred 16 MiB, poisons the memory behind it up to the end of the
# decompression footprint, fills a boot parameter page (setup header copied
# in, command line, e820 table from the BIOS) and enters the 32-bit entry
# (protected mode, flat segments, paging off) or, after building its own
# 4-level identity tables, the 64-bit entry. vorix_boot_check.py then checks
# the kernel proper's report as on the UEFI road, without the EFI
# information. The tests that check where the kernel proper runs give
# "nokaslr": it runs where the loader put vorix, at virtual 16 MiB (the
# randomized placement has its own tests, vorix-placement-tests.cmake).
#
# QEMU separates -initrd modules with commas: the command lines here have none.

set(vorix_loader "${VORIX_TEST_BOOT_LOADER}")
set(vorix_bench_image "$<TARGET_PROPERTY:vorix-bench-image,VORIX_IMAGE_FILE>")
set(vorix_bench_metadata "${vorix_kp_dir}/vorix-bench-kernel-proper.json")
add_dependencies(corvane-emulator-deps vorix-test-boot-loader)

# vorix_legacy_test(NAME <name> [IMAGE <vorix> METADATA <json>] [TIMEOUT <s>]
#                   LOADER <loader options> APPEND <command line> ARGS <checker options>...)
function(vorix_legacy_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;IMAGE;METADATA;TIMEOUT;LOADER;APPEND" "ARGS")
  if(NOT arg_IMAGE)
    set(arg_IMAGE ${vorix_test_image})
    set(arg_METADATA ${vorix_test_metadata})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  vorix_emulator_test(NAME ${arg_NAME} TIMEOUT ${arg_TIMEOUT}
    ARGS --boot-loader ${vorix_loader} --vorix ${arg_IMAGE} --metadata ${arg_METADATA}
         --loader-options ${arg_LOADER} --append ${arg_APPEND} --memory 512 --loader-id 0xff
         ${arg_ARGS})
endfunction()

# The 32-bit entry: the kernel proper gets the command line as written, the
# BIOS's e820 table and correctly relocated references, at the loader's
# address; the processor stays in 4-level paging without LA57.
set(legacy_cmdline "earlyprintk=serial nokaslr vorix.test=\"two words\" path=a\\b x=1")
vorix_legacy_test(NAME vorix-legacy-entry-32
  LOADER "entry=32 load=0x2200000" APPEND ${legacy_cmdline}
  ARGS --expect-cmdline ${legacy_cmdline} --phys 0x2200000 --virt-delta 0 --expect-kp "cr4_la57=0"
       --reject-console "Spurious early NMIs")

# A kernel proper whose unpacked ELF file (16 MiB) reaches over the front
# of vorix's relocated copy: the decompressor's own code behind the payload
# survives its unpacking.
vorix_legacy_test(NAME vorix-legacy-large-kernel
  IMAGE ${vorix_bench_image} METADATA ${vorix_bench_metadata}
  LOADER "entry=32 load=0x4000000" APPEND "earlyprintk=serial nokaslr"
  ARGS --phys 0x4000000 --virt-delta 0)

# The 64-bit entry, in long mode with the loader's own 4-level tables.
# vorix then builds fresh tables that map only the image, the page and the
# command line: the kernel proper's memory gets mapped 2 MiB at a time by
# the page-fault handler as unpacking reaches it.
vorix_legacy_test(NAME vorix-legacy-entry-64
  LOADER "entry=64 load=0x3000000" APPEND "earlyprintk=serial nokaslr entry=64"
  ARGS --expect-cmdline "earlyprintk=serial nokaslr entry=64" --phys 0x3000000 --virt-delta 0
       --expect-kp "cr4_la57=0")

# A processor with 5-level paging: vorix switches to it (through the
# trampoline in borrowed low memory) from its own 4-level tables and from
# the loader's; "no5lvl" keeps 4 levels.
foreach(entry 32 64)
  vorix_legacy_test(NAME vorix-legacy-5-level-entry-${entry}
    LOADER "entry=${entry}" APPEND "earlyprintk=serial"
    ARGS --extra-qemu=-cpu --extra-qemu=max,+la57 --expect-kp "cr4_la57=1")
  vorix_legacy_test(NAME vorix-legacy-no5lvl-entry-${entry}
    LOADER "entry=${entry}" APPEND "earlyprintk=serial no5lvl"
    ARGS --extra-qemu=-cpu --extra-qemu=max,+la57 --expect-kp "cr4_la57=0")
endforeach()

# A loader that hands over in 5-level paging: vorix keeps it, or with
# "no5lvl" switches down to 4 levels (the table that the top level's first
# entry names becomes the top level).
vorix_legacy_test(NAME vorix-legacy-5-level-kept
  LOADER "entry=64 levels=5" APPEND "earlyprintk=serial"
  ARGS --extra-qemu=-cpu --extra-qemu=max,+la57 --expect-kp "cr4_la57=1"
       --expect-console "^loader: entering the 64-bit entry in 5-level paging\r?$")
vorix_legacy_test(NAME vorix-legacy-5-level-to-4
  LOADER "entry=64 levels=5" APPEND "earlyprintk=serial no5lvl"
  ARGS --extra-qemu=-cpu --extra-qemu=max,+la57 --expect-kp "cr4_la57=0"
       --expect-console "^loader: entering the 64-bit entry in 5-level paging\r?$")

# Two NMIs injected from the monitor while vorix unpacks the kernel proper
# are counted and reported, and the boot goes on. The guest is slowed to a
# fixed instruction rate aligned with real time (-icount), so that the
# unpacking lasts over a second and the NMIs, sent 0.5 s and 0.7 s after
# the loader hands over, arrive inside it (the entry code before the NMI
# handler exists takes a few milliseconds at that rate).
vorix_legacy_test(NAME vorix-legacy-nmi TIMEOUT 90
  LOADER "entry=32" APPEND "earlyprintk=serial"
  ARGS --extra-qemu=-icount --extra-qemu=shift=7,align=on
       --monitor-command "^loader: entering" 0.5 nmi --monitor-command "." 0.2 nmi
       --expect-console "^Spurious early NMIs ignored: 2\r?$")

# A processor without long mode, or without PAE: the 32-bit entry stops in
# a HLT loop before it writes a page table or turns anything on (it has no
# console yet, so it says nothing). The monitor shows the halted processor:
# the check's result 1 in EAX, CR3, CR4 and EFER untouched, paging off.
foreach(missing lm pae)
  corvane_emulator_test(NAME vorix-legacy-no-${missing}
    TIMEOUT 30
    DEPENDS vorix-test-boot-loader vorix-test-image
    COMMAND_ARGS --bios --kernel ${vorix_loader}
                 --initrd "${vorix_test_image} earlyprintk=serial" --append "entry=32"
                 --extra-qemu=-cpu --extra-qemu=qemu64,-${missing}
                 --monitor-command "^loader: entering the 32-bit entry" 2 "info registers"
                 --monitor-command "." 0.5 quit
                 --expect "loader: entering the 32-bit entry" --reject "kp:"
                 --expect-monitor "EAX=00000001 " --expect-monitor "HLT=1"
                 --expect-monitor "CR0=00000011 CR2=00000000 CR3=00000000 CR4=00000000"
                 --expect-monitor "EFER=0000000000000000")
endforeach()
