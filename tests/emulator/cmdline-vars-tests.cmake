# The stub's command line and the variables it exports, on real firmware.
#
# Boot images of corvane-stub with the probe (tests/probe/probe.cpp) as the
# kernel. The probe prints the load options the stub handed it and every
# variable under the boot loader interface GUID, one line each:
#   probe: load-options-size=<bytes>
#   probe: load-options=<text>
#   probe: var <name> attr=0x<hex> size=<bytes> value=<text or hex bytes>
# and leaves QEMU with exit code 0x10.
#
# Arguments reach the stub three ways here: as the firmware shell's
# arguments (startup.nsh), as raw load options from the firmware's own loader
# for QEMU's -kernel (-append becomes the load options; it verifies the image
# under Secure Boot like any other, so Secure Boot cases boot signed images
# this way, the shell being refused there), or not at all (the image as the
# removable-media boot program).

set(cv_probe_efi "$<TARGET_PROPERTY:probe,EFI_FILE>")
set(cv_images_dir "${CMAKE_CURRENT_BINARY_DIR}/cmdline-vars-images")
set(cv_probe_exit 0x10)
set(cv_builtin_cmdline "builtin.word=1")
set(cv_partition_guid "3f9e1c2a-7b4d-4e5f-8a6b-9c0d1e2f3a4b")
# A stub log line: "<source>:<line>@<function>: <message>".
set(cv_stub_log_line "^src/boot/[a-z-]+\\.cpp:[0-9]+@[a-z_]+: ")

