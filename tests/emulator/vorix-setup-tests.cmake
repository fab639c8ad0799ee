# vorix's 16-bit setup code: QEMU's own boot-protocol loader (-kernel on
# SeaBIOS, the default BIOS) loads vorix's setup sectors and enters them.
# The setup code asks the BIOS for the memory map, the disks and the video
# state, checks the processor, enables A20 and enters the 32-bit entry; the
# test kernel proper reports what reached it. Under -nographic SeaBIOS
# mirrors its teletype output (the setup code's messages) to the serial
# port, where the harness reads it.

set(vorix_setup_disk ${CMAKE_CURRENT_BINARY_DIR}/vorix-setup-mbr-disk.img)
set(vorix_setup_disk_signature 0xc0ffee42)
add_custom_command(
  OUTPUT ${vorix_setup_disk}
  COMMAND ${CORVANE_HARNESS_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make-mbr-disk.py
          --signature ${vorix_setup_disk_signature} ${vorix_setup_disk}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make-mbr-disk.py
  VERBATIM
  COMMENT "Making the setup code's test disk")
add_custom_target(vorix-setup-disk DEPENDS ${vorix_setup_disk})
add_dependencies(corvane-emulator-deps vorix-setup-disk)

# The BIOS road: the kernel proper gets the BIOS's e820 table, the command
# line as written, the initrd that QEMU loaded, QEMU's loader id, and the
# EDD record and MBR signature of the test disk (1 MiB: 0x800 sectors).
set(setup_cmdline "console=ttyS0 vorix.test=\"two words\" path=a\\b x=1")
vorix_emulator_test(NAME vorix-setup-bios-road TIMEOUT 90
  ARGS --kernel ${vorix_test_image} --bios --metadata ${vorix_test_metadata} --memory 512
       --append ${setup_cmdline} --expect-cmdline ${setup_cmdline} --loader-id 0xb0
       --initrd ${CMAKE_CURRENT_LIST_DIR}/make-mbr-disk.py
       --expect-initrd ${CMAKE_CURRENT_LIST_DIR}/make-mbr-disk.py --initrd-in-page
       --extra-qemu=-drive --extra-qemu=file=${vorix_setup_disk},format=raw,snapshot=on
       --expect-console "Probing EDD \\(edd=off to disable\\)\\.\\.\\. "
       --expect-kp "edd_count=1" --expect-kp "mbr_signature_count=1"
       --expect-kp "edd0=drive:0x80 version:0x[1-9a-f]0 interfaces:0x[0-9a-f]+ sectors:0x800"
       --expect-kp "mbr_signature0=${vorix_setup_disk_signature}"
       --expect-kp "screen_display_type=0x1" --expect-kp "screen_text_columns=80"
       --expect-kp "screen_text_rows=25" --expect-kp "video_mode_request=0xffff")

# "edd=off": no disk is probed and nothing is said about it.
vorix_emulator_test(NAME vorix-setup-edd-off TIMEOUT 90
  ARGS --kernel ${vorix_test_image} --bios --metadata ${vorix_test_metadata} --memory 512
       --append "console=ttyS0 edd=off" --loader-id 0xb0
       --extra-qemu=-drive --extra-qemu=file=${vorix_setup_disk},format=raw,snapshot=on
       --reject-console "Probing EDD" --expect-kp "edd_count=0" --expect-kp "mbr_signature_count=0")

# "vga=ask": the menu comes up on the screen (read from text memory through
# the monitor); Enter lists the modes, "318" picks VESA mode 0x118
# (1024x768, 24 bits per pixel, linear frame buffer), whose screen
# information the kernel proper reports.
vorix_emulator_test(NAME vorix-setup-video-menu TIMEOUT 150
  ARGS --kernel ${vorix_test_image} --bios --metadata ${vorix_test_metadata} --memory 512
       --append "console=ttyS0 vga=ask" --loader-id 0xb0
       --monitor-command "Press <ENTER> to see video modes" 1 "xp /4000c 0xb8000"
       --monitor-command "." 0.5 "sendkey ret"
       --monitor-command "additional modes: " 1 "xp /4000c 0xb8000"
       --monitor-command "." 0.3 "sendkey 3"
       --monitor-command "." 0.3 "sendkey 1"
       --monitor-command "." 0.3 "sendkey 8"
       --monitor-command "." 0.3 "sendkey ret"
       --expect-screen "^Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec$"
       --expect-screen "n 318 1024x768x24  VESA"
       --expect-screen "^Enter a video mode or \"scan\" to scan for additional modes:$"
       --expect-kp "video_mode_request=0x318" --expect-kp "screen_display_type=0x23"
       --expect-kp "screen_fb_width=1024" --expect-kp "screen_fb_height=768"
       --expect-kp "screen_fb_depth=24" --expect-kp "screen_fb_line_length=3072"
       --expect-kp "screen_fb_base=0x[0-9a-f]+000000" --expect-kp "screen_fb_colours=r8@16 g8@8 b8@0 x0@0")

# Processors the kernel cannot run on: the setup code says why and stops
# (the monitor shows the halted processor), before the 32-bit entry.
set(setup_cpu_cases
  "qemu32|This kernel requires an x86-64 CPU, but only detected an i686 CPU\\."
  "qemu64,-sse2|This kernel requires the following features not present on the CPU:\\r?\\nsse2 ")
foreach(case IN LISTS setup_cpu_cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 cpu)
  list(GET parts 1 message)
  string(REGEX REPLACE "[^a-z0-9]+" "-" cpu_name "${cpu}")
  corvane_emulator_test(NAME vorix-setup-cpu-${cpu_name}
    TIMEOUT 30
    DEPENDS vorix-test-image
    COMMAND_ARGS --bios --kernel ${vorix_test_image} --append "console=ttyS0"
                 --extra-qemu=-cpu --extra-qemu=${cpu}
                 --monitor-command "Unable to boot" 1 "info registers"
                 --monitor-command "." 0.5 quit
                 --expect "${message}"
                 --expect "Unable to boot - please use a kernel appropriate for your CPU\\."
                 --reject "kp:" --expect-monitor "HLT=1")
endforeach()

# A header that declares fewer setup sectors than the setup code needs
# (0x1f: 0x4000 bytes, without the data page): the loader loads too few,
# the setup code finds no signature at the end of its data, says so through
# the BIOS and stops.
set(vorix_setup_short_image ${CMAKE_CURRENT_BINARY_DIR}/vorix-setup-short.img)
add_custom_command(
  OUTPUT ${vorix_setup_short_image}
  COMMAND ${CORVANE_HARNESS_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/set-image-bytes.py
          $<TARGET_PROPERTY:vorix-test-image,VORIX_IMAGE_FILE> ${vorix_setup_short_image} 0x1f1=1f
  DEPENDS vorix-test-image ${CMAKE_CURRENT_LIST_DIR}/set-image-bytes.py
  VERBATIM
  COMMENT "Making a vorix image that declares too few setup sectors")
add_custom_target(vorix-setup-short-image DEPENDS ${vorix_setup_short_image})
corvane_emulator_test(NAME vorix-setup-too-few-sectors
  TIMEOUT 30
  DEPENDS vorix-setup-short-image
  COMMAND_ARGS --bios --kernel ${vorix_setup_short_image} --append "console=ttyS0"
               --monitor-command "No setup signature found" 1 "info registers"
               --monitor-command "." 0.5 quit
               --expect "No setup signature found\\.\\.\\." --reject "early console|Probing EDD|kp:"
               --expect-monitor "HLT=1")
