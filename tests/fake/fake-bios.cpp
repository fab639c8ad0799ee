/*
 * Plays a BIOS for 16-bit setup code running on the host, answering from fields that a test fills
 * in. The constructor makes the object the current rm_host and the destructor puts the earlier one
 * back. An interrupt is logged, offered to the test's handler and then to the built-in services,
 * while memory accesses pass through at() and linear(), which apply the A20 wrap and the bounds
 * check. Port writes, BIOS calls and address translation share the a20 flag, so opening a gate
 * changes where later high addresses land.
 */
#include "fake-bios.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fake {

Bios::Bios() : memory(memory_size, 0), saved_(rm_host) {
  if (rm_host) ADD_FAILURE() << "fake::Bios: a second machine replaces the first";
  rm_host = this;
  rm_host_reset();
}

Bios::~Bios() { rm_host = saved_; }

// Replaces whatever ports.on_write held and captures this, so the machine must exist for as long
// as those ports are written.
void Bios::watch_ports(Ports& ports) {
  ports.on_write = [this](const port_access& a) {
    if (a.kind != port_access::write_byte) return;
    if (a.port == 0x64) {
      // Command 0xd1 makes the next byte at port 0x60 an output-port value, and another command
      // cancels that. Writing 0xdf then opens the gate, since its bit 1 is set.
      kbc_expect_output_port_ = a.value == 0xd1;
    } else if (a.port == 0x60 && kbc_expect_output_port_) {
      kbc_expect_output_port_ = false;
      if (a20_by_kbc && (a.value & 0x02)) a20 = true;
    } else if (a.port == 0x92 && a20_by_port92 && (a.value & 0x02)) {
      a20 = true;
    }
  };
}

size_t Bios::count_calls(uint8_t vector, uint16_t ax) const {
  size_t n = 0;
  // Just the low 16 bits of EAX are compared, so 0x00012401 counts as AX=2401h.
  for (const auto& c : calls) n += c.vector == vector && uint16_t(c.eax) == ax;
  return n;
}

size_t Bios::count_calls_ah(uint8_t vector, uint8_t ah) const {
  size_t n = 0;
  for (const auto& c : calls) n += c.vector == vector && uint8_t(c.eax >> 8) == ah;
  return n;
}

uint8_t* Bios::at(uint16_t segment, uint32_t offset) {
  const uint32_t address = uint32_t(segment) * 16 + offset;
  const uint32_t s = uint32_t(rm_host_segment_number) * 16;
  // The setup segment has its own storage. Accesses to it skip linear(), so they are neither
  // wrapped by A20 nor counted in highest_access.
  if (address >= s && address < s + 0x10000) return rm_host_segment() + (address - s);
  return linear(address);
}

uint8_t* Bios::linear(uint32_t address) {
  // With A20 off, 0x100010 wraps to 0x10; with it on, that address reaches the memory above 1 MiB.
  if (!a20) address &= 0xfffff;
  if (address >= memory.size()) {
    ADD_FAILURE() << "fake::Bios: access to linear 0x" << std::hex << address;
    return nullptr;
  }
  if (address > highest_access) highest_access = address;
  return memory.data() + address;
}

void Bios::put_string(uint32_t linear_address, const std::string& text) {
  std::memcpy(memory.data() + linear_address, text.c_str(), text.size() + 1);
}

void Bios::bios_interrupt(uint8_t vector, rm_register_block& regs) {
  // Logged before the handler runs, because the handler may overwrite EAX with its result.
  calls.push_back({vector, regs.eax});
  if (handler && handler(vector, regs)) return;
  builtin(vector, regs);
}

bool Bios::type_keys_after_prompt() {
  for (auto it = type_after.begin(); it != type_after.end(); ++it) {
    const std::string& prompt = it->first;
    if (teletype.size() >= prompt.size() && teletype.compare(teletype.size() - prompt.size(), prompt.size(), prompt) == 0) {
      keys.insert(keys.end(), it->second.begin(), it->second.end());
      type_after.erase(it);
      // A pair with no keys is still used up, but reports that nothing was typed.
      return !keys.empty();
    }
  }
  return false;
}

bool Bios::builtin(uint8_t vector, rm_register_block& regs) {
  const uint8_t ah = uint8_t(regs.eax >> 8);
  const auto ok = [&regs] { regs.eflags &= ~rm_flag_carry; };
  if (vector == 0x10 && ah == 0x0e) {
    teletype += char(regs.eax & 0xff);
    return true;
  }
  if (vector == 0x10 && ah == 0x03) {
    regs.edx = cursor;
    regs.ecx = 0x0607;
    return true;
  }
  if (vector == 0x10 && ah == 0x0f) {
    regs.eax = 0x5000 | video_mode;  // 80 columns
    regs.ebx = 0;
    return true;
  }
  if (vector == 0x15 && uint16_t(regs.eax) == 0x2401) {
    if (a20_by_bios) {
      a20 = true;
      regs.eax = 0;
      ok();
    }
    return true;
  }
  if (vector == 0x15 && regs.eax == 0xe820) {
    const size_t i = regs.ebx;
    // EBX carries the index of the next entry: three entries give 1, 2, then 0 for the end. An
    // index past the table leaves the registers alone, so the caller's carry stands.
    if (i >= e820_table.size()) return true;
    std::memcpy(at(uint16_t(regs.es), regs.edi), &e820_table[i], sizeof(vorix::e820_range));
    regs.eax = 0x534d4150;
    regs.ecx = 20;
    regs.ebx = i + 1 < e820_table.size() ? uint32_t(i + 1) : 0;
    ok();
    return true;
  }
  if (vector == 0x16 && (ah == 0x00 || ah == 0x01)) {
    if (ah == 0x01) {
      if (keys.empty()) {
        regs.eflags |= rm_flag_zero;
        // This poll still reports an empty keyboard; the queued keys show up at the following one.
        type_keys_after_prompt();  // seen by the next poll
      } else {
        regs.eflags &= ~rm_flag_zero;
        regs.eax = uint32_t(keys.front());
      }
    } else if (!keys.empty() || type_keys_after_prompt()) {
      regs.eax = uint32_t(keys.front());
      keys.erase(keys.begin());
    } else {
      ADD_FAILURE() << "fake::Bios: a key is read and none will come";
      regs.eax = '\r';
    }
    return true;
  }
  if (vector == 0x1a && ah == 0x02) {
    if (!rtc_seconds.empty()) {
      regs.edx = uint32_t(rtc_seconds[rtc_next_]) << 8;
      // The index stops at the last entry, so {5, 6} reads as 5, 6, 6.
      if (rtc_next_ + 1 < rtc_seconds.size()) rtc_next_++;
    } else {
      regs.edx = uint32_t(rtc_tick_++ % 60) << 8;
    }
    ok();
    return true;
  }
  return false;
}

}  // namespace fake