# text as a pattern that matches it literally.
function(cv_literal out text)
  string(REGEX REPLACE "([][.*+?^$(){}|\\])" "\\\\\\1" escaped "${text}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

# The size in bytes of an ASCII text as a UTF-16 string with its NUL.
function(cv_utf16_size out text)
  string(LENGTH "${text}" n)
  math(EXPR size "(${n} + 1) * 2")
  set(${out} ${size} PARENT_SCOPE)
endfunction()

# --expect arguments for the probe's report of the load options: an empty
# text means the stub set none at all.
function(cv_expect_cmdline out text)
  if(text STREQUAL "")
    set(${out} --expect "^probe: load-options-size=0$" --expect "^probe: load-options=$" PARENT_SCOPE)
    return()
  endif()
  cv_literal(pattern "${text}")
  cv_utf16_size(size "${text}")
  set(${out} --expect "^probe: load-options-size=${size}$"
             --expect "^probe: load-options=${pattern}$" PARENT_SCOPE)
endfunction()

# The probe's line for a string variable as the stub writes them: volatile,
# boot service and runtime access (attributes 6), UTF-16 with its NUL.
function(cv_var_line out name value)
  cv_literal(pattern "${value}")
  cv_utf16_size(size "${value}")
  set(${out} "^probe: var ${name} attr=0x6 size=${size} value=${pattern}$" PARENT_SCOPE)
endfunction()

# --------------------------------------------------------------------------
# The images: the probe alone, the probe with a built-in ".cmdline", and the
# probe with two profiles carrying a ".cmdline" each. Each has a signed copy
# (the test key the Secure Boot firmware trusts, signed by the harness's own
# routine).
# --------------------------------------------------------------------------
function(cv_image name)
  set(out "${cv_images_dir}/${name}.efi")
  set(signed "${cv_images_dir}/${name}-signed.efi")
  corvane_boot_image(NAME cmdline-vars-${name}
    OUTPUT "${out}"
    ARGS --section ".vorix=${cv_probe_efi}" ${ARGN}
    DEPENDS probe "${cv_probe_efi}")
  add_custom_command(
    OUTPUT "${signed}"
    COMMAND ${CORVANE_HARNESS_PYTHON} -B -c
            "import pathlib, sys; sys.path.insert(0, sys.argv[1]); import qemu_boot; qemu_boot.sign_efi_image(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]))"
            "${CMAKE_CURRENT_FUNCTION_LIST_DIR}" "${out}" "${signed}"
    DEPENDS "${out}" cmdline-vars-${name} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/qemu_boot.py"
    VERBATIM
    COMMENT "Signing boot image cmdline-vars-${name}")
  add_custom_target(cmdline-vars-${name}-signed DEPENDS "${signed}")
  set(cv_${name} "${out}" PARENT_SCOPE)
  set(cv_${name}_signed "${signed}" PARENT_SCOPE)
endfunction()

cv_image(plain)
cv_image(builtin --text ".cmdline=${cv_builtin_cmdline}")
cv_image(profiles --text ".profile=ID=zero" --text ".cmdline=profile.zero=1"
                  --text ".profile=ID=one" --text ".cmdline=profile.one=1")

# --------------------------------------------------------------------------
# The settled command line, one boot per case:
#   cv_cmdline_case(NAME <suffix> IMAGE plain|builtin|profiles
#                   BOOT removable|shell|kernel [ARGS <text>]
#                   [SIGNED] [SECURE_BOOT] [SMBIOS <extra text>]
#                   CMDLINE <text the probe must receive> [PROFILE <n>])
# BOOT shell runs "fs0:\corvane.efi <ARGS>" from startup.nsh; BOOT kernel
# passes the image as -kernel and ARGS (if any) as -append. SMBIOS puts the
# extra text into a type 11 string for the stub. SECURE_BOOT boots the
# signed copy on Secure Boot firmware; SIGNED boots the signed copy without.
# StubProfile must read PROFILE (default 0), and the stub logs nothing.
# --------------------------------------------------------------------------
function(cv_cmdline_case)
  cmake_parse_arguments(PARSE_ARGV 0 arg "SIGNED;SECURE_BOOT" "NAME;IMAGE;BOOT;ARGS;SMBIOS;CMDLINE;PROFILE" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "cv_cmdline_case(${arg_NAME}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED arg_PROFILE)
    set(arg_PROFILE 0)
  endif()

  set(image "${cv_${arg_IMAGE}}")
  set(image_target cmdline-vars-${arg_IMAGE})
  set(args "")
  if(arg_SIGNED OR arg_SECURE_BOOT)
    set(image "${cv_${arg_IMAGE}_signed}")
    set(image_target cmdline-vars-${arg_IMAGE}-signed)
  endif()
  if(arg_SECURE_BOOT)
    list(APPEND args --secure-boot)
  endif()

  if(arg_BOOT STREQUAL "removable")
    if(DEFINED arg_ARGS)
      message(FATAL_ERROR "cv_cmdline_case(${arg_NAME}): the boot manager passes no ARGS")
    endif()
    list(APPEND args --add-file "${image}=EFI/BOOT/BOOTX64.EFI")
  elseif(arg_BOOT STREQUAL "shell")
    if(arg_SECURE_BOOT)
      message(FATAL_ERROR "cv_cmdline_case(${arg_NAME}): Secure Boot refuses the shell")
    endif()
    list(APPEND args --add-file "${image}=corvane.efi" --startup-nsh "fs0:\\corvane.efi ${arg_ARGS}")
  elseif(arg_BOOT STREQUAL "kernel")
    list(APPEND args --kernel "${image}")
    if(DEFINED arg_ARGS)
      list(APPEND args --append "${arg_ARGS}")
    endif()
  else()
    message(FATAL_ERROR "cv_cmdline_case(${arg_NAME}): BOOT must be removable, shell or kernel")
  endif()
  if(DEFINED arg_SMBIOS)
    list(APPEND args --smbios "type=11,value=io.corvane.stub.kernel-cmdline-extra=${arg_SMBIOS}")
  endif()

  cv_expect_cmdline(expect_cmdline "${arg_CMDLINE}")
  cv_var_line(expect_profile StubProfile "${arg_PROFILE}")
  corvane_emulator_test(NAME emulator-cmdline-${arg_NAME}
    TIMEOUT 60
    DEPENDS ${image_target}
    COMMAND_ARGS ${args}
                 --expect-exit ${cv_probe_exit}
                 ${expect_cmdline}
                 --expect "${expect_profile}"
                 --expect "^probe: done$"
                 # Without a TPM nothing is measured, so no PCR is named.
                 --expect "^probe: tpm=none$"
                 --reject "^probe: var StubPcr"
                 --reject "${cv_stub_log_line}")
endfunction()

# No text anywhere: the stub hands no load options at all, whether the
# firmware gave none (boot manager, or its loader without -append).
cv_cmdline_case(NAME none-removable IMAGE plain BOOT removable CMDLINE "")
cv_cmdline_case(NAME none-kernel IMAGE plain BOOT kernel CMDLINE "")

# The shell's arguments without the program name; raw load options as given.
cv_cmdline_case(NAME shell-arguments IMAGE plain BOOT shell ARGS "one two" CMDLINE "one two")
cv_cmdline_case(NAME load-options IMAGE plain BOOT kernel ARGS "alpha beta" CMDLINE "alpha beta")
# Load options are normalised: blanks trimmed at both ends, a control unit
# (a tab here) made a space; runs inside stay.
cv_cmdline_case(NAME load-options-blanks IMAGE plain BOOT kernel ARGS "  alpha\t beta \t" CMDLINE "alpha  beta")

# "@N" selects the profile, from the shell's first argument and from the
# start of the load options; given text wins over the profile's ".cmdline"
# without Secure Boot, and "@N" alone leaves the profile's ".cmdline".
cv_cmdline_case(NAME profile-shell-text IMAGE profiles BOOT shell ARGS "@1 text" CMDLINE "text" PROFILE 1)
cv_cmdline_case(NAME profile-load-options-text IMAGE profiles BOOT kernel ARGS "@1 text" CMDLINE "text" PROFILE 1)
cv_cmdline_case(NAME profile-load-options-alone IMAGE profiles BOOT kernel ARGS "@1" CMDLINE "profile.one=1" PROFILE 1)
cv_cmdline_case(NAME profile-default IMAGE profiles BOOT removable CMDLINE "profile.zero=1" PROFILE 0)

# The built-in ".cmdline" against given text: under Secure Boot the signed
# ".cmdline" wins (also over the text after "@N"); without Secure Boot the
# same signed image takes the text. An image without ".cmdline" takes the
# text under Secure Boot too (this is no confidential VM).
cv_cmdline_case(NAME builtin-secure-boot IMAGE builtin BOOT kernel SECURE_BOOT ARGS "alpha beta"
                CMDLINE "${cv_builtin_cmdline}")
cv_cmdline_case(NAME builtin-no-secure-boot IMAGE builtin BOOT kernel SIGNED ARGS "alpha beta"
                CMDLINE "alpha beta")
cv_cmdline_case(NAME builtin-no-arguments IMAGE builtin BOOT removable CMDLINE "${cv_builtin_cmdline}")
cv_cmdline_case(NAME profile-secure-boot IMAGE profiles BOOT kernel SECURE_BOOT ARGS "@1 text"
                CMDLINE "profile.one=1" PROFILE 1)
cv_cmdline_case(NAME no-builtin-secure-boot IMAGE plain BOOT kernel SECURE_BOOT ARGS "alpha beta"
                CMDLINE "alpha beta")

# The SMBIOS extra text goes after the settled command line, normalised
# (tabs made spaces, blanks at the ends dropped), after the built-in one or
# the given text, or alone.
cv_cmdline_case(NAME smbios-extra-builtin IMAGE builtin BOOT removable SMBIOS "extra.word"
                CMDLINE "${cv_builtin_cmdline} extra.word")
cv_cmdline_case(NAME smbios-extra-arguments IMAGE plain BOOT kernel ARGS "alpha beta"
                SMBIOS " \textra.word\tsecond\t " CMDLINE "alpha beta extra.word second")
cv_cmdline_case(NAME smbios-extra-alone IMAGE plain BOOT removable SMBIOS "extra.word" CMDLINE "extra.word")
set_tests_properties(emulator-cmdline-smbios-extra-builtin emulator-cmdline-smbios-extra-arguments
                     emulator-cmdline-smbios-extra-alone PROPERTIES LABELS "emulator;smbios")

# --------------------------------------------------------------------------
# The exported variables. Every boot must show the stub's description of
# itself and of the firmware, as this OVMF build reports them (vendor
# "EDK II", firmware revision 1.00, system table revision 2.70), and no
# variable beyond the known ones: nothing is measured without a TPM, so no
# StubPcr* variable either.
# --------------------------------------------------------------------------
cv_var_line(cv_stub_info StubInfo "corvane-stub ${CMAKE_PROJECT_VERSION}")
cv_var_line(cv_firmware_info LoaderFirmwareInfo "EDK II 1.00")
cv_var_line(cv_firmware_type LoaderFirmwareType "UEFI 2.70")
set(cv_known_vars "LoaderDevicePartUUID|LoaderImageIdentifier|LoaderFirmwareInfo|LoaderFirmwareType|StubInfo|StubFeatures|StubProfile|StubDevicePartUUID|StubImageIdentifier")
set(cv_common_var_checks
  --expect "${cv_stub_info}"
  --expect "${cv_firmware_info}"
  --expect "${cv_firmware_type}"
  # u64 0x7ff, little-endian.
  --expect "^probe: var StubFeatures attr=0x6 size=8 value=ff07000000000000$"
  --expect "^probe: tpm=none$"
  --reject "^probe: var StubPcr"
  --reject "^probe: var (?!(${cv_known_vars}) )"
  --reject "^probe: vars=error")

# The partition GUID as the stub writes it: upper case.
string(TOUPPER "${cv_partition_guid}" cv_partition_guid_text)

# How the image was reached decides what the firmware renders as its path
# and whether there is a partition to name:
#   cv_vars_case(NAME <suffix> BOOT removable|shell|kernel
#                IDENTIFIER <path text> [PART_UUID])
# removable and shell boot the plain image from the ESP as a GPT partition
# with a known GUID; kernel boots it from the firmware's -kernel loader,
# whose file system has no partition.
function(cv_vars_case)
  cmake_parse_arguments(PARSE_ARGV 0 arg "PART_UUID" "NAME;BOOT;IDENTIFIER" "")
  set(disk --esp-as-gpt-disk --partition-guid ${cv_partition_guid})
  if(arg_BOOT STREQUAL "removable")
    set(args ${disk} --add-file "${cv_plain}=EFI/BOOT/BOOTX64.EFI")
  elseif(arg_BOOT STREQUAL "shell")
    set(args ${disk} --add-file "${cv_plain}=corvane.efi" --startup-nsh "fs0:\\corvane.efi")
  elseif(arg_BOOT STREQUAL "kernel")
    set(args --kernel "${cv_plain}")
  else()
    message(FATAL_ERROR "cv_vars_case(${arg_NAME}): BOOT must be removable, shell or kernel")
  endif()

  cv_var_line(loader_id LoaderImageIdentifier "${arg_IDENTIFIER}")
  cv_var_line(stub_id StubImageIdentifier "${arg_IDENTIFIER}")
  if(arg_PART_UUID)
    cv_var_line(loader_part LoaderDevicePartUUID "${cv_partition_guid_text}")
    cv_var_line(stub_part StubDevicePartUUID "${cv_partition_guid_text}")
    set(part_checks --expect "${loader_part}" --expect "${stub_part}")
  else()
    set(part_checks --reject "^probe: var (Loader|Stub)DevicePartUUID ")
  endif()
  cv_var_line(profile StubProfile 0)

  corvane_emulator_test(NAME emulator-vars-${arg_NAME}
    TIMEOUT 60
    DEPENDS cmdline-vars-plain
    COMMAND_ARGS ${args}
                 --expect-exit ${cv_probe_exit}
                 --expect "${loader_id}"
                 --expect "${stub_id}"
                 ${part_checks}
                 --expect "${profile}"
                 ${cv_common_var_checks}
                 --expect "^probe: done$")
endfunction()

cv_vars_case(NAME removable BOOT removable IDENTIFIER "\\EFI\\BOOT\\BOOTX64.EFI" PART_UUID)
cv_vars_case(NAME shell BOOT shell IDENTIFIER "\\corvane.efi" PART_UUID)
cv_vars_case(NAME kernel-loader BOOT kernel IDENTIFIER "kernel")

# Two stubs in one boot: the first one's kernel returns (the probe does so
# for "probe.return"), then the shell starts a second image with "@1". The
# second keeps the Loader* variables the first set and writes its own Stub*
# ones. Everything after the first "probe: return=" is the second run's.
set(cv_second_run "probe: return=Success$(?s:.*)")
cv_var_line(cv_first_loader_id LoaderImageIdentifier "\\first.efi")
cv_var_line(cv_first_stub_id StubImageIdentifier "\\first.efi")
cv_var_line(cv_second_stub_id StubImageIdentifier "\\second.efi")
cv_var_line(cv_profile_0 StubProfile 0)
cv_var_line(cv_profile_1 StubProfile 1)
corvane_emulator_test(NAME emulator-vars-second-stub
  TIMEOUT 60
  DEPENDS cmdline-vars-plain cmdline-vars-profiles
  COMMAND_ARGS --add-file "${cv_plain}=first.efi"
               --add-file "${cv_profiles}=second.efi"
               --startup-nsh "fs0:\\first.efi probe.return\nfs0:\\second.efi @1"
               --expect-exit ${cv_probe_exit}
               # The first run, before its kernel returned.
               --expect "${cv_first_stub_id}(?s:.*)${cv_second_run}"
               --expect "${cv_profile_0}(?s:.*)${cv_second_run}"
               # The second run.
               --expect "^probe: load-options=profile\\.one=1$"
               --expect "${cv_second_run}${cv_first_loader_id}"
               --expect "${cv_second_run}${cv_second_stub_id}"
               --expect "${cv_second_run}${cv_profile_1}"
               --reject "${cv_second_run}^probe: var LoaderImageIdentifier [^\n]*second"
               --reject "${cv_second_run}^probe: var StubImageIdentifier [^\n]*first"
               ${cv_common_var_checks}
               --expect "^probe: done$")

# --------------------------------------------------------------------------
# Measured boot with a software TPM (tpm_measure_check.py): the event log
# the probe reads from the TCG2 protocol, parsed by tpm2_eventlog, holds the
# stub's events; PCRs 11 and 12 equal the log's replay and values computed
# from the image file and the arguments alone; the PCR variables name them.
# The same images boot without a TPM in the cases above, which measure
# nothing and write no PCR variable.
#   cv_tpm_case(NAME <suffix> IMAGE <image> [SHELL_ARGS <text>]
#               [PROFILE <n>] [SMBIOS <extra text>] [MEASURED_CMDLINE <text>...])
# --------------------------------------------------------------------------
function(cv_tpm_case)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;IMAGE;SHELL_ARGS;PROFILE;SMBIOS" "MEASURED_CMDLINE")
  set(args --image "${cv_${arg_IMAGE}}" --timeout 90
           --serial-log "${CMAKE_CURRENT_BINARY_DIR}/emulator-logs/emulator-tpm-${arg_NAME}.serial.log")
  if(DEFINED arg_SHELL_ARGS)
    list(APPEND args --shell-args "${arg_SHELL_ARGS}")
  endif()
  if(DEFINED arg_PROFILE)
    list(APPEND args --profile ${arg_PROFILE})
  endif()
  if(DEFINED arg_SMBIOS)
    list(APPEND args --smbios "type=11,value=io.corvane.stub.kernel-cmdline-extra=${arg_SMBIOS}")
  endif()
  foreach(text IN LISTS arg_MEASURED_CMDLINE)
    list(APPEND args --measured-cmdline "${text}")
  endforeach()
  add_test(NAME emulator-tpm-${arg_NAME}
           COMMAND ${CORVANE_HARNESS_PYTHON} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tpm_measure_check.py" ${args})
  set_tests_properties(emulator-tpm-${arg_NAME} PROPERTIES LABELS "emulator;tpm" TIMEOUT 150)
  add_dependencies(corvane-emulator-deps cmdline-vars-${arg_IMAGE})
endfunction()

# The built-in ".cmdline" (measured with the sections, nothing into PCR 12).
cv_tpm_case(NAME builtin-cmdline IMAGE builtin)
# Load options from the shell with a profile and an SMBIOS extra text: the
# profile number, the text and the extra text go into PCR 12, the profile's
# sections into PCR 11.
cv_tpm_case(NAME shell-profile IMAGE profiles SHELL_ARGS "@1 measured text" PROFILE 1 SMBIOS "extra.word"
            MEASURED_CMDLINE "measured text" "extra.word")
