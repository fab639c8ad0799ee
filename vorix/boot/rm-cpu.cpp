// The setup code's processor check: refuses processors that cannot run a
// 64-bit kernel and says why, after trying the vendor-specific ways of
// turning on features that firmware left off.
#include "vorix/boot/rm-setup.h"

namespace {

constexpr uint32_t required_word0 = 0x07008169;  // fpu pse msr pae cx8 cmov fxsr sse sse2
constexpr uint32_t required_word1 = 0x20000000;  // lm
constexpr uint32_t feature_fpu = 1u << 0;
constexpr uint32_t feature_pae = 1u << 6;
constexpr uint32_t feature_cx8 = 1u << 8;
constexpr uint32_t feature_sse = 1u << 25;
constexpr uint32_t feature_sse2 = 1u << 26;
constexpr uint32_t feature_lm = 1u << 29;

// The word number indexes cpu.features: 0 and 1 hold EDX of CPUID leaves 1 and 0x80000001, 4 and 6
// their ECX, and 16 holds ECX of leaf 7.
struct feature_name {
  uint8_t word;
  uint8_t bit;
  const char* name;
};
constexpr feature_name feature_names[] = {
    {0, 0, "fpu"}, {0, 3, "pse"},   {0, 5, "msr"},  {0, 6, "pae"}, {0, 8, "cx8"}, {0, 15, "cmov"},
    {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"}, {3, 20, "nopl"}, {21, 31, ""},
};

// Words other than 0 and 1 demand nothing, so the mask from rm_collect_missing_features is between
// 0 and 3.
uint32_t required(int word) { return word == 0 ? required_word0 : word == 1 ? required_word1 : 0; }

bool vendor_is(const char* v) { return rm_str_compare_n(rmz().cpu.vendor, v, 12) == 0; }

// Linear search; a pair that the table lacks gives an empty string, which the callers can still
// pass to "%s".
const char* feature_name_of(int word, int bit) {
  for (const auto& f : feature_names)
    if (f.word == word && f.bit == bit) return f.name;
  return "";
}

void read_standard_and_extended() {
  rm_cpu_info_t& cpu = rmz().cpu;
  uint32_t max, a, b, c, d;
  rm_cpuid(0, 0, &max, &b, &c, &d);
  // CPUID leaf 0 spreads the vendor name over EBX, EDX, ECX in that order, as in "Genu", "ineI",
  // "ntel". That makes 12 bytes without a terminator, hence the fixed length in vendor_is.
  rm_mem_copy(cpu.vendor, &b, 4);
  rm_mem_copy(cpu.vendor + 4, &d, 4);
  rm_mem_copy(cpu.vendor + 8, &c, 4);
  if (max >= 1 && max <= 0xffff) {
    rm_cpuid(1, 0, &a, &b, &c, &d);
    cpu.features[4] = c;
    cpu.features[0] = d | (cpu.features[0] & feature_fpu);  // keep what the FPU probe found
    // This replaces the 3 or 4 from the AC test. The extended family is not added, so family 15
    // stays 15.
    cpu.level = cpu.family = (a >> 8) & 0xf;
    cpu.model = (a >> 4) & 0xf;
    // The extended model supplies the upper four bits: EAX 0x000306c3 is family 6, model 0xc +
    // 0x30 = 0x3c.
    if (cpu.family >= 6) cpu.model += ((a >> 16) & 0xf) << 4;
    if (max >= 7) {
      rm_cpuid(7, 0, &a, &b, &c, &d);
      cpu.features[16] = c;
    }
  }
  uint32_t max_ext;
  rm_cpuid(0x80000000, 0, &max_ext, &b, &c, &d);
  // A processor without extended leaves may answer 0x80000000 with unrelated data; the range test
  // keeps such an answer from counting as a highest leaf.
  if (max_ext >= 0x80000001 && max_ext <= 0x8000ffff) {
    rm_cpuid(0x80000001, 0, &a, &b, &c, &d);
    cpu.features[6] = c;
    cpu.features[1] = d;
  }
  if (max_ext >= 0x8000001f && max_ext <= 0x8000ffff) {
    rm_cpuid(0x8000001f, 0, &a, &b, &c, &d);
    if (b & (1u << 31)) cpu.features[8] |= 1u << 4;
  }
}

}  // namespace

// Does its work once per clearing of cpu.loaded. Whoever changes what CPUID reports must clear
// that field first, or the call returns with the old features.
void rm_load_cpu_features() {
  rm_cpu_info_t& cpu = rmz().cpu;
  if (cpu.loaded) return;
  cpu.loaded = 1;
  const uint32_t cr0 = rm_read_cr0();
  // With EM or TS set, the FPU instructions of the probe below would trap instead of run.
  if (cr0 & 0xc) rm_write_cr0(cr0 & ~0xcu);  // EM, TS
  // Without an FPU the stores leave these words alone, so the nonzero preset makes the test fail.
  uint16_t status = 0xffff, control = 0xffff;
  rm_fpu_init_and_store(&status, &control);
  // FNINIT leaves status 0 and control 0x037f, and 0x037f & 0x103f is 0x003f.
  if (status == 0 && (control & 0x103f) == 0x003f) cpu.features[0] |= feature_fpu;
  // Processors on which the ID flag cannot be toggled have no CPUID; their features stay at what
  // the FPU probe found.
  if (rm_eflags_bit_writable(rm_flag_id)) read_standard_and_extended();
}

// Refills required_missing and returns one bit per word that lacks something. With only sse2
// absent, word 0 becomes 0x04000000 and the result is 1. Call it again after each change to
// cpu.features, since the verdict is taken from the array.
uint32_t rm_collect_missing_features() {
  uint32_t err = 0;
  for (int i = 0; i < rm_feature_words; i++) {
    rmz().required_missing[i] = required(i) & ~rmz().cpu.features[i];
    if (rmz().required_missing[i]) err |= 1u << i;
  }
  return err;
}

int rm_cpu_meets_requirements(int* level_out, int* required_out, uint32_t** missing_out) {
  rm_cpu_info_t& cpu = rmz().cpu;
  rm_mem_set(cpu.features, 0, sizeof(cpu.features));
  cpu.loaded = 0;
  // The AC flag exists from the 486 on, so this tells a 486 from a 386 until CPUID supplies a
  // family.
  cpu.level = rm_eflags_bit_writable(rm_flag_ac) ? 4 : 3;
  rm_load_cpu_features();
  uint32_t err = rm_collect_missing_features();
  if (cpu.features[1] & feature_lm) cpu.level = 64;

  uint32_t* missing = rmz().required_missing;
  // Exactly 1 means that only word 0 has gaps. Without long mode bit 1 is set too, and no
  // workaround is tried.
  if (err == 1) {
    if ((missing[0] & ~(feature_sse | feature_sse2)) == 0 && vendor_is("AuthenticAMD")) {
      // Firmware may hide SSE behind HWCR bit 15.
      const uint64_t hwcr = rm_read_msr(0xc0010015);
      rm_write_msr(0xc0010015, hwcr & ~(1ull << 15));
      cpu.loaded = 0;
      rm_load_cpu_features();
      err = rm_collect_missing_features();
    } else if (missing[0] == feature_cx8 && vendor_is("CentaurHauls") && cpu.model >= 6) {
      // The feature bit is set by hand here, with no second reading of CPUID.
      rm_write_msr(0x1107, rm_read_msr(0x1107) | 0x82);
      cpu.features[0] |= feature_cx8;
      err = rm_collect_missing_features();
    } else if (vendor_is("GenuineTMx86")) {
      const uint64_t saved = rm_read_msr(0x80860004);
      // The low half of this MSR masks the feature bits CPUID shows. It is opened fully for one
      // reading and then put back.
      rm_write_msr(0x80860004, (saved & 0xffffffff00000000ull) | 0xffffffffu);
      uint32_t a, b, c, d;
      rm_cpuid(1, 0, &a, &b, &c, &d);
      cpu.features[0] = d;
      rm_write_msr(0x80860004, saved);
      err = rm_collect_missing_features();
    } else if (missing[0] == feature_pae && vendor_is("GenuineIntel") && cpu.family == 6 &&
               (cpu.model == 9 || cpu.model == 13)) {
      if (rm_option_flag("forcepae")) {
        rm_put_string("WARNING: Forcing PAE in CPU flags\n");
        // Only the recorded bit changes; CPUID itself goes on reporting no PAE.
        cpu.features[0] |= feature_pae;
        err = rm_collect_missing_features();
      } else {
        rm_put_string("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
      }
    }
  }
  (void)err;
  // Reading the features again reset the level to the family.
  if (cpu.features[1] & feature_lm) cpu.level = 64;
  *level_out = int(cpu.level);
  *required_out = rm_required_level;
  // missing points at the shared array, so this sees the state after any workaround.
  bool any = false;
  for (int i = 0; i < rm_feature_words; i++) any |= missing[i] != 0;
  *missing_out = any ? missing : nullptr;
  return (int(cpu.level) < rm_required_level || any) ? -1 : 0;
}

int rm_check_cpu_or_explain() {
  int level, required_level;
  uint32_t* missing;
  const int result = rm_cpu_meets_requirements(&level, &required_level, &missing);

  // A processor whose PAE was only forced here would pass this check and
  // then be refused without a word by the 32-bit entry, which reads CPUID
  // itself: name what it will find missing instead.
  if (result == 0) {
    uint32_t a, b, c, d;
    rm_cpuid(1, 0, &a, &b, &c, &d);
    if (rm_eflags_bit_writable(rm_flag_id) && (d & required_word0) != required_word0) {
      rm_put_string("This kernel requires the following features not present on the CPU:\n");
      for (int bit = 0; bit < 32; bit++)
        if (required_word0 & ~d & (1u << bit)) rm_print_formatted("%s ", feature_name_of(0, bit));
      rm_put_char('\n');
      return -1;
    }
    return 0;
  }

  if (level < required_level) {
    char name[8];
    rm_print_formatted("This kernel requires an %s CPU, ", "x86-64");
    // Family 6 gives "i686", and 15 is mapped to 6 to give the same. For level 64 the text is made
    // but not printed; "i6486" still fits the 8 bytes.
    rm_format_string(name, "i%d86", level == 15 ? 6 : level);
    rm_print_formatted("but only detected an %s CPU.\n", level == 64 ? "x86-64" : name);
    return -1;
  }
  // The level sufficed, so the failure came from a missing feature and the pointer is not null.
  rm_put_string("This kernel requires the following features not present on the CPU:\n");
  for (int word = 0; word < rm_feature_words; word++)
    for (int bit = 0; bit < 32; bit++)
      if (missing[word] & (1u << bit)) rm_print_formatted("%s ", feature_name_of(word, bit));
  rm_put_char('\n');
  return -1;
}
