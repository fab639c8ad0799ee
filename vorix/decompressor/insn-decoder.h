// A table-driven x86 instruction decoder for 32- and 64-bit code: splits
// one instruction into legacy prefixes, REX/REX2, VEX/EVEX, opcode, ModRM,
// SIB, displacement and immediates and reports its length. The #VC
// handler uses it to check the instruction that trapped and to learn its
// operand size, address size, immediate and length.
//
// Decoding is staged and lazy: each stage runs the stages it depends on
// first and runs at most once. No stage reads at or past `end`; a byte
// that would lie there ends decoding with -61.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorix {

inline constexpr int decode_error_no_more_bytes = -61;
inline constexpr int decode_error_invalid = -22;
inline constexpr int max_instruction_length = 15;

// One decoded part: its value (also as four bytes), whether its stage has
// run, and how many instruction bytes it occupies.
struct decoded_part {
  union {
    uint32_t value;
    uint8_t bytes[4];
  };
  uint8_t done;
  uint8_t count;
};

struct decoded_instruction {
  decoded_part prefixes;  // distinct legacy prefixes; bytes[3] is the last one; count = bytes consumed
  decoded_part rex;       // REX byte, or REX2 (0xd5, payload)
  decoded_part vex;       // 0xc5/0xc4/0x62 and the bytes after it
  decoded_part opcode;    // up to three opcode bytes
  decoded_part modrm;
  decoded_part sib;
  decoded_part displacement;      // sign-extended to 32 bits
  decoded_part first_immediate;   // immediate, memory offset, or its low half
  decoded_part second_immediate;  // second immediate byte, high half, or far selector
  int hypervisor_prefix_length;   // 5 when a hypervisor emulation prefix was skipped
  uint32_t attribute;
  uint8_t operand_size;  // 2, 4 or 8
  uint8_t address_size;  // 2, 4 or 8
  uint8_t length;
  uint8_t long_mode;
  const uint8_t* start;
  const uint8_t* end;  // first byte that may not be read
  const uint8_t* cursor;
};

// ---- the attribute word of an opcode ----
namespace insn_attr {
inline constexpr uint32_t prefix_kind_mask = 0x1f;
inline constexpr uint32_t escape_shift = 5, escape_mask = 3u << escape_shift;
inline constexpr uint32_t group_shift = 7, group_mask = 0x1fu << group_shift;
inline constexpr uint32_t immediate_shift = 12, immediate_mask = 7u << immediate_shift;
inline constexpr uint32_t modrm = 1u << 15;
inline constexpr uint32_t force64 = 1u << 16;         // 64-bit operand size in 64-bit mode
inline constexpr uint32_t second_immediate = 1u << 17;  // one more immediate byte follows
inline constexpr uint32_t memory_offset = 1u << 18;
inline constexpr uint32_t varies_with_prefix = 1u << 19;
inline constexpr uint32_t vex_valid = 1u << 20;
inline constexpr uint32_t vex_only = 1u << 21;
inline constexpr uint32_t evex_only = 1u << 22;
inline constexpr uint32_t no_rex2 = 1u << 23;
// The ModRM byte always names registers, whatever its mod field says
// (MOV to and from control and debug registers): no SIB, no displacement.
inline constexpr uint32_t modrm_registers_only = 1u << 24;
inline constexpr uint32_t vex_scalable = 1u << 25;

// Prefix kinds (bits 4:0).
enum : uint32_t {
  kind_none, kind_operand_size, kind_rep, kind_repne, kind_lock, kind_cs, kind_ds, kind_es, kind_fs, kind_gs,
  kind_ss, kind_address_size, kind_rex, kind_vex2, kind_vex3, kind_evex, kind_rex2,
};
// Immediate kinds (bits 14:12).
enum : uint32_t {
  imm_none, imm_byte, imm_word, imm_dword, imm_qword, imm_far_pointer, imm_operand_max4, imm_operand,
};

constexpr uint32_t prefix_kind(uint32_t a) { return a & prefix_kind_mask; }
constexpr uint32_t escape_of(uint32_t a) { return (a & escape_mask) >> escape_shift; }
constexpr uint32_t group_of(uint32_t a) { return (a & group_mask) >> group_shift; }
constexpr uint32_t immediate_of(uint32_t a) { return (a & immediate_mask) >> immediate_shift; }
constexpr uint32_t escape(uint32_t id) { return id << escape_shift; }
constexpr uint32_t group(uint32_t id) { return modrm | id << group_shift; }
constexpr uint32_t immediate(uint32_t kind) { return kind << immediate_shift; }
}  // namespace insn_attr

// The tables behind the lookups. The escape, group and VEX-map pointer
// arrays are filled at run time by decoder_tables_init (a static array of
// pointers would need absolute relocations, which the image does not
// have); decoding before that finds every escape, group and map empty.
using attribute_table256 = uint32_t[256];
using attribute_table8 = uint32_t[8];
extern const uint32_t* decoder_escape_tables[4][4];
extern const uint32_t* decoder_group_tables[32][4];
extern const uint32_t* decoder_map_tables[32][4];
void decoder_tables_init();

// Initialises d for buffer[0, min(length, 15)) without decoding.
void decoder_init(decoded_instruction* d, const uint8_t* buffer, int length, bool long_mode);
// Decodes one instruction; mode 1 or 2 is 64-bit code, any other 32-bit.
// 0, -61 (a needed byte lies past the buffer) or -22 (invalid opcode).
int decode_instruction(decoded_instruction* d, const uint8_t* buffer, int length, int mode);

int decode_prefixes(decoded_instruction* d);
int decode_opcode(decoded_instruction* d);
int decode_modrm(decoded_instruction* d);
int decode_sib(decoded_instruction* d);
int decode_displacement(decoded_instruction* d);
int decode_immediate(decoded_instruction* d);
int decode_length(decoded_instruction* d);

uint32_t opcode_attribute(uint8_t byte);
int last_prefix_index(uint8_t byte);
uint32_t escape_attribute(uint8_t opcode, int prefix_index, uint32_t escape_attr);
uint32_t group_attribute(uint8_t modrm, int prefix_index, uint32_t group_attr);
uint32_t vex_attribute(uint8_t opcode, uint8_t map, uint8_t pp);

bool decoded_is_rip_relative(const decoded_instruction* d);

}  // namespace vorix
