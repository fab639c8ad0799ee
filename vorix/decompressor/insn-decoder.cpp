// The decoder's stages (insn-decoder.h); the attribute tables are in
// insn-tables.cpp.
#include "vorix/decompressor/insn-decoder.h"

#include "vorix/decompressor/string.h"

namespace vorix {

namespace {

using namespace insn_attr;

// Bounded reads: every byte the decoder looks at goes through these.
bool can_read(const decoded_instruction* d, size_t n) { return size_t(d->end - d->cursor) >= n; }

uint32_t read_le(decoded_instruction* d, size_t n) {
  uint32_t value = 0;
  for (size_t i = 0; i < n; i++) value |= uint32_t(d->cursor[i]) << (8 * i);
  d->cursor += n;
  return value;
}

// Reads an n-byte value into part (sign-extended to 32 bits when asked).
int read_part(decoded_instruction* d, decoded_part* part, size_t n, bool sign_extend) {
  if (!can_read(d, n)) return decode_error_no_more_bytes;
  uint32_t value = read_le(d, n);
  if (sign_extend && n < 4) {
    const uint32_t sign = 1u << (8 * n - 1);
    value = (value ^ sign) - sign;
  }
  part->value = value;
  part->count = uint8_t(n);
  return 0;
}

int invalid(decoded_instruction* d) {
  d->attribute = 0;
  return decode_error_invalid;
}

bool has_vex(const decoded_instruction* d) { return d->vex.count != 0; }

// VEX.W / EVEX.W; a two-byte VEX counts as W clear.
bool vex_w(const decoded_instruction* d) { return d->vex.count >= 3 && (d->vex.bytes[2] & 0x80); }

uint8_t vex_pp(const decoded_instruction* d) {
  return d->vex.count == 2 ? (d->vex.bytes[1] & 3) : (d->vex.bytes[2] & 3);
}

uint8_t vex_map(const decoded_instruction* d) {
  switch (d->vex.count) {
    case 2: return 1;
    case 3: return d->vex.bytes[1] & 0x1f;
    default: return d->vex.bytes[1] & 0x07;
  }
}

// The prefix that selects an opcode's form, as processors choose it: the
// last 0xf2 or 0xf3, else 0x66; other prefixes (segment, 0x67, LOCK) in
// between do not hide it. 0 when there is none.
int mandatory_prefix_index(const decoded_instruction* d) {
  // Byte 3 holds the last prefix (a fourth distinct one, or a repeat of
  // an earlier one); it is looked at last.
  int index = 0;
  for (int i = 0; i < 4; i++) {
    const int k = last_prefix_index(d->prefixes.bytes[i]);
    if (k >= 2 || (k == 1 && index == 0)) index = k;
  }
  return index;
}

// The two hypervisor emulation prefixes: UD2 followed by three letters.
constexpr uint8_t hypervisor_prefix_a[5] = {0x0f, 0x0b, 0x78, 0x65, 0x6e};
constexpr uint8_t hypervisor_prefix_b[5] = {0x0f, 0x0b, 0x6b, 0x76, 0x6d};

}  // namespace

void decoder_init(decoded_instruction* d, const uint8_t* buffer, int length, bool long_mode) {
  memset(d, 0, sizeof(*d));
  const int usable = length < 0 ? 0 : (length > max_instruction_length ? max_instruction_length : length);
  d->start = d->cursor = buffer;
  d->end = buffer + usable;
  d->long_mode = long_mode ? 1 : 0;
  d->address_size = long_mode ? 8 : 4;
  d->operand_size = 4;
}

int last_prefix_index(uint8_t byte) {
  const uint32_t kind = prefix_kind(opcode_attribute(byte));
  return kind >= kind_operand_size && kind <= kind_repne ? int(kind) : 0;
}

int decode_prefixes(decoded_instruction* d) {
  if (d->prefixes.done) return 0;

  if (can_read(d, 5) && (memcmp(d->cursor, hypervisor_prefix_a, 5) == 0 ||
                         memcmp(d->cursor, hypervisor_prefix_b, 5) == 0)) {
    d->cursor += 5;
    d->hypervisor_prefix_length = 5;
  }

  int recorded = 0;
  uint8_t last = 0;
  while (can_read(d, 1)) {
    const uint8_t b = *d->cursor;
    const uint32_t kind = prefix_kind(opcode_attribute(b));
    // A REX that another prefix follows is ignored by the processor: only
    // the one right before the opcode (or VEX) counts.
    if (d->long_mode && kind == kind_rex && can_read(d, 2)) {
      const uint32_t next = prefix_kind(opcode_attribute(d->cursor[1]));
      if ((next >= kind_operand_size && next <= kind_address_size) || next == kind_rex) {
        d->cursor++;
        continue;
      }
    }
    if (kind < kind_operand_size || kind > kind_address_size) break;
    bool seen = false;
    for (int i = 0; i < recorded; i++) seen = seen || d->prefixes.bytes[i] == b;
    if (!seen) {
      if (recorded == 4) break;
      d->prefixes.bytes[recorded++] = b;
      if (kind == kind_address_size) {
        if (d->long_mode)
          d->address_size = d->address_size == 8 ? 4 : 8;
        else
          d->address_size = d->address_size == 4 ? 2 : 4;
      } else if (kind == kind_operand_size) {
        d->operand_size = d->operand_size == 4 ? 2 : 4;
      }
    }
    d->cursor++;
    d->prefixes.count++;
    last = b;
  }

  // Keep the last prefix in byte 3, where the table lookups find it.
  if (last && last != d->prefixes.bytes[3]) {
    if (d->prefixes.bytes[3]) {
      for (int i = 0; i < 3; i++)
        if (d->prefixes.bytes[i] == last) d->prefixes.bytes[i] = d->prefixes.bytes[3];
    }
    d->prefixes.bytes[3] = last;
  }

  if (d->long_mode && can_read(d, 1)) {
    const uint32_t kind = prefix_kind(opcode_attribute(*d->cursor));
    if (kind == kind_rex) {
      d->rex.value = *d->cursor++;
      d->rex.count = 1;
      if (d->rex.value & 0x08) d->operand_size = 8;
    } else if (kind == kind_rex2) {
      if (!can_read(d, 2)) return decode_error_no_more_bytes;
      d->rex.bytes[0] = d->cursor[0];
      d->rex.bytes[1] = d->cursor[1];
      d->rex.count = 2;
      d->cursor += 2;
      if (d->rex.bytes[1] & 0x08) d->operand_size = 8;
    }
  }
  d->rex.done = 1;

  if (d->rex.count != 2 && can_read(d, 2)) {
    const uint32_t kind = prefix_kind(opcode_attribute(*d->cursor));
    const bool vex_form = kind == kind_vex2 || kind == kind_vex3 || kind == kind_evex;
    // Outside 64-bit mode 0xc4, 0xc5 and 0x62 are LES, LDS and BOUND
    // unless the next byte's top bits are both set.
    if (vex_form && (d->long_mode || (d->cursor[1] & 0xc0) == 0xc0)) {
      const size_t n = kind == kind_evex ? 4 : kind == kind_vex3 ? 3 : 2;
      if (!can_read(d, n)) return decode_error_no_more_bytes;
      for (size_t i = 0; i < n; i++) d->vex.bytes[i] = d->cursor[i];
      d->vex.count = uint8_t(n);
      d->cursor += n;
      if (n == 2)
        d->vex.bytes[2] = d->vex.bytes[1] & 0x7f;
      else if (d->long_mode && (d->vex.bytes[2] & 0x80))
        d->operand_size = 8;
    }
  }
  d->vex.done = 1;
  d->prefixes.done = 1;
  return 0;
}

int decode_opcode(decoded_instruction* d) {
  if (d->opcode.done) return 0;
  if (int r = decode_prefixes(d)) return r;
  if (!can_read(d, 1)) return decode_error_no_more_bytes;
  const uint8_t first = *d->cursor++;
  d->opcode.bytes[0] = first;
  d->opcode.count = 1;
  const int prefix_index = mandatory_prefix_index(d);

  uint32_t attr;
  if (has_vex(d)) {
    attr = vex_attribute(first, vex_map(d), vex_pp(d));
    if ((attr & vex_scalable) && vex_pp(d) == 1 && !vex_w(d)) d->operand_size = 2;
    if ((attr & evex_only) && d->vex.count != 4) return invalid(d);
    if (!(attr & vex_valid) && !group_of(attr)) return invalid(d);
  } else if (d->rex.count == 2) {
    // REX2 carries the map itself: bit 7 of its payload selects the 0x0f
    // map, and no escape byte follows.
    attr = (d->rex.bytes[1] & 0x80) ? escape_attribute(first, prefix_index, escape(1)) : opcode_attribute(first);
    if (escape_of(attr) || (attr & (vex_only | evex_only))) return invalid(d);
  } else {
    attr = opcode_attribute(first);
    while (escape_of(attr)) {
      if (!can_read(d, 1)) return decode_error_no_more_bytes;
      const uint8_t next = *d->cursor++;
      d->opcode.bytes[d->opcode.count++] = next;
      attr = escape_attribute(next, prefix_index, attr);
    }
    if (attr & (vex_only | evex_only)) return invalid(d);
  }
  d->attribute = attr;
  d->opcode.done = 1;
  return 0;
}

int decode_modrm(decoded_instruction* d) {
  if (d->modrm.done) return 0;
  if (int r = decode_opcode(d)) return r;
  if (d->attribute & modrm) {
    if (!can_read(d, 1)) return decode_error_no_more_bytes;
    const uint8_t byte = *d->cursor++;
    d->modrm.value = byte;
    d->modrm.count = 1;
    if (group_of(d->attribute)) {
      const int index = has_vex(d) ? vex_pp(d) : mandatory_prefix_index(d);
      uint32_t member = group_attribute(byte, index, d->attribute);
      // Without VEX, a prefix that selects no member of its own is an
      // ordinary prefix on the unprefixed member.
      if (!has_vex(d) && index && (member & vex_only)) member = group_attribute(byte, 0, d->attribute);
      d->attribute = member;
      if (has_vex(d) && !(d->attribute & vex_valid)) return invalid(d);
      // A group member that exists only with VEX (or not at all) is as
      // invalid without a VEX prefix as such an opcode is.
      if (!has_vex(d) && (d->attribute & (vex_only | evex_only))) return invalid(d);
    }
  }
  // 64-bit by default in 64-bit mode; a 0x66 prefix (without REX.W)
  // still makes the operand 16 bits, as for PUSH imm16.
  if (d->long_mode && (d->attribute & force64) && d->operand_size != 2) d->operand_size = 8;
  d->modrm.done = 1;
  return 0;
}

int decode_sib(decoded_instruction* d) {
  if (d->sib.done) return 0;
  if (int r = decode_modrm(d)) return r;
  const uint8_t m = d->modrm.bytes[0];
  if (d->modrm.count && !(d->attribute & modrm_registers_only) && d->address_size != 2 && (m >> 6) != 3 &&
      (m & 7) == 4) {
    if (int r = read_part(d, &d->sib, 1, false)) return r;
  }
  d->sib.done = 1;
  return 0;
}

int decode_displacement(decoded_instruction* d) {
  if (d->displacement.done) return 0;
  if (int r = decode_sib(d)) return r;
  if (d->modrm.count && !(d->attribute & modrm_registers_only)) {
    const uint8_t m = d->modrm.bytes[0];
    const uint8_t mod = m >> 6, rm = m & 7;
    size_t n = 0;
    if (mod == 1) {
      n = 1;
    } else if (d->address_size == 2) {
      if ((mod == 0 && rm == 6) || mod == 2) n = 2;
    } else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && d->sib.count && (d->sib.bytes[0] & 7) == 5)) {
      n = 4;
    }
    if (n) {
      if (int r = read_part(d, &d->displacement, n, true)) return r;
    }
  }
  d->displacement.done = 1;
  return 0;
}

