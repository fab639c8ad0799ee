// The decoder's attribute tables, derived from the published x86 opcode
// maps (one-byte map, the 0x0f, 0x0f 0x38 and 0x0f 0x3a maps with their
// mandatory-prefix forms, the VEX/EVEX maps and the opcode groups).
//
// Each table is computed at compile time from the functions below, which
// give the attribute of one opcode under one mandatory prefix (0 none,
// 1 0x66, 2 0xf3, 3 0xf2). The escape tables (legacy encoding) and the
// VEX/EVEX maps 1-3 come from the same functions and differ only where a
// prefix selects no form of its own. An entry of a prefix-0 table carries
// varies_with_prefix where another prefix's form differs. Slots that hold
// no instruction are `undefined`: VEX-only without being valid with VEX,
// so that every lookup path rejects them.
//
// What the decoder needs from an entry is the instruction's shape (ModRM,
// immediates, the 64-bit operand default) and whether it exists with the
// prefixes found. It does not model forms that exist only for one ModRM
// mode, nor opcodes that are invalid in only one processor mode.
#include "vorix/decompressor/insn-decoder.h"

namespace vorix {

namespace {

using namespace insn_attr;

constexpr uint32_t M = modrm;
constexpr uint32_t Ib = immediate(imm_byte);
constexpr uint32_t Iw = immediate(imm_word);
constexpr uint32_t Id = immediate(imm_dword);
constexpr uint32_t Iz = immediate(imm_operand_max4);
constexpr uint32_t Iv = immediate(imm_operand);
constexpr uint32_t Ap = immediate(imm_far_pointer);
constexpr uint32_t F64 = force64;
constexpr uint32_t V = vex_valid;
constexpr uint32_t VO = vex_valid | vex_only;
constexpr uint32_t EO = vex_valid | vex_only | evex_only;
constexpr uint32_t undefined = vex_only;

// Group ids (the ModRM reg field selects the member).
enum : uint32_t {
  g_1 = 1,    // 0x80-0x83
  g_1a,       // 0x8f
  g_2,        // shifts and rotates
  g_3_byte,   // 0xf6
  g_3_full,   // 0xf7
  g_4,        // 0xfe
  g_5,        // 0xff
  g_6,        // 0x0f 0x00
  g_7,        // 0x0f 0x01
  g_8,        // 0x0f 0xba
  g_9,        // 0x0f 0xc7
  g_10,       // 0x0f 0xb9
  g_11_byte,  // 0xc6
  g_11_full,  // 0xc7
  g_12,       // 0x0f 0x71
  g_13,       // 0x0f 0x72
  g_14,       // 0x0f 0x73
  g_15,       // 0x0f 0xae
  g_16,       // 0x0f 0x18
  g_17,       // VEX 0x0f 0x38 0xf3
  g_extrq,    // 0x66 0x0f 0x78
};

struct table256 {
  uint32_t e[256];
};
struct table8 {
  uint32_t e[8];
};

// ---- the one-byte map ----
constexpr uint32_t primary(unsigned op) {
  if (op < 0x40 && (op & 7) < 6) {
    // The ALU rows: Eb,Gb / Ev,Gv / Gb,Eb / Gv,Ev / AL,Ib / eAX,Iz.
    switch (op & 7) {
      case 4: return Ib;
      case 5: return Iz;
      default: return M;
    }
  }
  switch (op) {
    case 0x0f: return escape(1);
    case 0x26: return kind_es;
    case 0x2e: return kind_cs;
    case 0x36: return kind_ss;
    case 0x3e: return kind_ds;
    case 0x40 ... 0x4f: return kind_rex;
    case 0x50 ... 0x5f: return F64;
    case 0x62: return kind_evex | M;  // BOUND outside 64-bit mode
    case 0x63: return M;
    case 0x64: return kind_fs;
    case 0x65: return kind_gs;
    case 0x66: return kind_operand_size;
    case 0x67: return kind_address_size;
    case 0x68: return Iz | F64;
    case 0x69: return M | Iz;
    case 0x6a: return Ib | F64;
    case 0x6b: return M | Ib;
    case 0x70 ... 0x7f: return Ib | F64;
    case 0x80: return group(g_1) | Ib;
    case 0x81: return group(g_1) | Iz;
    case 0x82: return group(g_1) | Ib;
    case 0x83: return group(g_1) | Ib;
    case 0x84 ... 0x8e: return M;
    case 0x8f: return group(g_1a) | F64;
    case 0x9a: return Ap;
    case 0x9c: case 0x9d: return F64;
    case 0xa0 ... 0xa3: return memory_offset;
    case 0xa8: return Ib;
    case 0xa9: return Iz;
    case 0xb0 ... 0xb7: return Ib;
    case 0xb8 ... 0xbf: return Iv;
    case 0xc0: case 0xc1: return group(g_2) | Ib;
    case 0xc2: return Iw | F64;
    case 0xc3: return F64;
    case 0xc4: return kind_vex3 | M;  // LES outside 64-bit mode
    case 0xc5: return kind_vex2 | M;  // LDS outside 64-bit mode
    case 0xc6: return group(g_11_byte) | Ib;
    case 0xc7: return group(g_11_full) | Iz;
    case 0xc8: return Iw | second_immediate;
    case 0xc9: return F64;
    case 0xca: return Iw;
    case 0xcd: return Ib;
    case 0xd0 ... 0xd3: return group(g_2);
    case 0xd4: return Ib;
    case 0xd5: return kind_rex2 | Ib;  // AAD outside 64-bit mode
    case 0xd8 ... 0xdf: return M;
    case 0xe0 ... 0xe3: return Ib | F64;
    case 0xe4 ... 0xe7: return Ib;
    case 0xe8: case 0xe9: return Iz | F64;
    case 0xea: return Ap;
    case 0xeb: return Ib | F64;
    case 0xf0: return kind_lock;
    case 0xf2: return kind_repne;
    case 0xf3: return kind_rep;
    case 0xf6: return group(g_3_byte);
    case 0xf7: return group(g_3_full);
    case 0xfe: return group(g_4);
    case 0xff: return group(g_5);
    default: return 0;
  }
}

// Forms of an SSE/AVX opcode by mandatory prefix: "n" none, "o" 0x66,
// "s" 0xf3, "d" 0xf2.
constexpr uint32_t by_prefix(unsigned p, uint32_t n, uint32_t o, uint32_t s, uint32_t d) {
  return p == 0 ? n : p == 1 ? o : p == 2 ? s : d;
}

// ---- the 0x0f map (also VEX/EVEX map 1) ----
constexpr uint32_t map_0f(unsigned op, unsigned p) {
  const uint32_t u = undefined;
  switch (op) {
    case 0x00: return group(g_6);
    case 0x01: return group(g_7);
    case 0x02: case 0x03: return M;
    case 0x05 ... 0x09: case 0x0b: case 0x0e: return 0;
    case 0x0d: return M;
    case 0x0f: return M | Ib;  // 3DNow!: the opcode follows as a suffix byte
    case 0x10: case 0x11: return M | V;
    case 0x12: return by_prefix(p, M | V, M | V, M | V, M | V);
    case 0x13: return by_prefix(p, M | V, M | V, u, u);
    case 0x14: case 0x15: return by_prefix(p, M | V, M | V, u, u);
    case 0x16: return by_prefix(p, M | V, M | V, M | V, u);
    case 0x17: return by_prefix(p, M | V, M | V, u, u);
    case 0x18: return group(g_16);
    case 0x19 ... 0x1f: return M;
    case 0x20 ... 0x23: return M | modrm_registers_only;
    case 0x28: case 0x29: return by_prefix(p, M | V, M | V, u, u);
    case 0x2a: return by_prefix(p, M, M, M | V, M | V);
    case 0x2b: return by_prefix(p, M | V, M | V, M, M);
    case 0x2c: case 0x2d: return by_prefix(p, M, M, M | V, M | V);
    case 0x2e: case 0x2f: return by_prefix(p, M | V, M | V, u, u);
    case 0x30 ... 0x35: case 0x37: return 0;
    case 0x38: return escape(2);
    case 0x3a: return escape(3);
    case 0x40 ... 0x4f: {
      // CMOVcc; with VEX the mask-register operations.
      const bool mask_op = op == 0x41 || op == 0x42 || (op >= 0x44 && op <= 0x47) || op == 0x4a || op == 0x4b;
      return mask_op && p <= 1 ? M | V : M;
    }
    case 0x50: return by_prefix(p, M | V, M | V, u, u);
    case 0x51: return M | V;
    case 0x52: case 0x53: return by_prefix(p, M | V, u, M | V, u);
    case 0x54 ... 0x57: return by_prefix(p, M | V, M | V, u, u);
    case 0x58 ... 0x5a: case 0x5c ... 0x5f: return M | V;
    case 0x5b: return by_prefix(p, M | V, M | V, M | V, u);
    case 0x60 ... 0x6b: return by_prefix(p, M, M | V, u, u);
    case 0x6c: case 0x6d: return by_prefix(p, u, M | V, u, u);
    case 0x6e: return by_prefix(p, M, M | V, u, u);
    case 0x6f: return by_prefix(p, M, M | V, M | V, M | EO);
    case 0x70: return by_prefix(p, M | Ib, M | Ib | V, M | Ib | V, M | Ib | V);
    case 0x71: return group(g_12) | Ib;
    case 0x72: return group(g_13) | Ib;
    case 0x73: return group(g_14) | Ib;
    case 0x74 ... 0x76: return by_prefix(p, M, M | V, u, u);
    case 0x77: return by_prefix(p, V, u, u, u);  // EMMS; VZEROUPPER/VZEROALL
    case 0x78: return by_prefix(p, M, group(g_extrq) | Ib | second_immediate, u, M | Ib | second_immediate);
    case 0x79: return by_prefix(p, M, M, u, M);
    case 0x7a: case 0x7b: return by_prefix(p, u, M | EO, M | EO, M | EO);
    case 0x7c: case 0x7d: return by_prefix(p, u, M | V, u, M | V);
    case 0x7e: return by_prefix(p, M, M | V, M | V, u);
    case 0x7f: return by_prefix(p, M, M | V, M | V, M | EO);
    case 0x80 ... 0x8f: return Iz | F64;
    case 0x90 ... 0x9f: {
      // SETcc; with VEX KMOV, KORTEST and KTEST.
      const bool mask_op = (op <= 0x93 && (p <= 1 || (p == 3 && op >= 0x92))) || ((op == 0x98 || op == 0x99) && p <= 1);
      return mask_op ? M | V : M;
    }
    case 0xa0: case 0xa1: case 0xa8: case 0xa9: return F64;
    case 0xa2: case 0xaa: return 0;
    case 0xa3: case 0xab: case 0xad: case 0xaf: return M;
    case 0xa4: case 0xac: return M | Ib;
    case 0xa5: return M;
    case 0xae: return group(g_15);
    case 0xb0 ... 0xb7: return M;
    case 0xb8: return by_prefix(p, u, u, M, u);  // POPCNT
    case 0xb9: return group(g_10);
    case 0xba: return group(g_8) | Ib;
    case 0xbb ... 0xbf: return M;
    case 0xc0: case 0xc1: return M;
    case 0xc2: return M | Ib | V;
    case 0xc3: return by_prefix(p, M, u, u, u);
    case 0xc4: case 0xc5: return by_prefix(p, M | Ib, M | Ib | V, u, u);
    case 0xc6: return by_prefix(p, M | Ib | V, M | Ib | V, u, u);
    case 0xc7: return group(g_9);
    case 0xc8 ... 0xcf: return 0;
    case 0xd0: return by_prefix(p, u, M | V, u, M | V);
    case 0xd6: return by_prefix(p, u, M | V, M, M);
    case 0xe6: return by_prefix(p, u, M | V, M | V, M | V);
    case 0xf0: return by_prefix(p, u, u, u, M | V);
    case 0xd1 ... 0xd5: case 0xd7 ... 0xe5: case 0xe7 ... 0xef: case 0xf1 ... 0xfe:
      return by_prefix(p, M, M | V, u, u);
    case 0xff: return M;  // UD0
    default: return u;
  }
}

// ---- the 0x0f 0x38 map (also VEX/EVEX map 2) ----
constexpr uint32_t map_0f38(unsigned op, unsigned p) {
  const uint32_t u = undefined;
  auto only66 = [p](uint32_t a) { return p == 1 ? a : undefined; };
  switch (op) {
    case 0x00 ... 0x0b: return by_prefix(p, M, M | V, u, u);
    case 0x0c ... 0x0f: return only66(M | VO);
    case 0x10: case 0x14: case 0x15: return by_prefix(p, u, M, M | EO, u);  // with EVEX and 0xf3 VPMOVUS*
    case 0x16: case 0x18 ... 0x1a: return only66(M | VO);
    case 0x17: return only66(M | V);
    case 0x1c ... 0x1e: return by_prefix(p, M, M | V, u, u);
    case 0x20 ... 0x25: return by_prefix(p, u, M | V, M | EO, u);  // PMOVSX; with EVEX and 0xf3 VPMOVS*
    case 0x28 ... 0x2b: return only66(M | V);
    case 0x2c ... 0x2f: return only66(M | VO);
    case 0x30 ... 0x35: return by_prefix(p, u, M | V, M | EO, u);  // PMOVZX; with EVEX and 0xf3 VPMOV*
    case 0x37 ... 0x41: return only66(M | V);
    case 0x36: case 0x45 ... 0x47: case 0x58 ... 0x5a: case 0x78: case 0x79: return only66(M | VO);
    case 0x80 ... 0x82: return only66(M);
    case 0x8c: case 0x8e: case 0x90 ... 0x93: case 0x96 ... 0x9f: return only66(M | VO);
    case 0xa6 ... 0xaf: case 0xb6 ... 0xbf: return only66(M | VO);
    case 0xc8 ... 0xcd: return by_prefix(p, M, M | EO, u, u);  // SHA; with EVEX the AVX-512ER forms
    // AVX-512 forms that exist only with EVEX.
    case 0x11: case 0x12: return by_prefix(p, u, M | EO, M | EO, u);
    case 0x13: return by_prefix(p, u, M | VO, M | EO, u);
    case 0x1f: case 0x26: case 0x27: case 0x42 ... 0x44: case 0x4c ... 0x4f: case 0x50 ... 0x55:
    case 0x5b: case 0x62 ... 0x66: case 0x68: case 0x70 ... 0x73: case 0x75 ... 0x77: case 0x7a ... 0x7f:
    case 0x83: case 0x88 ... 0x8b: case 0x8d: case 0x8f: case 0xb4: case 0xb5: case 0xc4: case 0xc6: case 0xc7:
      return only66(M | EO);
    case 0xcf: case 0xdb ... 0xdf: return only66(M | V);
    case 0xf0: case 0xf1: return by_prefix(p, M, M, u, M);  // MOVBE; CRC32
    case 0xf2: return by_prefix(p, M | VO, u, u, u);
    case 0xf3: return p == 0 ? group(g_17) | VO : u;
    case 0xf5: return by_prefix(p, M | VO, u, M | VO, M | VO);
    case 0xf6: return by_prefix(p, M, M, M, M | VO);  // WRSS; ADCX; ADOX; MULX
    case 0xf7: return M | VO;
    case 0xf8: return by_prefix(p, u, M, M, M);
    case 0xf9: return by_prefix(p, M, u, u, u);
    default: return u;
  }
}

// ---- the 0x0f 0x3a map (also VEX/EVEX map 3): every entry has an imm8 ----
constexpr uint32_t map_0f3a(unsigned op, unsigned p) {
  auto only66 = [p](uint32_t a) { return p == 1 ? a | M | Ib : undefined; };
  switch (op) {
    case 0x00 ... 0x02: case 0x04 ... 0x06: case 0x18: case 0x19: case 0x1d: return only66(VO);
    case 0x08 ... 0x0e: case 0x14 ... 0x17: case 0x20 ... 0x22: return only66(V);
    case 0x0f: return by_prefix(p, M | Ib, M | Ib | V, undefined, undefined);
    case 0x30 ... 0x33: case 0x38: case 0x39: case 0x46: case 0x4a ... 0x4c: return only66(VO);
    case 0x48: case 0x49: case 0x5c ... 0x5f: case 0x68 ... 0x6f: case 0x78 ... 0x7f: return only66(VO);  // FMA4
    // AVX-512 forms that exist only with EVEX.
    case 0x03: case 0x1e: case 0x1f: case 0x23: case 0x25 ... 0x27: case 0x3e: case 0x3f:
    case 0x43: case 0x50: case 0x51: case 0x54 ... 0x57: case 0x66: case 0x67: case 0x70 ... 0x73:
    case 0x1a: case 0x1b: case 0x3a: case 0x3b:
      return only66(EO);
    case 0x40 ... 0x42: case 0x44: case 0x60 ... 0x63: case 0xce: case 0xcf: case 0xdf: return only66(V);
    case 0xcc: return by_prefix(p, M | Ib, undefined, undefined, undefined);
    case 0xf0: return by_prefix(p, undefined, undefined, undefined, M | Ib | VO);
    default: return undefined;
  }
}

// ---- EVEX map 4 (promoted legacy instructions), maps 5 and 6 (half
// precision), VEX map 7 ----
constexpr uint32_t map_4(unsigned op, unsigned) {
  const uint32_t evex = vex_valid | vex_only | evex_only;
  if (op < 0x40 && (op & 7) < 4 && op != 0x0f) return primary(op) | evex;
  switch (op) {
    case 0x60: case 0x61: case 0x65: case 0x66: case 0x88: case 0xf0 ... 0xf2: case 0xf4 ... 0xf5: case 0xf8 ... 0xf9:
      return M | evex;
    case 0x24: case 0x2c: return M | Ib | evex;  // SHLD, SHRD with imm8
    case 0x69: case 0x6b: case 0x80 ... 0x83: case 0xc0: case 0xc1: case 0xd0 ... 0xd3: case 0xf6: case 0xf7:
    case 0xfe: case 0xff:
      return primary(op) | evex;
    case 0x40 ... 0x4f: return M | evex;  // CFCMOVcc
    case 0x8f: return M | evex;          // POP2
    default: return undefined;
  }
}

constexpr uint32_t map_5(unsigned op, unsigned) {
  switch (op) {
    case 0x10: case 0x11: case 0x1d: case 0x2a ... 0x2f: case 0x51: case 0x58 ... 0x5f: case 0x6e: case 0x74:
    case 0x78 ... 0x7e:
      return M | EO;
    default: return undefined;
  }
}

constexpr uint32_t map_6(unsigned op, unsigned) {
  switch (op) {
    case 0x13: case 0x2c: case 0x2d: case 0x42: case 0x43: case 0x4c ... 0x4f: case 0x56: case 0x57:
    case 0x96 ... 0x9f: case 0xa6 ... 0xaf: case 0xb6 ... 0xbf: case 0xd6: case 0xd7:
      return M | EO;
    default: return undefined;
  }
}

constexpr uint32_t map_7(unsigned op, unsigned p) {
  return op == 0xf8 && (p == 2 || p == 3) ? M | Id | VO : undefined;
}

// ---- groups: the member of one ModRM reg value under one prefix ----
constexpr uint32_t group_member(uint32_t id, unsigned reg, unsigned p) {
  const uint32_t u = undefined;
  switch (id) {
    case g_1a: return reg == 0 ? 0 : u;
    case g_3_byte: return reg <= 1 ? Ib : 0;
    case g_3_full: return reg <= 1 ? Iz : 0;
    case g_4: return reg <= 1 ? 0 : u;
    case g_5: return reg == 7 ? u : (reg == 2 || reg == 4 || reg == 6) ? F64 : 0;
    case g_6: return reg <= 5 ? 0 : u;
    case g_8: return reg <= 3 ? u : 0;
    case g_9: return reg == 0 || reg == 2 ? u : 0;
    case g_11_byte: case g_11_full: return reg == 0 || reg == 7 ? 0 : u;
    case g_12: case g_13:
      return reg == 2 || reg == 4 || reg == 6 ? by_prefix(p, 0, V, u, u) : u;
    case g_14:
      if (reg == 2 || reg == 6) return by_prefix(p, 0, V, u, u);
      if (reg == 3 || reg == 7) return by_prefix(p, u, V, u, u);
      return u;
    case g_15: return reg == 2 || reg == 3 ? V : 0;
    case g_17: return reg >= 1 && reg <= 3 ? V : 0;
    case g_extrq: return reg == 0 ? 0 : u;
    default: return 0;
  }
}

// Groups whose members differ from the common attribute get tables.
constexpr bool group_has_table(uint32_t id) {
  for (unsigned p = 0; p < 4; p++)
    for (unsigned reg = 0; reg < 8; reg++)
      if (group_member(id, reg, p)) return true;
  return false;
}

constexpr bool group_varies(uint32_t id, unsigned reg) {
  for (unsigned p = 1; p < 4; p++)
    if (group_member(id, reg, p) != group_member(id, reg, 0)) return true;
  return false;
}

constexpr table8 make_group(uint32_t id, unsigned p) {
  table8 t{};
  for (unsigned reg = 0; reg < 8; reg++) {
    t.e[reg] = group_member(id, reg, p);
    if (p == 0 && group_varies(id, reg)) t.e[reg] |= varies_with_prefix;
  }
  return t;
}

using map_function = uint32_t (*)(unsigned op, unsigned p);

// Without VEX, a prefix that selects no form of its own is an ordinary
// operand-size or repeat prefix on the unprefixed form, as processors
// treat it; with VEX its pp field must select an existing form.
enum class map_use : uint8_t { legacy, vex };

constexpr uint32_t map_entry(map_function f, unsigned op, unsigned p, map_use use) {
  const uint32_t entry = f(op, p);
  if (use == map_use::legacy && p && entry == undefined && f(op, 0) != undefined) return f(op, 0);
  return entry;
}

constexpr table256 make_map(map_function f, unsigned p, map_use use = map_use::vex) {
  table256 t{};
  for (unsigned op = 0; op < 256; op++) {
    t.e[op] = map_entry(f, op, p, use);
    if (p == 0) {
      bool varies = false;
      for (unsigned q = 1; q < 4; q++) varies = varies || map_entry(f, op, q, use) != map_entry(f, op, 0, use);
      if (varies) t.e[op] |= varies_with_prefix;
    }
  }
  return t;
}

constexpr table256 make_primary() {
  table256 t{};
  for (unsigned op = 0; op < 256; op++) t.e[op] = primary(op);
  return t;
}

constexpr table256 primary_table = make_primary();

#define PREFIX_TABLES(name, f) \
  constexpr table256 name[4] = {make_map(f, 0), make_map(f, 1), make_map(f, 2), make_map(f, 3)}
#define LEGACY_TABLES(name, f)                                                                      \
  constexpr table256 name[4] = {make_map(f, 0, map_use::legacy), make_map(f, 1, map_use::legacy), \
                                make_map(f, 2, map_use::legacy), make_map(f, 3, map_use::legacy)}
LEGACY_TABLES(escape_0f, map_0f);
LEGACY_TABLES(escape_0f38, map_0f38);
LEGACY_TABLES(escape_0f3a, map_0f3a);
PREFIX_TABLES(table_0f, map_0f);
PREFIX_TABLES(table_0f38, map_0f38);
PREFIX_TABLES(table_0f3a, map_0f3a);
#undef LEGACY_TABLES
PREFIX_TABLES(table_map4, map_4);
PREFIX_TABLES(table_map5, map_5);
PREFIX_TABLES(table_map6, map_6);
constexpr table256 table_map7[4] = {make_map(map_7, 0), {}, make_map(map_7, 2), make_map(map_7, 3)};
#undef PREFIX_TABLES

constexpr uint32_t group_count = g_extrq + 1;
constexpr table8 group_tables[group_count][4] = {
#define G(id) {make_group(id, 0), make_group(id, 1), make_group(id, 2), make_group(id, 3)}
    {},       G(1),  G(2),  G(3),  G(4),  G(5),  G(6),  G(7),  G(8),  G(9),  G(10), G(11),
    G(12),    G(13), G(14), G(15), G(16), G(17), G(18), G(19), G(20), G(21),
#undef G
};
static_assert(sizeof(group_tables) / sizeof(group_tables[0]) == group_count);

// Two of the primary table's facts the prefix loop depends on.
static_assert(primary_table.e[0x66] == kind_operand_size && primary_table.e[0xf0] == kind_lock);
static_assert(escape_0f[0].e[0xa2] == 0 && escape_0f[0].e[0x38] == escape(2));

}  // namespace

const uint32_t* decoder_escape_tables[4][4];
const uint32_t* decoder_group_tables[32][4];
const uint32_t* decoder_map_tables[32][4];

uint32_t opcode_attribute(uint8_t byte) { return primary_table.e[byte]; }

void decoder_tables_init() {
  const table256* escapes[4] = {nullptr, escape_0f, escape_0f38, escape_0f3a};
  const table256* vex_maps[4] = {nullptr, table_0f, table_0f38, table_0f3a};
  for (int id = 1; id < 4; id++)
    for (int p = 0; p < 4; p++) {
      decoder_escape_tables[id][p] = escapes[id][p].e;
      decoder_map_tables[id][p] = vex_maps[id][p].e;
    }
  for (int p = 0; p < 4; p++) {
    decoder_map_tables[4][p] = table_map4[p].e;
    decoder_map_tables[5][p] = table_map5[p].e;
    decoder_map_tables[6][p] = table_map6[p].e;
    decoder_map_tables[7][p] = p == 1 ? nullptr : table_map7[p].e;
  }
  for (uint32_t id = 1; id < group_count; id++) {
    if (!group_has_table(id)) continue;
    decoder_group_tables[id][0] = group_tables[id][0].e;
    for (int p = 1; p < 4; p++) {
      bool differs = false;
      for (unsigned reg = 0; reg < 8; reg++) differs = differs || group_member(id, reg, p) != group_member(id, reg, 0);
      if (differs) decoder_group_tables[id][p] = group_tables[id][p].e;
    }
  }
}

}  // namespace vorix
