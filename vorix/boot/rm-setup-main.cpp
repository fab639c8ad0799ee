// The setup code's main sequence and the BIOS data it collects: memory map,
// keyboard, disks.
#include "vorix/boot/rm-setup.h"

namespace {

constexpr uint32_t smap_signature = 0x534d4150;  // "SMAP"
constexpr uint16_t old_cmdline_magic = 0xa33f;
constexpr uint16_t old_cmdline_segment = 0x9000;
constexpr uint32_t e801_limit_kib = 0x3c00;  // 15 MiB

void bios_call(uint8_t vector, rm_register_block* in, rm_register_block* out) {
  rm_bios_interrupt(vector, in, out);
}

// BIOS functions report failure by setting the carry flag.
bool carry_clear(const rm_register_block& r) { return !(r.eflags & rm_flag_carry); }

// Old command-line protocol: the magic word at S:0x20 and the offset at S:0x22.
void take_old_cmdline() {
  vorix::kernel_setup_header& hdr = rm_page().hdr;
  // An address already given through the header takes precedence over the old protocol.
  if (hdr.cmdline_address_low != 0) return;
  const uint16_t* words = static_cast<const uint16_t*>(rm_near_ptr(0x20));
  if (words[0] != old_cmdline_magic) return;
  const uint16_t offset = words[1];
  // An offset below the moved size lies within the setup segment; a larger one counts from 0x9000.
  // With DS 0x1000, a moved size of 0x9000 and offset 0x8000, the address is 0x18000.
  const uint32_t segment = offset < hdr.legacy_move_size ? rm_get_ds() : old_cmdline_segment;
  hdr.cmdline_address_low = segment * 16 + offset;
}

void read_keyboard() {
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x0200;
  bios_call(0x16, &in, &out);
  rm_page().keyboard_flags = rm_lo8(out.eax);
  rm_bios_regs_reset(&in);
  in.eax = 0x0305;  // fastest repeat rate, shortest delay
  bios_call(0x16, &in, nullptr);
}

void read_e980() {
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0xe980;
  in.edx = 0x47534943;
  bios_call(0x15, &in, &out);
  uint32_t* info = rm_page().bios_e980_info;
  info[0] = out.eax;
  info[1] = out.ebx;
  info[2] = out.ecx;
  info[3] = out.edx;
}

}  // namespace

// Returns an even offset in S, or 0 when the space does not suffice. From 0x5001 a request for 6
// bytes yields 0x5002 and leaves the next free offset at 0x5008.
uint32_t rm_heap_take(uint32_t n) {
  rm_heap_next = (rm_heap_next + 1) & ~1u;
  if (!rm_heap_free(n)) return 0;
  const uint32_t at = rm_heap_next;
  rm_heap_next += n;
  return at;
}

void rm_read_memory_map() {
  vorix::boot_parameter_page& page = rm_page();
  rm_register_block in, out;
  // EBX carries the BIOS's place in the list: 0 asks for the first range, and 0 coming back marks
  // the last.
  uint32_t next = 0;
  int count = 0;
  do {
    rm_bios_regs_reset(&in);
    in.eax = 0xe820;
    in.ecx = sizeof(vorix::e820_range);
    in.edx = smap_signature;
    in.edi = rm_near(&rmz().e820_buffer);
    in.ebx = next;
    bios_call(0x15, &in, &out);
    // Some BIOSes end the list with carry instead of a zero EBX, so the ranges collected so far
    // are kept.
    if (!carry_clear(out)) break;
    if (out.eax != smap_signature) {
      count = 0;  // a BIOS that breaks the protocol: nothing it said counts
      break;
    }
    // The BIOS writes to a buffer in S through ES:DI, and the range is copied only after carry and
    // signature have been checked.
    page.e820_ranges[count++] = rmz().e820_buffer;
    next = out.ebx;
  } while (next != 0 && count < VORIX_BP_E820_MAX);
  page.e820_count = uint8_t(count);

  rm_bios_regs_reset(&in);
  in.eax = 0xe801;
  bios_call(0x15, &in, &out);
  if (carry_clear(out)) {
    uint32_t ax = rm_lo16(out.eax), bx = rm_lo16(out.ebx);
    // The sizes may come back in AX and BX or in CX and DX; the second pair is used when either of
    // its registers is nonzero.
    if (rm_lo16(out.ecx) || rm_lo16(out.edx)) {
      ax = rm_lo16(out.ecx);
      bx = rm_lo16(out.edx);
    }
    // The first number is KiB from 1 MiB up, the second 64 KiB blocks from 16 MiB up. They may be
    // added only when the first part reaches 16 MiB: 0x3c00 and 0x100 give 15360 + 16384 = 31744
    // KiB. With a gap below that, only the first part counts.
    if (ax == e801_limit_kib) {
      page.alt_memory_kib = bx * 64 + e801_limit_kib;
    } else if (ax < e801_limit_kib) {
      page.alt_memory_kib = ax;
    }
  }

  rm_bios_regs_reset(&in);
  in.eax = 0x8800;
  bios_call(0x15, &in, &out);
  page.screen_info.ext_memory_kib = rm_lo16(out.eax);
}

