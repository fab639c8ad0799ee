// Host fake of a PC BIOS machine for the kernel image's 16-bit setup code:
// the low megabyte (and the 64 KiB above it that A20 uncovers) behind the
// segment registers, an A20 gate that port 0x92, the keyboard controller
// or INT 15h AX=2401h opens, scripted BIOS interrupts, and the teletype
// output. Ports, CPUID and MSRs are the shared fakes' (fake::Ports,
// fake::Cpu), which a test sets up beside it.
//
// Construction installs it and resets the setup code's segment (its data,
// heap and segment registers); one instance at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake-ports.h"
#include "vorix/boot/boot-params.h"
#include "vorix/boot/rm-platform-host.h"

namespace fake {

class Bios : public rm_host_machine {
 public:
  static constexpr uint32_t memory_size = 0x110000;

  Bios();
  ~Bios() override;
  Bios(const Bios&) = delete;
  Bios& operator=(const Bios&) = delete;

  // A20: off, addresses wrap at 1 MiB. Gates that open it (each on or off).
  bool a20 = false;
  bool a20_by_bios = false;  // INT 15h AX=2401h
  bool a20_by_kbc = false;   // output port 0xdf written through commands 0xd1 at 0x64
  bool a20_by_port92 = false;
  // Follows the port writes of this fake::Ports for the gates above.
  void watch_ports(Ports& ports);

  // Interrupts: the handler runs first; when it returns false the built-in
  // services answer (INT 10h AH=0Eh teletype, AH=03h/0Fh from the fields
  // below, INT 15h AX=2401h, E820 from e820_table, INT 16h from keys,
  // INT 1Ah AH=02h from rtc_seconds); anything else leaves the registers
  // as they were loaded (carry set by the caller's reset: a failure).
  std::function<bool(uint8_t vector, rm_register_block& regs)> handler;
  struct call {
    uint8_t vector;
    uint32_t eax;
  };
  std::vector<call> calls;  // every interrupt with the AX it was called with
  size_t count_calls(uint8_t vector, uint16_t ax) const;
  size_t count_calls_ah(uint8_t vector, uint8_t ah) const;
  std::string teletype;  // INT 10h AH=0Eh output

  std::vector<vorix::e820_range> e820_table;
  // INT 16h: the keys waiting. AH=00h with none waiting is a test failure
  // (a BIOS would wait for ever) and returns Enter.
  std::vector<int> keys;
  // Keys typed once the teletype output ends with a text and the keyboard
  // was found empty (a user who reads a prompt first), each pair once.
  std::vector<std::pair<std::string, std::vector<int>>> type_after;
  // INT 1Ah AH=02h: DH in turn, then the last again; without a script the
  // clock's second advances at every call.
  std::vector<uint8_t> rtc_seconds;
  uint8_t video_mode = 3;  // INT 10h AH=0Fh
  uint16_t cursor = 0;     // INT 10h AH=03h: DH row, DL column

  // The host bytes behind seg:off (the setup segment included).
  uint8_t* at(uint16_t segment, uint32_t offset);
  uint8_t* linear(uint32_t address) override;
  void put_string(uint32_t linear_address, const std::string& text);
  // The highest linear address read or written through a segment register.
  uint32_t highest_access = 0;

  void bios_interrupt(uint8_t vector, rm_register_block& regs) override;
  void switch_to_pm(uint32_t entry, uint32_t page_linear) override { protected_mode = {entry, page_linear}; }
  void call_far(uint32_t seg_off) override { far_calls.push_back(seg_off); }
  std::optional<std::pair<uint32_t, uint32_t>> protected_mode;
  std::vector<uint32_t> far_calls;

  std::vector<uint8_t> memory;

 private:
  bool builtin(uint8_t vector, rm_register_block& regs);
  bool type_keys_after_prompt();
  bool kbc_expect_output_port_ = false;
  size_t rtc_next_ = 0;
  uint8_t rtc_tick_ = 0;
  rm_host_machine* saved_;
};

}  // namespace fake
