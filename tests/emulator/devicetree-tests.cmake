# Devicetrees on real firmware. The probe (as ".vorix") prints the
# devicetree table it finds: the blob's header and its root "compatible".
# OVMF has no devicetree of its own, so after a kernel start that returns
# (the probe's "probe.return") the stub must have taken its table away:
# the probe started on its own afterwards finds none.
#
# The blobs are made by dtc at configure time, so that the header the probe
# must print is known here; the ".hwids" section is written at build time by
# tests/tools/make-hwids.py, which computes the hardware IDs from the SMBIOS
# values given to QEMU on its own.

set(dt_dir "${CMAKE_CURRENT_BINARY_DIR}/devicetrees")
file(MAKE_DIRECTORY "${dt_dir}")
find_program(CORVANE_DTC dtc REQUIRED)

# dt_blob(<name> <compatible list as dts text>): ${dt_dir}/<name>.dtb, and
# the variable dt_header_<name> with its first 40 bytes in hex.
function(dt_blob name compatible)
  file(WRITE "${dt_dir}/${name}.dts"
       "/dts-v1/;\n/ {\n  model = \"corvane test ${name}\";\n  #address-cells = <2>;\n"
       "  compatible = ${compatible};\n  memory@0 { device_type = \"memory\"; reg = <0 0 0 0x1000000>; };\n};\n")
  execute_process(COMMAND ${CORVANE_DTC} -q -I dts -O dtb -o "${dt_dir}/${name}.dtb" "${dt_dir}/${name}.dts"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dtc failed on ${dt_dir}/${name}.dts")
  endif()
  file(READ "${dt_dir}/${name}.dtb" hex LIMIT 40 HEX)
  set(dt_header_${name} "${hex}" PARENT_SCOPE)
endfunction()

dt_blob(board "\"acme,board\", \"acme,soc\"")
dt_blob(one "\"acme,one\"")
dt_blob(two "\"acme,two\", \"acme,generic\"")

# --------------------------------------------------------------------------
# ".dtb": installed as the devicetree table, taken back when the kernel
# start returns.
# --------------------------------------------------------------------------
corvane_boot_image(NAME boot-image-dtb
  OUTPUT "${images_dir}/dtb.efi"
  ARGS --section ".vorix=${probe_efi}"
       --section ".dtb=${dt_dir}/board.dtb"
  DEPENDS probe "${probe_efi}" "${dt_dir}/board.dtb")

corvane_emulator_test(NAME emulator-devicetree-installed-and-restored
  TIMEOUT 60
  DEPENDS boot-image-dtb probe
  COMMAND_ARGS --add-file "$<TARGET_PROPERTY:boot-image-dtb,EFI_FILE>=corvane.efi"
               --add-file "${probe_efi}=probe.efi"
               --startup-nsh "fs0:\\corvane.efi probe.return\nfs0:\\probe.efi after"
               --expect-exit ${probe_exit}
               --expect "^probe: dtb-header=${dt_header_board}$"
               --expect "^probe: dtb-compatible=acme,board$"
               --expect "^probe: return=Success$"
               --expect "^probe: load-options=fs0:\\\\probe\\.efi after$"
               --expect "probe: load-options=fs0:\\\\probe\\.efi after\n(.*\n)*probe: dtb=none\n"
               --reject "${stub_log_line}.*[Dd]evicetree")

# --------------------------------------------------------------------------
# ".dtbauto": two blobs and a ".hwids" section. The machine's SMBIOS values
# (type 1 and type 2) match the record of kind 9 (manufacturer and product
# name), which names the second blob; the first record is another machine's.
# --------------------------------------------------------------------------
set(smbios_type1 "type=1,manufacturer=Acme Devices,product=  00Board X ,family=Boards,sku=SKU-7")
set(smbios_type2 "type=2,manufacturer=Acme Mainboards,product=MB-7")
add_custom_command(
  OUTPUT "${dt_dir}/hwids.bin"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/tools/make-hwids.py" -o "${dt_dir}/hwids.bin"
          --record "3;manufacturer=Acme Devices;family=Boards;product=Board Y;sku=SKU-7;board_manufacturer=Acme Mainboards;board_product=MB-7;compatible=acme,one"
          --record "9;manufacturer=Acme Devices;product=Board X;compatible=acme,two"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/tools/make-hwids.py"
  VERBATIM
  COMMENT "Computing the hardware IDs of the .dtbauto test")

corvane_boot_image(NAME boot-image-dtbauto
  OUTPUT "${images_dir}/dtbauto.efi"
  ARGS --section ".vorix=${probe_efi}"
       --section ".dtbauto=${dt_dir}/one.dtb"
       --section ".dtbauto=${dt_dir}/two.dtb"
       --section ".hwids=${dt_dir}/hwids.bin"
  DEPENDS probe "${probe_efi}" "${dt_dir}/one.dtb" "${dt_dir}/two.dtb" "${dt_dir}/hwids.bin")

corvane_emulator_test(NAME emulator-devicetree-dtbauto-by-hardware-id
  TIMEOUT 60
  DEPENDS boot-image-dtbauto
  COMMAND_ARGS --add-file "$<TARGET_PROPERTY:boot-image-dtbauto,EFI_FILE>=EFI/BOOT/BOOTX64.EFI"
               --smbios "${smbios_type1}" --smbios "${smbios_type2}"
               --expect-exit ${probe_exit}
               --expect "^probe: dtb-header=${dt_header_two}$"
               --expect "^probe: dtb-compatible=acme,two$"
               --reject "${stub_log_line}")

# The same image on a machine of other values: no record matches, the stub
# says so and installs nothing.
corvane_emulator_test(NAME emulator-devicetree-dtbauto-no-match
  TIMEOUT 60
  DEPENDS boot-image-dtbauto
  COMMAND_ARGS --add-file "$<TARGET_PROPERTY:boot-image-dtbauto,EFI_FILE>=EFI/BOOT/BOOTX64.EFI"
               --smbios "type=1,manufacturer=Other Maker,product=Board X"
               --expect-exit ${probe_exit}
               --expect "^src/boot/hwids\\.cpp:[0-9]+@hwids_lookup: HWID matching failed, no DT blob will be selected\\.$"
               --expect "^probe: dtb=none$")