void rm_probe_boot_disks() {
  vorix::boot_parameter_page& page = rm_page();
  // "edd=off" ends the probe before any disk call; "skipmbr" and "skip" still query the drives but
  // read no sectors.
  bool read_data = true, read_signatures = true;
  char edd[8];
  if (rm_cmdline_reachable() && rm_cmdline_value(rm_cmdline(), "edd", edd, sizeof(edd)) > 0) {
    if (rm_str_compare(edd, "skipmbr") == 0 || rm_str_compare(edd, "skip") == 0) {
      read_signatures = false;
    } else if (rm_str_compare(edd, "off") == 0) {
      read_data = false;
    }
  }
  const bool quiet = rm_option_flag("quiet");
  if (!read_data) return;
  if (!quiet) rm_put_string("Probing EDD (edd=off to disable)... ");

  const bool heap_usable = page.hdr.load_flags & VORIX_LOAD_FLAG_HEAP_USABLE;
  vorix::edd_drive_record& rec = rmz().edd_record;
  for (uint32_t drive = 0x80; drive <= 0x8f; drive++) {
    // Clearing per drive keeps the previous drive's sector size from being used below.
    rm_mem_set(&rec, 0, sizeof(rec));
    rm_register_block in, out;
    rm_bios_regs_reset(&in);
    in.eax = 0x4100;
    in.ebx = 0x55aa;
    in.edx = drive;
    bios_call(0x13, &in, &out);
    // A BIOS with the disk extensions answers 0x55aa with the bytes swapped.
    if (carry_clear(out) && rm_lo16(out.ebx) == 0xaa55) {
      rec.drive_number = uint8_t(drive);
      rec.edd_version = rm_hi8(out.eax);
      rec.interface_support = rm_lo16(out.ecx);
      // The first word of the block tells the BIOS how large the buffer is, here 0x4a bytes, and
      // must be set before the call.
      rec.parameter_block[0] = 0x4a;
      rec.parameter_block[1] = 0;
      rm_bios_regs_reset(&in);
      in.eax = 0x4800;
      in.edx = drive;
      in.esi = rm_near(rec.parameter_block);
      bios_call(0x13, &in, nullptr);
      rm_bios_regs_reset(&in);
      in.eax = 0x0800;
      in.edx = drive;
      in.es = 0;
      in.edi = 0;
      bios_call(0x13, &in, &out);
      if (carry_clear(out)) {
        const uint8_t cl = rm_lo8(out.ecx), ch = rm_hi8(out.ecx);
        // CL holds cylinder bits 8 and 9 on top of the six-bit sector number. CL 0xff with CH 0xfe
        // gives cylinder 0x3fe and 63 sectors.
        rec.highest_cylinder = uint16_t(((cl << 2) & 0x300) + ch);
        rec.highest_head = rm_hi8(out.edx);
        rec.sectors_per_track = cl & 0x3f;
      }
      if (page.edd_count < VORIX_BP_EDD_MAX) page.edd_records[page.edd_count++] = rec;
    }

    if (read_signatures && heap_usable) {
      uint32_t sector_size = uint32_t(rec.parameter_block[0x18] | rec.parameter_block[0x19] << 8);
      // Zero means that the drive reported no size, as when it lacks the extensions.
      if (sector_size == 0) sector_size = 512;
      const uint32_t segment_base = uint32_t(rm_get_ds()) << 4;
      const uint32_t heap_linear = segment_base + rm_heap_start();
      // Rounds the linear address, not the offset, up to a multiple of the sector size. With
      // segment base 0x10000, heap start 0x5a10 and 512-byte sectors, 0x15a10 becomes 0x15c00 and
      // the offset 0x5c00. The heap is only borrowed: rm_heap_next does not move.
      uint32_t buffer = ((heap_linear + sector_size - 1) / sector_size) * sector_size - segment_base;
      // The buffer must lie inside the heap (the loader's heap end, kept
      // clear of the stack) and hold the signature bytes.
      if (sector_size < 0x200 || buffer + sector_size > rm_heap_limit) continue;
      uint8_t* sector = static_cast<uint8_t*>(rm_near_ptr(buffer));
      rm_mem_set(sector, 0, sector_size);
      rm_bios_regs_reset(&in);
      // Reads one sector, the first of cylinder 0, head 0, to ES:BX.
      in.eax = 0x0201;
      in.ecx = 1;
      in.edx = drive;
      in.ebx = buffer;
      bios_call(0x13, &in, &out);
      if (carry_clear(out)) {
        page.mbr_signatures[drive - 0x80] = *reinterpret_cast<const uint32_t*>(sector + 0x1b8);
        // This is the highest signed drive's index plus one, not a tally: boot signatures on 0x80
        // and 0x82 alone give 3.
        if (sector[0x1fe] == 0x55 && sector[0x1ff] == 0xaa) page.mbr_signature_count = uint8_t(drive - 0x80 + 1);
      }
    }
  }
  if (!quiet) rm_put_string("ok\n");
}

