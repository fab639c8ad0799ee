// Leaving real mode: interrupts masked, A20 on, the coprocessor reset, the
// interrupt controllers masked, a minimal descriptor table, then the jump
// into the image's 32-bit entry with ESI = the boot parameter page.
#include "vorix/boot/rm-setup.h"

void rm_enter_protected_mode() {
  vorix::kernel_setup_header& hdr = rm_page().hdr;
  if (hdr.pm_switch_hook) {
    rm_call_far(hdr.pm_switch_hook);
  } else {
    rm_mask_interrupts();
    rm_outb(0x80, 0x70);  // NMI off
    rm_port_pause();
  }
  if (rm_a20_switch_on() != 0) {
    rm_put_string("A20 gate not responding, unable to boot...\n");
    rm_halt();
  }
  rm_outb(0, 0xf0);  // coprocessor reset
  rm_port_pause();
  rm_outb(0, 0xf1);
  rm_port_pause();
  rm_outb(0xff, 0xa1);  // every interrupt line masked
  rm_port_pause();
  rm_outb(0xfb, 0x21);  // but the cascade
  rm_port_pause();
  const uint32_t segment_base = uint32_t(rm_get_ds()) << 4;
  rm_load_descriptor_tables(segment_base);
  rm_switch_to_pm(hdr.entry32_address, segment_base + rm_near(&rm_page()));
}