int decode_immediate(decoded_instruction* d) {
  if (d->first_immediate.done) return 0;
  if (int r = decode_displacement(d)) return r;
  const uint32_t attr = d->attribute;
  int r = 0;
  if (attr & memory_offset) {
    switch (d->address_size) {
      case 2: r = read_part(d, &d->first_immediate, 2, true); break;
      case 4: r = read_part(d, &d->first_immediate, 4, false); break;
      case 8:
        r = read_part(d, &d->first_immediate, 4, false);
        if (!r) r = read_part(d, &d->second_immediate, 4, false);
        break;
      default: r = decode_error_no_more_bytes;
    }
  } else {
    switch (immediate_of(attr)) {
      case imm_none: break;
      case imm_byte: r = read_part(d, &d->first_immediate, 1, true); break;
      case imm_word: r = read_part(d, &d->first_immediate, 2, true); break;
      case imm_dword: r = read_part(d, &d->first_immediate, 4, false); break;
      case imm_qword:
        r = read_part(d, &d->first_immediate, 4, false);
        if (!r) r = read_part(d, &d->second_immediate, 4, false);
        break;
      case imm_far_pointer:
        if (d->operand_size == 2)
          r = read_part(d, &d->first_immediate, 2, true);
        else if (d->operand_size == 4)
          r = read_part(d, &d->first_immediate, 4, false);
        else
          r = decode_error_no_more_bytes;
        if (!r) r = read_part(d, &d->second_immediate, 2, false);
        break;
      case imm_operand_max4:
        r = read_part(d, &d->first_immediate, d->operand_size == 2 ? 2 : 4, d->operand_size == 2);
        break;
      case imm_operand:
        if (d->operand_size == 2) {
          r = read_part(d, &d->first_immediate, 2, true);
        } else {
          r = read_part(d, &d->first_immediate, 4, false);
          if (!r && d->operand_size == 8) r = read_part(d, &d->second_immediate, 4, false);
        }
        break;
    }
  }
  if (!r && (attr & second_immediate)) r = read_part(d, &d->second_immediate, 1, true);
  if (r) return r;
  d->first_immediate.done = 1;
  d->second_immediate.done = 1;
  return 0;
}

