// PCI work before the exit from boot services: stopping DMA of the
// firmware's drivers, and the option ROMs the firmware kept, for the
// kernel proper.
#pragma once

#include <stdint.h>

#include "vorix/boot/boot-params.h"

namespace vorix {

// PCI configuration space: the command register's bus-master bit and the
// class codes that matter here (base class and sub-class, as the u16 at
// offset 0x0a reads them).
inline constexpr uint32_t pci_vendor_id_offset = 0x00;
inline constexpr uint32_t pci_device_id_offset = 0x02;
inline constexpr uint32_t pci_command_offset = 0x04;
inline constexpr uint32_t pci_class_offset = 0x0a;
inline constexpr uint16_t pci_command_bus_master = 0x0004;
inline constexpr uint16_t pci_class_vga = 0x0300;
inline constexpr uint16_t pci_class_pci_bridge = 0x0604;

// Larger option ROMs are not copied.
inline constexpr uint64_t pci_rom_size_max = 0x1000000;

// Disconnects the drivers of devices behind bridges (display controllers
// kept) and clears bus mastering on every PCI-to-PCI bridge. For the "efi"
// option's value "disable_early_pci_dma"; called before the memory map is
// read for the exit.
void quiesce_pci_bus_masters();

// Appends a pci_rom setup-data record for each device with an option ROM.
void collect_pci_roms(boot_parameter_page* page);

}  // namespace vorix