void rm_setup_main() {
  // In the image this table starts out zeroed, so it must be filled before the first port access.
  rm_port_ops = rm_plain_port_routines;
  vorix::boot_parameter_page& page = rm_page();
  // The steps below read the header through the page, so the copy comes first; the old command
  // line is then added to the copy before options are looked up.
  rm_mem_copy(&page.hdr, &rm_header(), sizeof(page.hdr));
  take_old_cmdline();
  rm_console_from_cmdline();
  if (rm_option_flag("debug"))
    rm_put_string("early console in setup code\n");

  if (page.hdr.load_flags & VORIX_LOAD_FLAG_HEAP_USABLE) {
    // The limit is the lower of the loader's heap end and 0x400 bytes below the stack pointer. A
    // field of 0xde00 gives 0xe000; with the stack at 0xfff0 the floor is 0xfbf0, so 0xe000 holds.
    const uint32_t heap_end = uint32_t(page.hdr.heap_end_offset) + 0x200;
    const uint32_t stack_floor = rm_stack_pointer() - 0x400;
    rm_heap_limit = heap_end < stack_floor ? heap_end : stack_floor;
  } else {
    rm_put_string("WARNING: Ancient bootloader, some functionality may be limited!\n");
  }

  if (rm_check_cpu_or_explain() != 0) {
    rm_put_string("Unable to boot - please use a kernel appropriate for your CPU.\n");
    rm_halt();
  }

  rm_register_block in;
  rm_bios_regs_reset(&in);
  in.eax = 0xec00;
  in.ebx = 2;  // the operating system will run in long mode
  bios_call(0x15, &in, nullptr);

  rm_read_memory_map();
  read_keyboard();
  if (rmz().cpu.level > 5) read_e980();
  rm_probe_boot_disks();
  rm_video_main();
  // Everything that needs the BIOS has to come before this call, which leaves real mode for good.
  rm_enter_protected_mode();
}