int decode_length(decoded_instruction* d) {
  if (int r = decode_immediate(d)) return r;
  d->length = uint8_t(d->cursor - d->start);
  return 0;
}

int decode_instruction(decoded_instruction* d, const uint8_t* buffer, int length, int mode) {
  decoder_init(d, buffer, length, mode == 1 || mode == 2);
  const int r = decode_length(d);
  d->length = uint8_t(d->cursor - d->start);
  if (r) return r;
  if (!d->opcode.done || !d->modrm.done || !d->sib.done || !d->displacement.done || !d->first_immediate.done)
    return decode_error_invalid;
  return 0;
}

uint32_t escape_attribute(uint8_t opcode, int prefix_index, uint32_t escape_attr) {
  const uint32_t id = escape_of(escape_attr);
  const uint32_t* table = decoder_escape_tables[id][0];
  if (!table) return 0;
  uint32_t entry = table[opcode];
  if ((entry & varies_with_prefix) && prefix_index > 0 && prefix_index < 4) {
    table = decoder_escape_tables[id][prefix_index];
    if (!table) return 0;
    entry = table[opcode];
  }
  return entry;
}

uint32_t group_attribute(uint8_t modrm_byte, int prefix_index, uint32_t group_attr) {
  const uint32_t id = group_of(group_attr);
  const uint32_t common = group_attr & ~group_mask;
  const uint8_t reg = (modrm_byte >> 3) & 7;
  const uint32_t* table = decoder_group_tables[id][0];
  if (!table) return common;
  uint32_t entry = table[reg];
  if ((entry & varies_with_prefix) && prefix_index > 0 && prefix_index < 4) {
    table = decoder_group_tables[id][prefix_index];
    if (!table) return common;
    entry = table[reg];
  }
  return common | entry;
}

uint32_t vex_attribute(uint8_t opcode, uint8_t map, uint8_t pp) {
  if (map > 31 || pp > 3) return 0;
  const uint32_t* table = decoder_map_tables[map][0];
  if (!table) return 0;
  uint32_t entry = table[opcode];
  if (!group_of(entry) && pp) {
    table = decoder_map_tables[map][pp];
    if (!table) return 0;
    entry = table[opcode];
  }
  return entry;
}

bool decoded_is_rip_relative(const decoded_instruction* d) {
  return d->long_mode && d->modrm.count && (d->modrm.bytes[0] & 0xc7) == 5;
}

}  // namespace vorix
