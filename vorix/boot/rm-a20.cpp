// Enabling the A20 line: every known method in turn, each followed by a
// test whether addresses above 1 MiB still wrap around.
#include "vorix/boot/rm-setup.h"

namespace {

constexpr uint16_t kbc_data = 0x60;
constexpr uint16_t kbc_status = 0x64;
constexpr uint16_t fast_a20_port = 0x92;
constexpr int a20_test_short = 32;
constexpr int a20_test_long = 0x200000;
constexpr int a20_rounds = 255;

}  // namespace

void rm_port_pause() { rm_outb(0, 0x80); }

int rm_a20_active(int loops) {
  const uint16_t saved_fs = rm_get_fs();
  rm_set_fs(0x0000);
  const uint32_t first = rm_fs_read32(0x200);
  uint32_t value = first;
  int on = 0;
  while (loops-- > 0) {
    rm_set_fs(0x0000);
    rm_fs_write32(0x200, ++value);
    rm_port_pause();
    rm_set_fs(0xffff);
    if (rm_fs_read32(0x210) != value) {  // linear 0x100200
      on = 1;
      break;
    }
  }
  rm_set_fs(0x0000);
  rm_fs_write32(0x200, first);
  rm_set_fs(saved_fs);
  return on;
}

int rm_kbc_flush() {
  int no_controller_budget = 32;
  for (int round = 0; round < 100000; round++) {
    rm_port_pause();
    uint8_t status = rm_inb(kbc_status);
    if (status == 0xff) {
      if (--no_controller_budget == 0) return -1;
      status = 0x01;  // treated like output waiting
    }
    if (status & 0x01) {
      rm_port_pause();
      (void)rm_inb(kbc_data);
    } else if (!(status & 0x02)) {
      return 0;
    }
  }
  return -1;
}

int rm_a20_switch_on() {
  for (int round = 0; round < a20_rounds; round++) {
    if (rm_a20_active(a20_test_short)) return 0;

    rm_register_block r;
    rm_bios_regs_reset(&r);
    r.eax = 0x2401;
    rm_bios_interrupt(0x15, &r, nullptr);
    if (rm_a20_active(a20_test_short)) return 0;

    const int kbc = rm_kbc_flush();
    if (rm_a20_active(a20_test_short)) return 0;  // the BIOS may act late

    if (kbc == 0) {
      rm_kbc_flush();
      rm_outb(0xd1, kbc_status);  // write the output port
      rm_kbc_flush();
      rm_outb(0xdf, kbc_data);  // A20 on
      rm_kbc_flush();
      rm_outb(0xff, kbc_status);  // null command, for some UHCI emulations
      rm_kbc_flush();
      if (rm_a20_active(a20_test_long)) return 0;
    }

    const uint8_t port92 = rm_inb(fast_a20_port);
    rm_outb(uint8_t((port92 | 0x02) & ~0x01), fast_a20_port);  // A20 on, no reset
    if (rm_a20_active(a20_test_long)) return 0;
  }
  return -1;
}
