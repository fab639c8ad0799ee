/*
 * Plays the host's part when the simulated CPU performs a VMGEXIT. The low twelve bits of the GHCB
 * MSR choose the path: if any is set, the MSR itself carries the request, otherwise it holds the
 * address of a GHCB page that is read and answered in place. SVSM calls come with a register block
 * and can take either path. A request is recorded before its answer is written, so a test sets the
 * answer fields, runs the guest code and then reads the records. Protocol mistakes noticed here
 * become non-fatal test failures.
 */
#include "fake-hypervisor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vorix/decompressor/ghcb.h"
#include "vorix/decompressor/sev.h"

namespace fake {

namespace {

uint64_t get(const uint8_t* page, size_t offset) {
  uint64_t v;
  std::memcpy(&v, page + offset, 8);
  return v;
}

// The bitmap has one bit per 8-byte field: offset 0x1f8 is field 63, so byte 7 of the bitmap, bit
// 7.
bool valid(const uint8_t* page, size_t offset) {
  const size_t bit = offset / 8;
  return page[vorix::ghcb_offset::valid_bitmap + bit / 8] & (1u << (bit % 8));
}

// With mark false the value is still written, but the bit is cleared, even if the guest had set it
// for an input in the same field.
void set(uint8_t* page, size_t offset, uint64_t value, bool mark = true) {
  std::memcpy(page + offset, &value, 8);
  const size_t bit = offset / 8;
  if (mark)
    page[vorix::ghcb_offset::valid_bitmap + bit / 8] |= uint8_t(1u << (bit % 8));
  else
    page[vorix::ghcb_offset::valid_bitmap + bit / 8] &= uint8_t(~(1u << (bit % 8)));
}

}  // namespace

Hypervisor::Hypervisor(Cpu& cpu) : cpu_(cpu) {
  // The callback captures this, so the object must stay at its address until the destructor
  // removes the callback.
  cpu.hypervisor = [this](Cpu& c, vorix::svsm_call_registers* svsm) { on_vmgexit(c, svsm); };
}

Hypervisor::~Hypervisor() { cpu_.hypervisor = nullptr; }

void Hypervisor::on_vmgexit(Cpu& cpu, vorix::svsm_call_registers* regs) {
  const uint64_t msr = cpu.ghcb_msr();
  if (msr & 0xfff) {
    // An SVSM call skips msr_protocol(), so it shows up in svsm_calls and not in msr_requests.
    if (regs && (msr & 0xfff) == vorix::ghcb_msr_run_vmpl_request) {
      svsm(cpu, regs, false);
      return;
    }
    msr_protocol(cpu, msr);
    return;
  }
  // The address is used directly as a host pointer, so the guest must pass one that is mapped in
  // this process.
  auto* page = reinterpret_cast<uint8_t*>(uintptr_t(msr));
  if (regs) {
    if (get(page, vorix::ghcb_offset::exit_code) != vorix::exit_snp_run_vmpl)
      ADD_FAILURE() << "SVSM call through the GHCB without the run-at-VMPL exit";
    calls.push_back({vorix::exit_snp_run_vmpl, get(page, vorix::ghcb_offset::exit_info_1),
                     get(page, vorix::ghcb_offset::exit_info_2), 0, 0});
    set(page, vorix::ghcb_offset::exit_info_1, answer_info1);
    set(page, vorix::ghcb_offset::exit_info_2, answer_info2);
    svsm(cpu, regs, true);
    return;
  }
  page_call(page);
}

void Hypervisor::msr_protocol(Cpu& cpu, uint64_t request) {
  msr_requests.push_back(request);
  const uint64_t code = request & 0xfff;
  // wrong_response replaces only the response code; the value bits stay as computed.
  auto answer = [&](uint64_t response, uint64_t value) {
    cpu.msrs[vorix::msr_ghcb] = (wrong_response ? *wrong_response : response) | value;
  };
  switch (code) {
    case vorix::ghcb_msr_sev_info_request:
      answer(vorix::ghcb_msr_sev_info_response, uint64_t(max_version) << 48 | uint64_t(min_version) << 32);
      break;
    case vorix::ghcb_msr_cpuid_request: {
      const uint32_t function = uint32_t(request >> 32);
      // Bits 30-31 pick one register, so a full leaf takes four requests. The request has no
      // subleaf, hence the lookup with 0.
      const unsigned reg = (request >> 30) & 3;
      cpuid_regs r;
      if (auto it = cpuid.find({function, 0}); it != cpuid.end()) r = it->second;
      const uint32_t values[4] = {r.eax, r.ebx, r.ecx, r.edx};
      answer(vorix::ghcb_msr_cpuid_response, uint64_t(values[reg]) << 32);
      break;
    }
    case vorix::ghcb_msr_register_request: {
      const uint64_t frame = request >> 12;
      registrations.push_back(frame);
      answer(vorix::ghcb_msr_register_response, (registration_frame ? *registration_frame : frame) << 12);
      break;
    }
    case vorix::ghcb_msr_psc_request:
      // For 0x0010000012345000 plus the request code, the page is 0x12345000 and the operation 1.
      page_state_changes.emplace_back(request & 0xffffffffff000, int((request >> 52) & 0xf));
      answer(vorix::ghcb_msr_psc_response, uint64_t(page_state_error) << 32);
      break;
    case vorix::ghcb_msr_features_request:
      answer(vorix::ghcb_msr_features_response, features << 12);
      break;
    case vorix::ghcb_msr_terminate_request:
      // Only the first termination is kept, and the MSR is left as the guest wrote it.
      if (!termination) termination = {uint32_t((request >> 12) & 0xf), uint32_t((request >> 16) & 0xff)};
      break;
    default:
      ADD_FAILURE() << "unknown GHCB MSR request " << std::hex << request;
  }
}

void Hypervisor::page_call(uint8_t* page) {
  using namespace vorix::ghcb_offset;
  const uint64_t exit_code = get(page, vorix::ghcb_offset::exit_code);
  const uint64_t info1 = get(page, exit_info_1), info2 = get(page, exit_info_2);
  // Must come before any answer, because answers overwrite RAX and RCX in this same page.
  calls.push_back({exit_code, info1, info2, get(page, rax), get(page, rcx)});
  if (!valid(page, vorix::ghcb_offset::exit_code) || !valid(page, exit_info_1) || !valid(page, exit_info_2))
    ADD_FAILURE() << "exit code or information not marked valid";
  auto put = [&](size_t offset, uint64_t value) { set(page, offset, value, !withhold.count(offset)); };

  switch (exit_code) {
    case vorix::exit_cpuid: {
      cpuid_regs r;
      const auto key = std::make_pair(uint32_t(get(page, rax)), uint32_t(get(page, rcx)));
      if (!valid(page, rax) || !valid(page, rcx) || !valid(page, xcr0)) ADD_FAILURE() << "CPUID inputs not valid";
      if (auto it = cpuid.find(key); it != cpuid.end()) r = it->second;
      put(rax, r.eax);
      put(rbx, r.ebx);
      put(rcx, r.ecx);
      put(rdx, r.edx);
      break;
    }
    case vorix::exit_rdtsc:
    case vorix::exit_rdtscp:
      // The default tsc gives RAX 0x22334455 and RDX 0x11.
      put(rax, tsc & 0xffffffff);
      put(rdx, tsc >> 32);
      if (exit_code == vorix::exit_rdtscp) put(rcx, tsc_aux);
      break;
    case vorix::exit_ioio: {
      // An info1 of 0x03f80011 means port 0x3f8, input, one byte; bit 2 would make it a string
      // transfer, with the count in info2.
      const uint16_t port = uint16_t(info1 >> 16);
      const bool in = info1 & 1;
      const uint32_t size = (info1 >> 4) & 7;
      io_entry entry{port, in, size, 1, info1, {}};
      if (info1 & 4) {
        entry.count = info2;
        uint8_t* buffer = reinterpret_cast<uint8_t*>(uintptr_t(get(page, scratch)));
        if (!valid(page, scratch) || buffer != page + shared_buffer) ADD_FAILURE() << "scratch not the shared buffer";
        const size_t bytes = size_t(info2) * size;
        if (bytes > shared_buffer_size) ADD_FAILURE() << "string transfer larger than the shared buffer";
        if (in) {
          // The stream position persists between calls, so the next string read continues where
          // this one stopped.
          for (size_t i = 0; i < bytes; i++)
            buffer[i] = in_stream_pos_ < in_stream.size() ? in_stream[in_stream_pos_++] : 0;
        }
        entry.data.assign(buffer, buffer + bytes);
      } else if (in) {
        put(rax, in_value(port, size));
      } else {
        const uint64_t value = get(page, rax);
        // Lowest byte first: a two-byte write of 0x1234 logs 0x34, 0x12.
        for (uint32_t i = 0; i < size; i++) entry.data.push_back(uint8_t(value >> (8 * i)));
      }
      io.push_back(entry);
      break;
    }
    case vorix::exit_termination_request:
      // The fields sit lower than in the MSR form: 0x21 is set 1, reason 2.
      if (!termination) termination = {uint32_t(info1 & 0xf), uint32_t((info1 >> 4) & 0xff)};
      return;
    default:
      break;
  }
  set(page, exit_info_1, answer_info1);
  set(page, exit_info_2, answer_info2);
}

void Hypervisor::svsm(Cpu& cpu, vorix::svsm_call_registers* regs, bool through_ghcb) {
  auto* caa = reinterpret_cast<volatile uint8_t*>(uintptr_t(vorix::svsm_caa_pointer));
  uint64_t entry;
  std::memcpy(&entry, const_cast<uint8_t*>(caa) + 0x10, 8);
  svsm_calls.push_back({regs->rax, regs->rcx, through_ghcb, entry});
  // Only the MSR path needs a response here; on the page path the exit information is already
  // filled in.
  if (!through_ghcb) cpu.msrs[vorix::msr_ghcb] = vorix::ghcb_msr_run_vmpl_response;
  if (!caa[0]) ADD_FAILURE() << "SVSM call without the call-pending byte";
  // A byte left set tells the guest that the call was not taken, whatever result RAX holds.
  if (svsm_takes_calls) caa[0] = 0;
  if (svsm_results.empty()) {
    regs->rax = 0;
  } else {
    regs->rax = svsm_results.front();
    svsm_results.pop_front();
  }
}

}  // namespace fake
