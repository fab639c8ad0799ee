# Boot images assembled with tools/corvane-mkimage (corvane-stub + sections)
# booted in OVMF. The stub starts the probe (tests/probe/probe.cpp) from the
# image's ".vorix" section; the probe prints the load options and the initrd
# it was handed, one "probe: ..." line each, and leaves QEMU through the
# debug-exit port with code 0x10. Also: the assembler's own checks.

set(probe_efi "$<TARGET_PROPERTY:probe,EFI_FILE>")
set(squatter_efi "$<TARGET_PROPERTY:initrd-squatter,EFI_FILE>")
set(probe_image "${CORVANE_PROBE_ESP}/EFI/BOOT/BOOTX64.EFI")
set(images_dir "${CMAKE_CURRENT_BINARY_DIR}/boot-images")
set(probe_exit 0x10)

# The demo initrd as the probe must report it.
file(SIZE "${CORVANE_DEMO_INITRD}" demo_initrd_size)
file(SHA256 "${CORVANE_DEMO_INITRD}" demo_initrd_sha256)

# A pattern matching text literally; the texts used here hold no regex
# characters but '.'.
function(boot_image_literal out text)
  if(text MATCHES "[][*+?^$(){}|\\]")
    message(FATAL_ERROR "boot_image_literal: '${text}' needs more escaping than '.'")
  endif()
  string(REPLACE "." "\\." escaped "${text}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

# The probe's report of a command line: the text, and its size in bytes
# with the terminating NUL (ASCII texts: one UTF-16 unit per character).
function(boot_image_expect_cmdline out text)
  boot_image_literal(pattern "${text}")
  string(LENGTH "${text}" n)
  math(EXPR size "(${n} + 1) * 2")
  set(${out} --expect "^probe: load-options-size=${size}$"
             --expect "^probe: load-options=${pattern}$" PARENT_SCOPE)
endfunction()

# A line the shell echoes only after the commands before it have finished:
# matched as output at the start of a line, not as the echoed command.
set(script_end "echo corvane-script-end %lasterror%")
set(until_script_end --until "^corvane-script-end ")

# A stub log line: "<source>:<line>@<function>: <message>".
set(stub_log_line "^src/boot/[a-z-]+\\.cpp:[0-9]+@[a-z_]+: ")

# --------------------------------------------------------------------------
# The probe on its own, started from the shell after the initrd squatter: it
# finds the squatter's provider by the initrd device path and reads its 16
# bytes. Checks the probe's initrd report, and that a driver's handle stays
# usable after the driver has returned.
# --------------------------------------------------------------------------
string(SHA256 squatter_sha256 "initrd-squatter\n")
corvane_emulator_test(NAME emulator-probe-reads-initrd-provider
  TIMEOUT 60
  DEPENDS probe initrd-squatter
  COMMAND_ARGS --add-file "${probe_efi}=probe.efi"
               --add-file "${squatter_efi}=initrd-squatter.efi"
               --startup-nsh "load fs0:\\initrd-squatter.efi\nfs0:\\probe.efi one two"
               --expect-exit ${probe_exit}
               --expect "^initrd-squatter: installed$"
               --expect "^probe: load-options=fs0:\\\\probe\\.efi one two$"
               --expect "^probe: initrd-size=16$"
               --expect "^probe: initrd-sha256=${squatter_sha256}$"
               --expect "^probe: done$")

# --------------------------------------------------------------------------
# The probe image as the removable-media boot program: the probe receives the
# built-in command line and exactly the bytes of the initrd section (its size
# is no multiple of the file alignment: serving the padded section shows).
# Nothing is logged by the stub on the way.
# --------------------------------------------------------------------------
boot_image_expect_cmdline(demo_cmdline_expect "${CORVANE_DEMO_CMDLINE}")
corvane_emulator_test(NAME emulator-boot-image
  TIMEOUT 60
  DEPENDS probe-esp
  COMMAND_ARGS --esp "${CORVANE_PROBE_ESP}"
               --expect-exit ${probe_exit}
               ${demo_cmdline_expect}
               --expect "^probe: initrd-size=${demo_initrd_size}$"
               --expect "^probe: initrd-sha256=${demo_initrd_sha256}$"
               --expect "^probe: done$"
               --reject "${stub_log_line}")

# --------------------------------------------------------------------------
# Profiles: a base set (".vorix" and a ".cmdline") and two ".profile" groups
# with a ".cmdline" each. The shell starts the image with "@N": the kernel
# comes from the base set, the command line from the chosen profile. A
# profile the image lacks ends the boot before the kernel start, and the
# stub hands EFI_NOT_FOUND back to the shell (%lasterror% 0xE).
# --------------------------------------------------------------------------
corvane_boot_image(NAME boot-image-profiles
  OUTPUT "${images_dir}/profiles.efi"
  ARGS --section ".vorix=${probe_efi}"
       --text ".cmdline=profile.base=1"
       --text ".profile=ID=zero"
       --text ".cmdline=profile.zero=1"
       --text ".profile=ID=one"
       --text ".cmdline=profile.one=1"
  DEPENDS probe "${probe_efi}")
set(profiles_image "$<TARGET_PROPERTY:boot-image-profiles,EFI_FILE>")

foreach(case "1;profile.one=1" "0;profile.zero=1")
  list(GET case 0 profile)
  list(GET case 1 cmdline)
  boot_image_expect_cmdline(expect_cmdline "${cmdline}")
  corvane_emulator_test(NAME emulator-boot-image-profile-${profile}
    TIMEOUT 60
    DEPENDS boot-image-profiles
    COMMAND_ARGS --add-file "${profiles_image}=corvane.efi"
                 --startup-nsh "fs0:\\corvane.efi @${profile}"
                 --expect-exit ${probe_exit}
                 ${expect_cmdline}
                 --expect "^probe: done$"
                 --reject "${stub_log_line}")
endforeach()

corvane_emulator_test(NAME emulator-boot-image-profile-missing
  TIMEOUT 60
  DEPENDS boot-image-profiles
  COMMAND_ARGS --add-file "${profiles_image}=corvane.efi"
               --startup-nsh "fs0:\\corvane.efi @5\n${script_end}"
               ${until_script_end}
               --expect "^src/boot/stub\\.cpp:[0-9]+@find_sections: Unable to locate embedded per-profile PE sections: Not found$"
               --expect "^corvane-script-end 0xE$"
               --reject "probe:")

# --------------------------------------------------------------------------
# Secure Boot with the test keys enrolled. The boot image is signed, the
# probe inside it is not: the stub's override admits exactly its own buffer
# under its own device path, so the probe starts ...
# --------------------------------------------------------------------------
corvane_emulator_test(NAME emulator-boot-image-secure-boot
  TIMEOUT 60
  DEPENDS probe-esp
  COMMAND_ARGS --secure-boot --esp "${CORVANE_PROBE_ESP}"
               --sign EFI/BOOT/BOOTX64.EFI
               --expect-exit ${probe_exit}
               ${demo_cmdline_expect}
               --expect "^probe: done$"
               --reject "${stub_log_line}")

# ... while the same unsigned probe as the boot program is refused by the
# firmware. Nothing exits after a refusal (the shell is refused too), so stop
# at the message.
corvane_emulator_test(NAME emulator-probe-secure-boot-refused
  TIMEOUT 60
  DEPENDS probe
  COMMAND_ARGS --secure-boot --add-file "${probe_efi}=EFI/BOOT/BOOTX64.EFI"
               --until "BdsDxe: failed to load Boot[0-9A-F]+ \"UEFI QEMU HARDDISK[^\"]*\" from .*: Access Denied"
               --reject "probe:")

# --------------------------------------------------------------------------
# Another provider already serves the initrd device path (the squatter,
# loaded first): the stub refuses to register its own, does not start the
# kernel image and returns to the shell.
# --------------------------------------------------------------------------
corvane_emulator_test(NAME emulator-boot-image-initrd-taken
  TIMEOUT 60
  DEPENDS probe-esp initrd-squatter
  COMMAND_ARGS --add-file "${squatter_efi}=initrd-squatter.efi"
               --add-file "${probe_image}=corvane.efi"
               --startup-nsh "load fs0:\\initrd-squatter.efi\nfs0:\\corvane.efi\n${script_end}"
               ${until_script_end}
               --expect "^initrd-squatter: installed$"
               --expect "^src/boot/vorix\\.cpp:[0-9]+@vorix_exec: Error registering initrd: Already started$"
               --reject "probe:")

# --------------------------------------------------------------------------
# A kernel image that returns: the probe returns EFI_SUCCESS when its command
# line holds "probe.return". The stub reports the start as failed with that
# status and hands it back to the shell (%lasterror% 0x0).
# --------------------------------------------------------------------------
corvane_boot_image(NAME boot-image-returns
  OUTPUT "${images_dir}/returns.efi"
  ARGS --section ".vorix=${probe_efi}"
       --text ".cmdline=probe.return"
       --section ".initrd=${CORVANE_DEMO_INITRD}"
  DEPENDS probe "${probe_efi}" "${CORVANE_DEMO_INITRD}")

boot_image_expect_cmdline(returns_cmdline_expect "probe.return")
corvane_emulator_test(NAME emulator-boot-image-kernel-returns
  TIMEOUT 60
  DEPENDS boot-image-returns
  COMMAND_ARGS --add-file "$<TARGET_PROPERTY:boot-image-returns,EFI_FILE>=corvane.efi"
               --startup-nsh "fs0:\\corvane.efi\n${script_end}"
               ${until_script_end}
               ${returns_cmdline_expect}
               --expect "^probe: return=Success$"
               --expect "^src/boot/vorix\\.cpp:[0-9]+@vorix_exec: Error starting kernel image: Success$"
               --expect "^corvane-script-end 0x0$"
               --reject "probe: exit=")

# --------------------------------------------------------------------------
# The assembler, checked on the host: layout, contents, header growth,
# signing round trip and refusals (tests/tools/test_mkimage.py). Its second
# input is the probe linked with a debug directory, whose file offsets must
# follow the data when the headers grow.
# --------------------------------------------------------------------------
set(debug_fixture "${CMAKE_CURRENT_BINARY_DIR}/mkimage-fixtures/probe-debug.efi")
add_custom_command(
  OUTPUT "${debug_fixture}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/mkimage-fixtures"
  COMMAND ${CORVANE_LLD_LINK} /nologo /machine:x64 /subsystem:efi_application /entry:probe_entry
          /nodefaultlib /dynamicbase /opt:ref /debug
          "/pdb:${CMAKE_CURRENT_BINARY_DIR}/mkimage-fixtures/probe-debug.pdb"
          "/out:${debug_fixture}"
          $<TARGET_OBJECTS:probe-objects> $<TARGET_OBJECTS:probe-runtime-objects>
  DEPENDS probe-objects probe-runtime-objects
          $<TARGET_OBJECTS:probe-objects> $<TARGET_OBJECTS:probe-runtime-objects>
  COMMAND_EXPAND_LISTS
  VERBATIM
  COMMENT "Linking the assembler's debug-directory fixture")
add_custom_target(mkimage-test-fixtures ALL DEPENDS "${debug_fixture}")

add_test(NAME tools-mkimage
         COMMAND ${CORVANE_HARNESS_PYTHON} "${CMAKE_SOURCE_DIR}/tests/tools/test_mkimage.py" -v)
set_tests_properties(tools-mkimage PROPERTIES
  LABELS "host"
  TIMEOUT 300
  ENVIRONMENT "CORVANE_MKIMAGE=${CORVANE_MKIMAGE};CORVANE_STUB_EFI=$<TARGET_PROPERTY:corvane-stub,EFI_FILE>;CORVANE_DEBUG_EFI=${debug_fixture};PYTHONDONTWRITEBYTECODE=1")
