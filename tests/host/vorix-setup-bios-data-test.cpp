// The 16-bit setup code's BIOS data: memory map (E820, E801, 88h), disks
// (EDD and MBR signatures), the serial console from the command line, and
// the main sequence from the header copy to the protected-mode jump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake-bios.h"
#include "fake-cpu.h"
#include "fake-ports.h"
#include "vorix/boot/rm-setup.h"

namespace {

constexpr uint32_t kCmdline = 0x30000;

class VorixSetupBios : public ::testing::Test {
 protected:
  void cmdline(const char* text) {
    bios.put_string(kCmdline, text);
    rm_page().hdr.cmdline_address_low = kCmdline;
  }
  fake::Ports ports;
  fake::Bios bios;
};

TEST_F(VorixSetupBios, E820EntriesInOrder) {
  bios.e820_table = {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0x100000, 0x7ee0000, 1}};
  rm_read_memory_map();
  ASSERT_EQ(rm_page().e820_count, 3);
  EXPECT_EQ(rm_page().e820_ranges[1].address, 0x9fc00u);
  EXPECT_EQ(rm_page().e820_ranges[2].size, 0x7ee0000u);
  EXPECT_EQ(rm_page().e820_ranges[2].type, 1u);
  EXPECT_EQ(bios.count_calls(0x15, 0xe820), 3u);
}

TEST_F(VorixSetupBios, E820WithAWrongSignatureCountsNothing) {
  bios.e820_table = {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0x100000, 0x7ee0000, 1}, {0x8000000, 0x1000, 2}};
  bios.handler = [](uint8_t vector, rm_register_block& r) {
    if (vector == 0x15 && r.eax == 0xe820 && r.ebx == 2) {
      r.eax = 0;  // not "SMAP"
      r.eflags &= ~rm_flag_carry;
      return true;
    }
    return false;
  };
  rm_read_memory_map();
  EXPECT_EQ(rm_page().e820_count, 0);
}

TEST_F(VorixSetupBios, E820StopsAt128Entries) {
  for (uint64_t i = 0; i < 130; i++) bios.e820_table.push_back({i << 20, 1 << 20, 1});
  rm_read_memory_map();
  EXPECT_EQ(rm_page().e820_count, 128);
  EXPECT_EQ(rm_page().e820_ranges[127].address, uint64_t(127) << 20);
}

TEST_F(VorixSetupBios, E801AndExtendedMemory) {
  struct Case {
    uint16_t ax, bx, cx, dx;
    uint32_t alt_kib;
  };
  const Case cases[] = {
      {0x3c00, 0x100, 0, 0, 0x7c00},
      {0x3c01, 0x100, 0, 0, 0},      // above 15 MiB in KiB: ignored
      {0x1000, 0, 0, 0, 0x1000},
      {0x1, 0x1, 0x3c00, 0x200, 0x3c00 + 0x200 * 64},  // CX and DX win
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "AX " << c.ax << " CX " << c.cx);
    rm_page().alt_memory_kib = 0;
    bios.handler = [&c](uint8_t vector, rm_register_block& r) {
      if (vector == 0x15 && uint16_t(r.eax) == 0xe801) {
        r.eax = c.ax;
        r.ebx = c.bx;
        r.ecx = c.cx;
        r.edx = c.dx;
        r.eflags &= ~rm_flag_carry;
        return true;
      }
      if (vector == 0x15 && uint16_t(r.eax) == 0x8800) {
        r.eax = 0xfc00;  // carry left set: taken all the same
        return true;
      }
      return false;
    };
    rm_read_memory_map();
    EXPECT_EQ(rm_page().alt_memory_kib, c.alt_kib);
    EXPECT_EQ(rm_page().screen_info.ext_memory_kib, 0xfc00);
  }
}

// Two EDD drives, 0x80 and 0x81, with first sectors; 0x81's lacks 0xaa55.
class VorixSetupDisks : public VorixSetupBios {
 protected:
  void SetUp() override {
    rm_page().hdr.load_flags = VORIX_LOAD_FLAG_HEAP_USABLE;
    rm_page().hdr.heap_end_offset = 0xfe00 - 0x200;
    rm_heap_limit = 0xfe00;
    bios.handler = [this](uint8_t vector, rm_register_block& r) {
      if (vector != 0x13) return false;
      const uint8_t drive = uint8_t(r.edx);
      if (drive != 0x80 && drive != 0x81) return true;  // no such drive
      switch (uint8_t(r.eax >> 8)) {
        case 0x41:
          r.ebx = 0xaa55;
          r.eax = 0x3000;
          r.ecx = 0x0007;
          r.eflags &= ~rm_flag_carry;
          return true;
        case 0x48: {
          uint8_t* block = bios.at(uint16_t(r.ds), r.esi);
          EXPECT_EQ(block[0], 0x4a);
          block[2] = drive;  // a mark to find again
          return true;
        }
        case 0x08:
          r.ecx = 0xfeff;  // cylinder 0x3fe, 63 sectors
          r.edx = 0x0f01;
          r.eflags &= ~rm_flag_carry;
          return true;
        case 0x02: {
          uint8_t* sector = bios.at(uint16_t(r.es), r.ebx);
          sectors_read.push_back(r.ebx);
          const uint32_t signature = drive == 0x80 ? 0x12345678 : 0x9abcdef0;
          std::memcpy(sector + 0x1b8, &signature, 4);
          if (drive == 0x80) sector[0x1fe] = 0x55, sector[0x1ff] = 0xaa;
          r.eflags &= ~rm_flag_carry;
          return true;
        }
      }
      return true;
    };
  }
  std::vector<uint32_t> sectors_read;
};

TEST_F(VorixSetupDisks, RecordsAndSignatures) {
  cmdline("");
  rm_probe_boot_disks();
  const auto& page = rm_page();
  ASSERT_EQ(page.edd_count, 2);
  EXPECT_EQ(page.edd_records[0].drive_number, 0x80);
  EXPECT_EQ(page.edd_records[1].drive_number, 0x81);
  EXPECT_EQ(page.edd_records[0].edd_version, 0x30);
  EXPECT_EQ(page.edd_records[0].interface_support, 7);
  EXPECT_EQ(page.edd_records[0].highest_cylinder, 0x3fe);
  EXPECT_EQ(page.edd_records[0].highest_head, 0x0f);
  EXPECT_EQ(page.edd_records[0].sectors_per_track, 0x3f);
  EXPECT_EQ(page.edd_records[1].parameter_block[2], 0x81);
  EXPECT_EQ(page.mbr_signatures[0], 0x12345678u);
  EXPECT_EQ(page.mbr_signatures[1], 0x9abcdef0u) << "stored even without 0xaa55";
  EXPECT_EQ(page.mbr_signature_count, 1) << "but only a signed sector counts";
  EXPECT_EQ(bios.teletype, "Probing EDD (edd=off to disable)... ok\r\n");
  ASSERT_FALSE(sectors_read.empty());
  EXPECT_EQ((rm_host_segment_number * 16 + sectors_read[0]) % 512, 0u) << "the buffer is sector-aligned";
  EXPECT_GE(sectors_read[0], rm_heap_start());
}

TEST_F(VorixSetupDisks, Options) {
  cmdline("edd=skipmbr");
  rm_probe_boot_disks();
  EXPECT_EQ(rm_page().edd_count, 2);
  EXPECT_EQ(rm_page().mbr_signatures[0], 0u);
  EXPECT_EQ(bios.count_calls_ah(0x13, 0x02), 0u);

  rm_mem_set(&rm_page(), 0, sizeof(rm_page()));
  bios.calls.clear();
  bios.teletype.clear();
  cmdline("edd=off");
  rm_probe_boot_disks();
  EXPECT_TRUE(bios.calls.empty());
  EXPECT_EQ(bios.teletype, "");

  cmdline("quiet");
  rm_probe_boot_disks();
  EXPECT_EQ(rm_page().edd_count, 2);
  EXPECT_EQ(bios.teletype, "");
}

TEST_F(VorixSetupDisks, NoHeapNoSignatures) {
  cmdline("");
  rm_page().hdr.load_flags = 0;
  rm_probe_boot_disks();
  EXPECT_EQ(rm_page().edd_count, 2);
  EXPECT_EQ(bios.count_calls_ah(0x13, 0x02), 0u);
}

TEST_F(VorixSetupDisks, ACommandLineAboveOneMegabyteProbesQuietly) {
  rm_page().hdr.cmdline_address_low = 0x200000;
  rm_probe_boot_disks();
  EXPECT_EQ(rm_page().edd_count, 2);
  EXPECT_EQ(rm_page().mbr_signature_count, 1);
  EXPECT_EQ(bios.teletype, "");
}

// ---- the serial console ----

TEST_F(VorixSetupBios, EarlyprintkPortsAndBauds) {
  struct Case {
    const char* cmdline;
    uint16_t port;  // 0: none
    uint16_t divisor;
  };
  const Case cases[] = {
      {"earlyprintk=ttyS1,38400", 0x2f8, 3},
      {"earlyprintk=serial,ttyS0,115200", 0x3f8, 1},
      {"earlyprintk=serial,0x3e8,57600", 0x3e8, 2},
      {"earlyprintk=serial", 0x3f8, 12},
      {"earlyprintk=serial,0x0,115200", 0x3f8, 12},  // port 0: the baud is read at "0x0"
      {"earlyprintk=vga", 0, 0},
      {"earlyprintk=ttyS", 0x3f8, 12},
      {"console=uart8250,io,0x2f8,19200", 0x2f8, 6},
      {"console=uart,io,0x3f8,115200n8", 0x3f8, 1},
      {"console=uart,io,0", 0, 0},
      {"console=ttyS0,115200", 0, 0},
      {"earlyprintk=ttyS1,38400 console=uart,io,0x3f8,115200", 0x2f8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    rmz().serial_base = 0;
    ports.clear_log();
    cmdline(c.cmdline);
    rm_console_from_cmdline();
    EXPECT_EQ(rmz().serial_base, c.port);
    if (c.port == 0) {
      EXPECT_TRUE(ports.accesses().empty());
      continue;
    }
    const std::vector<fake::port_access> writes = ports.writes();
    ASSERT_EQ(writes.size(), 8u);
    EXPECT_EQ(writes[0], fake::port_out(c.port + 3, 0x03));
    EXPECT_EQ(writes[5], fake::port_out(c.port, uint8_t(c.divisor)));
    EXPECT_EQ(writes[6], fake::port_out(c.port + 1, uint8_t(c.divisor >> 8)));
  }
}

// Without a baud the UART's divisor is read back; one that reads as 0
// would divide by zero, and the default 9600 is taken instead.
TEST_F(VorixSetupBios, ConsoleBaudFromTheUart) {
  cmdline("console=uart8250,io,0x2f8");
  ports.script_reads(0x2f8, {0x06});
  ports.script_reads(0x2f9, {0x00});
  rm_console_from_cmdline();
  EXPECT_EQ(rmz().serial_base, 0x2f8u);
  EXPECT_EQ(ports.bytes_written(0x2f8), std::string(1, '\x06'));

  rmz().serial_base = 0;
  ports.clear_log();
  ports.script_reads(0x2f8, {0x00});
  ports.script_reads(0x2f9, {0x00});
  rm_console_from_cmdline();
  EXPECT_EQ(ports.bytes_written(0x2f8), std::string(1, '\x0c'));
}

TEST_F(VorixSetupBios, OutputGoesToBothConsoles) {
  rmz().serial_base = 0x3f8;
  rm_put_string("a\n");
  EXPECT_EQ(bios.teletype, "a\r\n");
  EXPECT_EQ(ports.bytes_written(0x3f8), "a\r\n");
  rm_page().hdr.cmdline_address_low = 0x100000;
  rmz().serial_base = 0;
  rm_console_from_cmdline();
  EXPECT_EQ(rmz().serial_base, 0u) << "a command line out of reach names no console";
}

// ---- the whole sequence ----

TEST_F(VorixSetupBios, MainRunsIntoProtectedModeWithThePage) {
  fake::Cpu cpu;
  fake::HaltTrap halt;
  bios.watch_ports(ports);
  bios.a20_by_port92 = true;
  cpu.set_cpuid(0, {1, 0x756e6547, 0x6c65746e, 0x49656e69});  // GenuineIntel
  cpu.set_cpuid(1, {0x50654, 0, 0, 0x07008169});
  cpu.set_cpuid(0x80000000, {0x80000001, 0, 0, 0});
  cpu.set_cpuid(0x80000001, {0, 0, 0, 1u << 29});
  bios.e820_table = {{0, 0x9fc00, 1}, {0x100000, 0x1000000, 1}};
  bios.put_string(kCmdline, "debug edd=off");
  auto& hdr = rm_header();
  hdr.cmdline_address_low = kCmdline;
  hdr.load_flags = VORIX_LOAD_FLAG_HEAP_USABLE;
  hdr.heap_end_offset = 0xfe00 - 0x200;
  hdr.entry32_address = 0x100000;
  hdr.video_mode_request = 0xffff;
  rm_host_stack_pointer = 0xfff0;

  EXPECT_THROW(rm_setup_main(), fake::processor_halted);
  ASSERT_TRUE(bios.protected_mode.has_value());
  EXPECT_EQ(bios.protected_mode->first, 0x100000u);
  EXPECT_EQ(bios.protected_mode->second, rm_host_segment_number * 16u + rm_near(&rm_page()));
  EXPECT_EQ(rm_page().hdr.cmdline_address_low, kCmdline) << "the header was copied";
  EXPECT_EQ(rm_page().e820_count, 2);
  EXPECT_EQ(rm_heap_limit, 0xfe00u - 0x400u > 0xfe00u ? 0u : std::min(0xfe00u, 0xfff0u - 0x400u));
  EXPECT_EQ(bios.count_calls(0x15, 0xec00), 1u);
  EXPECT_EQ(bios.count_calls(0x15, 0xe980), 1u);
  EXPECT_NE(bios.teletype.find("early console in setup code\r\n"), std::string::npos);
  EXPECT_TRUE(bios.a20);
  // Interrupt controllers masked but the cascade, NMI off.
  const auto w = ports.writes();
  EXPECT_NE(std::find(w.begin(), w.end(), fake::port_out(0x70, 0x80)), w.end());
  EXPECT_NE(std::find(w.begin(), w.end(), fake::port_out(0xa1, 0xff)), w.end());
  EXPECT_NE(std::find(w.begin(), w.end(), fake::port_out(0x21, 0xfb)), w.end());
}

TEST_F(VorixSetupBios, AnAncientLoaderAndAnUnfitProcessor) {
  fake::Cpu cpu;
  fake::HaltTrap halt;
  cpu.set_cpuid(0, {1, 0x756e6547, 0x6c65746e, 0x49656e69});
  cpu.set_cpuid(1, {0x00633, 0, 0, 0x07008169});  // no long mode
  EXPECT_THROW(rm_setup_main(), fake::processor_halted);
  EXPECT_EQ(bios.teletype,
            "WARNING: Ancient bootloader, some functionality may be limited!\r\n"
            "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
            "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
  EXPECT_FALSE(bios.protected_mode.has_value());
}

TEST_F(VorixSetupBios, ALoaderHookReplacesTheInterruptMask) {
  fake::Cpu cpu;
  fake::HaltTrap halt;
  bios.a20 = true;
  rm_page().hdr.pm_switch_hook = 0x12340010;
  EXPECT_THROW(rm_enter_protected_mode(), fake::processor_halted);
  EXPECT_EQ(bios.far_calls, std::vector<uint32_t>{0x12340010});
  for (const auto& a : ports.writes()) EXPECT_NE(a.port, 0x70) << "the hook masks what it wants";
}

TEST_F(VorixSetupBios, TheOldCommandLineProtocol) {
  fake::Cpu cpu;
  fake::HaltTrap halt;
  cpu.cpuid_present = false;
  uint16_t* words = static_cast<uint16_t*>(rm_near_ptr(0x20));
  words[0] = 0xa33f;
  words[1] = 0x7000;
  rm_header().legacy_move_size = 0x8000;
  EXPECT_THROW(rm_setup_main(), fake::processor_halted);
  EXPECT_EQ(rm_page().hdr.cmdline_address_low, rm_host_segment_number * 16u + 0x7000);

  words[1] = 0x9000;  // at or beyond legacy_move_size: segment 0x9000
  rm_mem_set(&rm_page(), 0, sizeof(rm_page()));
  EXPECT_THROW(rm_setup_main(), fake::processor_halted);
  EXPECT_EQ(rm_page().hdr.cmdline_address_low, 0x90000u + 0x9000);
}

}  // namespace
