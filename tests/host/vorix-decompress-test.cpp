// The decompress-and-load core on real payloads: tools/vorix-payload made
// them at build time from the test kernel proper (tests/kernel-proper/).
// Loaded results are compared, byte by byte, with what the kernel proper's
// ELF file and its relocations say the loaded kernel must hold.
#include <elf.h>
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame header, context size
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fake-ports.h"
#include "vorix/decompressor/boot-heap.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/decompress.h"

namespace {

using bytes = std::vector<uint8_t>;

// Physical address the kernel is linked for. Subtracting it from a p_paddr or from e_entry gives
// an offset into the output buffer.
constexpr uint64_t link_base = 0x1000000;
// Virtual address of the same first byte; relocation places are virtual, so their buffer offset is
// the place minus this.
constexpr uint64_t link_virtual = 0xffffffff81000000;
// Highest offset at which a relocated field may start. The limit is inclusive: a field at exactly
// span is applied, one at span + 1 halts.
constexpr uint64_t span = 0x33fc000;
constexpr uint64_t two_mib = 0x200000;
constexpr uint16_t serial_port = 0x3f8;

bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// Goes through memcpy because the fields may lie at any alignment in the file. The bytes are taken
// in the host's order, so the tests need a little-endian host.
template <typename T>
T read_le(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

// T decides how many bytes are overwritten, which is why callers patching ELF fields spell it out,
// as in store<uint16_t> for e_phnum.
template <typename T>
void store(uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof(value));
}

// One zstd frame with content checksum and no content size, then the
// 32-bit unpacked size: the payload format.
bytes compress_payload(const bytes& unpacked) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // ZSTD_compress2 knows the input size and would write it into the frame header by default; the
  // payload format carries it in the trailer instead.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  bytes out(ZSTD_compressBound(unpacked.size()) + 4);
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), unpacked.data(), unpacked.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  // Cuts the buffer to the frame's real length first, so that the size word lands directly behind
  // the frame.
  out.resize(n);
  const uint32_t size = uint32_t(unpacked.size());
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4);
  return out;
}

// The relocation lists as the core reads them, from the end downwards.
struct relocation_lists {
  // Each entry is the low 32 bits of a field's virtual address. Loading adds the displacement to
  // fields in r64 and r32 and subtracts it from those in inverse.
  std::vector<int32_t> r64, inverse, r32;
};

// Writes 0, r64, 0, inverse, 0, r32. Read from the end, each list thus finishes at the 0 word in
// front of it. With one 64-bit entry A and one 32-bit entry B the words are 0 A 0 0 B; backwards
// that is B, 0, an empty inverse list ended by its 0, then A and 0. An entry can't itself be 0,
// since that would end its list.
bytes encode_lists(const relocation_lists& lists) {
  bytes out;
  auto word = [&](int32_t v) {
    out.resize(out.size() + 4);
    store(&out[out.size() - 4], v);
  };
  word(0);
  for (int32_t e : lists.r64) word(e);
  word(0);
  for (int32_t e : lists.inverse) word(e);
  word(0);
  for (int32_t e : lists.r32) word(e);
  return out;
}

// The list entry that names the field at output + offset.
int32_t entry_for_offset(int64_t offset) { return int32_t(uint32_t(uint64_t(offset) + link_virtual)); }

// The kernel proper's ELF file, and what loading it must produce.
struct kernel_elf {
  bytes file;
  Elf64_Ehdr header{};
  std::vector<Elf64_Phdr> phdrs;
  std::vector<Elf64_Shdr> sections;

  explicit kernel_elf(bytes data) : file(std::move(data)) {
    std::memcpy(&header, file.data(), sizeof(header));
    for (unsigned i = 0; i < header.e_phnum; i++)
      phdrs.push_back(read_le<Elf64_Phdr>(&file[header.e_phoff + i * sizeof(Elf64_Phdr)]));
    for (unsigned i = 0; i < header.e_shnum; i++)
      sections.push_back(read_le<Elf64_Shdr>(&file[header.e_shoff + i * sizeof(Elf64_Shdr)]));
  }

  // Bytes from the kernel's first byte to the end of its highest
  // file-backed segment.
  size_t loaded_size() const {
    // Counts p_filesz and not p_memsz, so zero-initialised memory behind the file's bytes is not
    // part of the comparison.
    uint64_t end = 0;
    for (const auto& p : phdrs)
      if (p.p_type == PT_LOAD) end = std::max(end, p.p_paddr + p.p_filesz - link_base);
    return end;
  }

  // The per-CPU segment: the LOAD segment linked at virtual 0, if any. Its
  // symbols are offsets into a processor's copy of it.
  const Elf64_Phdr* per_cpu_segment() const {
    for (const auto& p : phdrs)
      if (p.p_type == PT_LOAD && p.p_vaddr == 0) return &p;
    return nullptr;
  }
  bool is_per_cpu_symbol(const Elf64_Sym& sym) const {
    const Elf64_Phdr* per_cpu = per_cpu_segment();
    return per_cpu && sym.st_shndx != SHN_ABS && sym.st_value <= per_cpu->p_vaddr + per_cpu->p_memsz;
  }

  // Where the byte linked at vaddr lies in the loaded kernel (offset from
  // its first byte), found through the segment that holds it.
  struct location {
    uint64_t offset;
    bool per_cpu;
  };
  location locate(uint64_t vaddr, uint64_t width) const {
    for (const auto& p : phdrs)
      if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr + width <= p.p_vaddr + p.p_filesz)
        return {p.p_paddr - link_base + (vaddr - p.p_vaddr), p.p_vaddr == 0};
    ADD_FAILURE() << "no segment holds " << std::hex << vaddr;
    return {0, false};
  }

  Elf64_Sym symbol(const std::string& name) const {
    for (const auto& symtab : sections) {
      if (symtab.sh_type != SHT_SYMTAB) continue;
      const Elf64_Shdr& strtab = sections[symtab.sh_link];
      for (size_t i = 0; i < symtab.sh_size / sizeof(Elf64_Sym); i++) {
        const auto sym = read_le<Elf64_Sym>(&file[symtab.sh_offset + i * sizeof(Elf64_Sym)]);
        if (name == reinterpret_cast<const char*>(&file[strtab.sh_offset + sym.st_name])) return sym;
      }
    }
    ADD_FAILURE() << "no symbol " << name;
    return {};
  }

  // What the first loaded_size() bytes of the buffer must hold once the
  // kernel is loaded to run with its first byte at link_virtual + delta:
  // the segments' bytes, and every relocated field recomputed from its
  // symbol and addend as a linker would for a kernel linked delta higher.
  // Everything moves by delta but absolute symbols (or none) and per-CPU
  // symbols, which are offsets, and the per-CPU segment's own link
  // addresses. Lists name each field by its address in the loaded image.
  bytes expected_load(uint64_t delta, relocation_lists* lists = nullptr) const {
    bytes out(loaded_size());
    for (const auto& p : phdrs)
      if (p.p_type == PT_LOAD) std::memcpy(&out[p.p_paddr - link_base], &file[p.p_offset], p.p_filesz);

    for (const auto& rela_section : sections) {
      if (rela_section.sh_type != SHT_RELA || !(sections[rela_section.sh_info].sh_flags & SHF_ALLOC)) continue;
      const Elf64_Shdr& symtab = sections[rela_section.sh_link];
      for (size_t i = 0; i < rela_section.sh_size / sizeof(Elf64_Rela); i++) {
        const auto rela = read_le<Elf64_Rela>(&file[rela_section.sh_offset + i * sizeof(Elf64_Rela)]);
        const uint32_t sym_index = ELF64_R_SYM(rela.r_info);
        const auto sym = read_le<Elf64_Sym>(&file[symtab.sh_offset + sym_index * sizeof(Elf64_Sym)]);
        const uint32_t type = ELF64_R_TYPE(rela.r_info);
        const bool symbol_moves = !(sym_index == 0 || sym.st_shndx == SHN_ABS || is_per_cpu_symbol(sym));
        const location at = locate(rela.r_offset, type == R_X86_64_64 ? 8 : 4);
        const bool field_moves = !at.per_cpu;
        const uint64_t value = sym.st_value + uint64_t(rela.r_addend) + (symbol_moves ? delta : 0);
        const uint64_t place = rela.r_offset + (field_moves ? delta : 0);
        uint8_t* field = &out[at.offset];
        const int32_t entry = int32_t(uint32_t(link_virtual + at.offset));
        switch (type) {
          case R_X86_64_64:
            store<uint64_t>(field, value);
            if (lists && symbol_moves) lists->r64.push_back(entry);
            break;
          case R_X86_64_32:
          case R_X86_64_32S:
            store<uint32_t>(field, uint32_t(value));
            if (lists && symbol_moves) lists->r32.push_back(entry);
            break;
          case R_X86_64_PC32:
          case R_X86_64_PLT32:
            store<uint32_t>(field, uint32_t(value - place));
            if (lists && symbol_moves != field_moves) (symbol_moves ? lists->r32 : lists->inverse).push_back(entry);
            break;
          default:
            ADD_FAILURE() << "unexpected relocation type " << type << " at " << std::hex << rela.r_offset;
        }
      }
    }
    return out;
  }
};

// The payload and the ELF file that the build made, read once: the test
// kernel proper, and its variant with a per-CPU segment linked at 0.
struct build_products {
  const char* name;
  kernel_elf elf;
  bytes payload;
  bytes unpacked;

  build_products(const char* kernel, const char* elf_path, const char* payload_path)
      : name(kernel), elf(read_file(elf_path)), payload(read_file(payload_path)) {
    const uint32_t size = read_le<uint32_t>(&payload[payload.size() - 4]);
    unpacked.resize(size);
    const size_t n = ZSTD_decompress(unpacked.data(), unpacked.size(), payload.data(), payload.size() - 4);
    EXPECT_EQ(n, size) << (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "short frame");
  }
  static const build_products& get() {
    static const build_products products("plain", VORIX_TEST_KERNEL_ELF, VORIX_TEST_KERNEL_PAYLOAD);
    return products;
  }
  static const build_products& per_cpu() {
    static const build_products products("per-CPU", VORIX_PER_CPU_KERNEL_ELF, VORIX_PER_CPU_KERNEL_PAYLOAD);
    return products;
  }
  static std::vector<const build_products*> both() { return {&get(), &per_cpu()}; }
};

// The output buffer, 2 MiB aligned, with room for a field at the far end
// of the relocation span and guard areas on both sides, so that a fault in
// the bounds test writes into memory of the test.
class output_buffer {
 public:
  static constexpr size_t guard = two_mib;
  // A 64-bit field at offset span ends at span + 8, well inside the extra 2 MiB, so legal fields
  // at the limit never touch a guard.
  static constexpr size_t size = span + two_mib;
  static constexpr uint8_t fill = 0x5a;

  output_buffer() : base_(static_cast<uint8_t*>(std::aligned_alloc(two_mib, size + 2 * guard))) {}
  ~output_buffer() { std::free(base_); }
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;

  // The guard is exactly one alignment unit, so the start of the buffer keeps the 2 MiB alignment
  // of the allocation.
  uint8_t* data() const { return base_ + guard; }
  // Refills the buffer along with its guards. The known pattern also lets tests predict a field
  // that lies beyond the loaded bytes: before relocation it reads 0x5a5a5a5a.
  void reset() const { std::memset(base_, fill, size + 2 * guard); }
  bool guards_intact() const {
    auto untouched = [](const uint8_t* p, size_t n) {
      return std::all_of(p, p + n, [](uint8_t b) { return b == fill; });
    };
    return untouched(base_, guard) && untouched(data() + size, guard);
  }

 private:
  uint8_t* base_;
};

// Global because the callback receives the message and no context pointer. Tests that load several
// times clear it between cases.
std::vector<std::string> error_messages;
void record_error(const char* message) { error_messages.emplace_back(message); }

class VorixDecompress : public ::testing::Test {
 protected:
  // The buffer with its guards takes nearly 58 MiB, so one allocation serves the whole suite and
  // SetUp merely refills it.
  static void SetUpTestSuite() { buffer_ = new output_buffer; }
  static void TearDownTestSuite() {
    delete buffer_;
    buffer_ = nullptr;
  }

  void SetUp() override {
    // Heap state, messages and console port are globals that outlive a test, so each one starts
    // from a known state and TearDown puts them back.
    reset_heap();
    error_messages.clear();
    buffer_->reset();
    saved_serial_port_ = vorix::console_serial_port;
    vorix::console_serial_port = serial_port;
  }
  void TearDown() override {
    EXPECT_TRUE(buffer_->guards_intact()) << "the core wrote outside the output buffer";
    vorix::console_serial_port = saved_serial_port_;
    reset_heap();
  }

  static void reset_heap() {
    // Null pointers mean that no heap has been chosen; the next load then sets up the built-in
    // boot_heap_area. A test with its own heap sets start and end after this.
    vorix::boot_heap_start = vorix::boot_heap_end = vorix::boot_heap_next = nullptr;
    vorix::boot_heap_allocations = 0;
  }
  static bool heap_empty() {
    // Both parts matter: the count can be 0 while the pointer is still moved on by a failed
    // request. The state after reset_heap, all null, also counts as empty.
    return vorix::boot_heap_allocations == 0 && vorix::boot_heap_next == vorix::boot_heap_start;
  }

  static const build_products& products() { return build_products::get(); }
  static uint8_t* output() { return buffer_->data(); }

  uint64_t load_payload(const bytes& payload, uint64_t virt_addr, uint64_t buffer_size = output_buffer::size) {
    const vorix::kernel_payload p{payload.data(), uint32_t(payload.size()), load_u32_trailer(payload)};
    return vorix::load_kernel_payload(p, output(), buffer_size, virt_addr, record_error);
  }
  static uint32_t load_u32_trailer(const bytes& payload) { return read_le<uint32_t>(&payload[payload.size() - 4]); }

  // Loads and expects a halt; returns what the console showed, CRs removed.
  std::string load_expecting_halt(const bytes& payload, uint64_t virt_addr,
                                  uint64_t buffer_size = output_buffer::size) {
    ports_.clear_log();
    EXPECT_THROW(load_payload(payload, virt_addr, buffer_size), fake::processor_halted);
    std::string text = ports_.bytes_written(serial_port);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  }
  static std::string halt_text(const std::string& message) { return "\n\n" + message + "\n\n -- System halted"; }

  // A payload of the kernel proper's ELF file with other relocation lists.
  static bytes payload_with_lists(const relocation_lists& lists) {
    // Starts from the bare ELF file and not from products().unpacked, which already has the tool's
    // own lists behind it.
    bytes unpacked = products().elf.file;
    const bytes encoded = encode_lists(lists);
    unpacked.insert(unpacked.end(), encoded.begin(), encoded.end());
    return compress_payload(unpacked);
  }
  // A payload of the kernel proper, changed by edit before compression.
  template <typename Edit>
  static bytes payload_with_unpacked(Edit edit) {
    bytes unpacked = products().unpacked;
    edit(unpacked);
    return compress_payload(unpacked);
  }

  // Compares the loaded segments' bytes with the ELF's expectation, naming
  // the first few differences. Gaps between segments hold whatever was
  // there and are not compared.
  static ::testing::AssertionResult loaded_as_expected(uint64_t delta, const build_products& kernel = products()) {
    const bytes want = kernel.elf.expected_load(delta);
    std::vector<bool> loaded(want.size());
    for (const auto& p : kernel.elf.phdrs)
      if (p.p_type == PT_LOAD) std::fill_n(loaded.begin() + (p.p_paddr - link_base), p.p_filesz, true);
    int shown = 0;
    std::string report;
    for (size_t i = 0; i < want.size(); i++) {
      if (!loaded[i] || output()[i] == want[i]) continue;
      if (shown++ < 8) {
        char line[96];
        std::snprintf(line, sizeof(line), "\n  offset %#zx (virtual %#llx): got %#04x, want %#04x", i,
                      (unsigned long long)(link_virtual + i), output()[i], want[i]);
        report += line;
      }
    }
    if (!shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << shown << " bytes differ" << report;
  }

  fake::Ports ports_;
  fake::HaltTrap halt_trap_;  // an unexpected halt fails the test instead of stopping it
  static output_buffer* buffer_;
  uint32_t saved_serial_port_ = 0;
};
output_buffer* VorixDecompress::buffer_ = nullptr;

// ---- the payload the tool made ----

TEST_F(VorixDecompress, PayloadHoldsTheElfFileAndItsRelocationListsInOrder) {
  for (const build_products* kernel : build_products::both()) {
    SCOPED_TRACE(kernel->name);
    const auto& p = *kernel;
    ASSERT_GE(p.unpacked.size(), p.elf.file.size());
    EXPECT_TRUE(std::equal(p.elf.file.begin(), p.elf.file.end(), p.unpacked.begin()));

    // The frame: content checksum, no content size field.
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, p.payload.data(), p.payload.size()), 0u);
    EXPECT_TRUE(header.checksumFlag);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(p.payload.data(), p.payload.size()), p.payload.size() - 4);

    relocation_lists want;
    p.elf.expected_load(0, &want);
    for (auto* list : {&want.r64, &want.inverse, &want.r32}) std::sort(list->begin(), list->end());
    // The test kernels have fields of every kind.
    EXPECT_FALSE(want.r64.empty());
    EXPECT_FALSE(want.inverse.empty());
    EXPECT_FALSE(want.r32.empty());

    relocation_lists got;
    std::vector<int32_t> words((p.unpacked.size() - p.elf.file.size()) / 4);
    std::memcpy(words.data(), &p.unpacked[p.elf.file.size()], words.size() * 4);
    ASSERT_EQ(words.size() * 4, p.unpacked.size() - p.elf.file.size());
    auto it = words.rbegin();
    for (auto* list : {&got.r32, &got.inverse, &got.r64}) {
      for (; it != words.rend() && *it != 0; ++it) list->push_back(*it);
      ASSERT_NE(it, words.rend()) << "a list lacks its 0 word";
      ++it;
    }
    EXPECT_EQ(it, words.rend()) << "words before the 64-bit list";
    for (auto* list : {&got.r64, &got.inverse, &got.r32}) std::sort(list->begin(), list->end());
    EXPECT_EQ(got.r64, want.r64);
    EXPECT_EQ(got.inverse, want.inverse);
    EXPECT_EQ(got.r32, want.r32);
  }
}

// ---- loading ----

TEST_F(VorixDecompress, LoadsAtTheLinkAddressWithoutRelocating) {
  // The displacement is virt_addr minus link_base, so passing link_base itself means 0 and no
  // relocation. The result is the entry point as an offset from the kernel's first byte, not an
  // address.
  const uint64_t entry = load_payload(products().payload, link_base);
  EXPECT_EQ(entry, products().elf.header.e_entry - link_base);
  EXPECT_TRUE(error_messages.empty());
  EXPECT_TRUE(loaded_as_expected(0));
  EXPECT_TRUE(heap_empty());
  // The default heap was set up by the call.
  EXPECT_EQ(vorix::boot_heap_start, vorix::boot_heap_area);
  EXPECT_EQ(vorix::boot_heap_end, vorix::boot_heap_area + vorix::boot_heap_area_size);
}

// Displacements of the virtual address: both directions, the far end of
// the kernel's area and some drawn at random (fixed seed: failures
// reproduce).
std::vector<uint64_t> test_displacements() {
  std::mt19937_64 random(0x766f726978);
  std::vector<uint64_t> displacements = {two_mib, -8 * two_mib, 0x3fe00000};
  for (int i = 0; i < 4; i++) displacements.push_back((1 + random() % 500) * two_mib);
  return displacements;
}

TEST_F(VorixDecompress, RelocatesEveryFieldForDisplacedVirtualAddresses) {
  for (const build_products* kernel : build_products::both()) {
    for (uint64_t delta : test_displacements()) {
      SCOPED_TRACE(::testing::Message() << kernel->name << ", displacement " << std::hex << int64_t(delta));
      buffer_->reset();
      const uint64_t entry = load_payload(kernel->payload, link_base + delta);
      EXPECT_EQ(entry, kernel->elf.header.e_entry - link_base);
      EXPECT_TRUE(loaded_as_expected(delta, *kernel));
      EXPECT_TRUE(heap_empty());
    }
  }
  EXPECT_TRUE(error_messages.empty());
}

// The per-CPU kernel's references as its code would use them at each
// displacement: offsets read as they were linked, the PC-relative address
// taken where the instruction runs, the copy's pointer followed out.
TEST_F(VorixDecompress, PerCpuOffsetsStayAndPointersOutOfTheSegmentMove) {
  const build_products& kernel = build_products::per_cpu();
  const kernel_elf& elf = kernel.elf;
  const Elf64_Phdr* segment = elf.per_cpu_segment();
  ASSERT_NE(segment, nullptr);
  ASSERT_GE(segment->p_paddr, link_base);
  const uint64_t var = elf.symbol("kp_per_cpu_var").st_value;
  ASSERT_LT(var, segment->p_memsz) << "a per-CPU symbol is an offset";
  const uint64_t copy = segment->p_paddr - link_base;  // the segment's copy in the loaded kernel
  auto at = [&](const char* name, uint64_t plus = 0) { return elf.locate(elf.symbol(name).st_value + plus, 4).offset; };
  const uint64_t target_data = elf.symbol("kp_target_data").st_value;

  for (uint64_t delta : test_displacements()) {
    SCOPED_TRACE(::testing::Message() << "displacement " << std::hex << int64_t(delta));
    buffer_->reset();
    ASSERT_EQ(load_payload(kernel.payload, link_base + delta), elf.header.e_entry - link_base);

    // "movq $kp_per_cpu_var, %rax": the immediate is the offset.
    EXPECT_EQ(int64_t(read_le<int32_t>(output() + at("kp_text_per_cpu_offset", 3))), int64_t(var));
    // "leaq kp_per_cpu_var(%rip), %rax" run at its displaced address: the
    // next instruction's address plus the field.
    const uint64_t rip = elf.symbol("kp_text_per_cpu_pcrel").st_value + 7 + delta;
    EXPECT_EQ(rip + uint64_t(int64_t(read_le<int32_t>(output() + at("kp_text_per_cpu_pcrel", 3)))), var);
    // The pointer in the segment names the displaced data.
    const uint64_t pointer = elf.symbol("kp_per_cpu_pointer").st_value;
    EXPECT_EQ(read_le<uint64_t>(output() + copy + pointer), target_data + delta);
    // Through the copy at a processor's base, the variable itself.
    EXPECT_EQ(read_le<uint64_t>(output() + copy + var), 0x7570632d72657020u);
  }
}

TEST_F(VorixDecompress, EmbeddedPayloadIsTheOneTheHostDescribes) {
  const bytes& payload = products().payload;
  vorix::host_kernel_payload = {payload.data(), uint32_t(payload.size()), load_u32_trailer(payload)};
  const uint64_t entry = vorix::decompress_and_load_kernel(output(), output_buffer::size, link_base + 4 * two_mib,
                                                            record_error);
  vorix::host_kernel_payload = {};
  EXPECT_EQ(entry, products().elf.header.e_entry - link_base);
  EXPECT_TRUE(loaded_as_expected(4 * two_mib));
}

TEST_F(VorixDecompress, UsesAHeapTheCallerSetUp) {
  // 0x20000 bytes, 128 KiB, is enough for the zstd context. The load must keep this heap instead
  // of switching to the default one, and must leave its pointer back at the start.
  alignas(8) static uint8_t heap[0x20000];
  vorix::boot_heap_start = heap;
  vorix::boot_heap_end = heap + sizeof(heap);
  load_payload(products().payload, link_base);
  EXPECT_TRUE(error_messages.empty());
  EXPECT_EQ(vorix::boot_heap_start, heap);
  EXPECT_EQ(vorix::boot_heap_next, heap);
}

// ---- relocation lists and their bounds ----

TEST_F(VorixDecompress, RelocationTargetsAtTheEndsOfTheSpanAreApplied) {
  constexpr uint64_t delta = 6 * two_mib;
  struct case_t {
    const char* name;
    relocation_lists lists;
  };
  // Both ends of the allowed range are valid targets. Offset 0 holds bytes of the kernel, while
  // offset span still holds the buffer's fill pattern.
  const int32_t first = entry_for_offset(0);
  const int32_t last = entry_for_offset(span);
  const case_t cases[] = {
      {"32-bit", {{}, {}, {first, last}}},
      {"inverse", {{}, {first, last}, {}}},
      {"64-bit", {{first, last}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffer_->reset();
    const bytes payload = payload_with_lists(c.lists);
    const bytes loaded = products().elf.expected_load(0);  // the bytes before relocation
    // 0 is the regular entry offset: the test kernel's entry point is its first byte.
    ASSERT_EQ(load_payload(payload, link_base + delta), 0u);

    const uint64_t at_first_64 = read_le<uint64_t>(loaded.data());
    const uint32_t at_first_32 = read_le<uint32_t>(loaded.data());
    const uint64_t fill64 = 0x5a5a5a5a5a5a5a5a;
    if (!c.lists.r64.empty()) {
      EXPECT_EQ(read_le<uint64_t>(output()), at_first_64 + delta);
      EXPECT_EQ(read_le<uint64_t>(output() + span), fill64 + delta);
    } else if (!c.lists.inverse.empty()) {
      EXPECT_EQ(read_le<uint32_t>(output()), uint32_t(at_first_32 - delta));
      EXPECT_EQ(read_le<uint32_t>(output() + span), uint32_t(fill64 - delta));
    } else {
      EXPECT_EQ(read_le<uint32_t>(output()), uint32_t(at_first_32 + delta));
      // With a displacement of 0xc00000 the fill 0x5a5a5a5a becomes 0x5b1a5a5a here, and
      // 0x599a5a5a in the inverse case above.
      EXPECT_EQ(read_le<uint32_t>(output() + span), uint32_t(fill64 + delta));
    }
  }
}

TEST_F(VorixDecompress, RelocationTargetOneByteOutsideTheSpanHalts) {
  struct case_t {
    const char* list;
    int64_t offset;
    const char* message;
  };
  const case_t cases[] = {
      {"32", -1, "32-bit relocation outside of kernel!\n"},
      {"32", span + 1, "32-bit relocation outside of kernel!\n"},
      {"inverse", -1, "inverse 32-bit relocation outside of kernel!\n"},
      {"inverse", span + 1, "inverse 32-bit relocation outside of kernel!\n"},
      {"64", -1, "64-bit relocation outside of kernel!\n"},
      {"64", span + 1, "64-bit relocation outside of kernel!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.list << " list, offset " << c.offset);
    buffer_->reset();
    reset_heap();
    relocation_lists lists;
    const std::string list = c.list;
    auto& chosen = list == "32" ? lists.r32 : list == "inverse" ? lists.inverse : lists.r64;
    // Lists are read from their end, so the outside entry is met first and halts the load before
    // the valid one is reached.
    chosen = {entry_for_offset(0), entry_for_offset(c.offset)};
    EXPECT_EQ(load_expecting_halt(payload_with_lists(lists), link_base + two_mib), halt_text(c.message));
  }
}

TEST_F(VorixDecompress, ListsAreIgnoredAtTheLinkAddress) {
  // Entries that would halt, and an unterminated-looking tail: not read.
  const relocation_lists lists{{entry_for_offset(-1)}, {entry_for_offset(span + 1)}, {entry_for_offset(-64)}};
  EXPECT_EQ(load_payload(payload_with_lists(lists), link_base), 0u);
  EXPECT_TRUE(loaded_as_expected(0));
}

TEST_F(VorixDecompress, EmptyListsAreSteppedOver) {
  constexpr uint64_t delta = 2 * two_mib;
  // The bytes before any relocation. The fields at 16, 32 and 48 don't overlap, so each one shows
  // on its own whether its list was applied.
  const bytes before = products().elf.expected_load(0);
  struct case_t {
    const char* name;
    relocation_lists lists;
    bool r64_at_16, r32_at_32, inverse_at_48;
  };
  // An empty list is nothing but its 0 word. With the 64-bit list alone the words are 0 A 0 0,
  // read backwards as two empty lists, then A and the closing 0. A reader that missed one of the
  // zeros would apply A with the wrong sign or width.
  const case_t cases[] = {
      {"all empty", {}, false, false, false},
      {"empty inverse list", {{entry_for_offset(16)}, {}, {entry_for_offset(32)}}, true, true, false},
      {"only the 64-bit list", {{entry_for_offset(16)}, {}, {}}, true, false, false},
      {"only the inverse list", {{}, {entry_for_offset(48)}, {}}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffer_->reset();
    ASSERT_EQ(load_payload(payload_with_lists(c.lists), link_base + delta), 0u);
    EXPECT_EQ(read_le<uint64_t>(output() + 16), read_le<uint64_t>(&before[16]) + (c.r64_at_16 ? delta : 0));
    EXPECT_EQ(read_le<uint32_t>(output() + 32), uint32_t(read_le<uint32_t>(&before[32]) + (c.r32_at_32 ? delta : 0)));
    EXPECT_EQ(read_le<uint32_t>(output() + 48),
              uint32_t(read_le<uint32_t>(&before[48]) - (c.inverse_at_48 ? delta : 0)));
  }
}

// ---- ELF checks ----

// Offsets into the unpacked data of the kernel proper's program headers.
size_t phdr_offset(unsigned index) {
  const auto& elf = build_products::get().elf;
  return elf.header.e_phoff + index * sizeof(Elf64_Phdr);
}
unsigned first_phdr_of_type(uint32_t type) {
  const auto& elf = build_products::get().elf;
  for (unsigned i = 0; i < elf.phdrs.size(); i++)
    if (elf.phdrs[i].p_type == type) return i;
  ADD_FAILURE() << "no program header of type " << type;
  // The failure is already recorded; 0 merely lets the caller go on with a valid index.
  return 0;
}

TEST_F(VorixDecompress, ElfFaultsHalt) {
  struct case_t {
    const char* name;
    // A plain function pointer, so the edits can't capture anything and reach the ELF layout
    // through phdr_offset and first_phdr_of_type.
    void (*edit)(bytes&);
    const char* message;
  };
  // Offset 0x30 in a program header is p_align, and 0x38 in the ELF header is e_phnum. An
  // alignment of 0x100001000 must fail because of its low bits 0x1000, though its high word is
  // set. 0xffff headers of 56 bytes ask for 3669960 bytes, more than the heap is expected to give.
  const case_t cases[] = {
      {"bad magic", [](bytes& u) { u[3] = 'X'; }, "Kernel is not a valid ELF file"},
      {"no magic at all", [](bytes& u) { std::memset(u.data(), 0, 4); }, "Kernel is not a valid ELF file"},
      {"LOAD aligned to 4 KiB",
       [](bytes& u) { store<uint64_t>(&u[phdr_offset(first_phdr_of_type(PT_LOAD)) + 0x30], 0x1000); },
       "Alignment of LOAD segment isn't multiple of 2MB"},
      {"LOAD alignment with low bits in its low word",
       [](bytes& u) { store<uint64_t>(&u[phdr_offset(first_phdr_of_type(PT_LOAD)) + 0x30], 0x100001000); },
       "Alignment of LOAD segment isn't multiple of 2MB"},
      {"program headers too many for the heap", [](bytes& u) { store<uint16_t>(&u[0x38], 0xffff); },
       "Failed to allocate space for phdrs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before this one ended in a halt, which can leave blocks allocated and the heap
    // pointer advanced.
    reset_heap();
    EXPECT_EQ(load_expecting_halt(payload_with_unpacked(c.edit), link_base), halt_text(c.message));
  }
}

TEST_F(VorixDecompress, ElfHeaderFieldsTheLoaderDoesNotCheck) {
  struct case_t {
    const char* name;
    void (*edit)(bytes&);
  };
  // These must load normally. 0 and 4 GiB are both multiples of 2 MiB, the alignment rule covers
  // LOAD segments alone, and class and machine are not looked at.
  const case_t cases[] = {
      {"LOAD with alignment 0",
       [](bytes& u) { store<uint64_t>(&u[phdr_offset(first_phdr_of_type(PT_LOAD)) + 0x30], 0); }},
      {"LOAD alignment 4 GiB (low word 0)",
       [](bytes& u) { store<uint64_t>(&u[phdr_offset(first_phdr_of_type(PT_LOAD)) + 0x30], 0x100000000); }},
      {"misaligned segment of another type",
       [](bytes& u) { store<uint64_t>(&u[phdr_offset(first_phdr_of_type(PT_GNU_STACK)) + 0x30], 0x10); }},
      {"32-bit class, other machine",
       [](bytes& u) {
         u[EI_CLASS] = ELFCLASS32;
         store<uint16_t>(&u[0x12], EM_AARCH64);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffer_->reset();
    EXPECT_EQ(load_payload(payload_with_unpacked(c.edit), link_base + two_mib),
              products().elf.header.e_entry - link_base);
    EXPECT_TRUE(loaded_as_expected(two_mib));
    EXPECT_EQ(halt_trap_.halts(), 0);
  }
}

// ---- bounds of the unpacked data and of the buffer ----

// A small kernel proper made here: the ELF header, its program headers and
// segment bytes, then relocation lists; enough to aim each field at the
// edges the core must check.
struct tiny_kernel {
  std::vector<Elf64_Phdr> phdrs;
  bytes data;  // segment bytes, after the program headers
  relocation_lists lists;
  uint64_t entry = link_base + 0x40;

  static constexpr uint64_t data_offset(size_t phnum) { return sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr); }

  // One LOAD segment of n bytes, moved to the buffer's start.
  static tiny_kernel with_segment(size_t n) {
    tiny_kernel k;
    k.data.assign(n, 0xc3);
    Elf64_Phdr p{};
    p.p_type = PT_LOAD;
    p.p_offset = data_offset(1);
    p.p_paddr = link_base;
    p.p_filesz = p.p_memsz = n;
    p.p_align = two_mib;
    k.phdrs.push_back(p);
    return k;
  }

  bytes unpacked(bool with_lists = true) const {
    Elf64_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_type = ET_EXEC;
    h.e_machine = EM_X86_64;
    h.e_entry = entry;
    h.e_phoff = sizeof(Elf64_Ehdr);
    h.e_phnum = uint16_t(phdrs.size());
    h.e_phentsize = sizeof(Elf64_Phdr);
    bytes out(sizeof(h));
    std::memcpy(out.data(), &h, sizeof(h));
    for (const auto& p : phdrs) {
      out.resize(out.size() + sizeof(p));
      std::memcpy(&out[out.size() - sizeof(p)], &p, sizeof(p));
    }
    out.insert(out.end(), data.begin(), data.end());
    if (with_lists) {
      const bytes encoded = encode_lists(lists);
      out.insert(out.end(), encoded.begin(), encoded.end());
    }
    return out;
  }
};

TEST_F(VorixDecompress, ElfTablesOutsideTheUnpackedDataHaltBeforeAnythingMoves) {
  constexpr uint64_t small_buffer = 4 * two_mib;
  struct case_t {
    const char* name;
    void (*edit)(bytes& unpacked);
    const char* message;
  };
  const case_t cases[] = {
      {"ELF header cut short", [](bytes& u) { u.resize(40); }, "Kernel ELF header lies outside the unpacked kernel"},
      {"program headers run past the end", [](bytes& u) { store<uint64_t>(&u[0x20], u.size() - 55); },
       "Kernel program headers lie outside the unpacked kernel"},
      {"program-header offset wraps around", [](bytes& u) { store<uint64_t>(&u[0x20], ~uint64_t(0) - 8); },
       "Kernel program headers lie outside the unpacked kernel"},
      {"segment bytes run past the end", [](bytes& u) { store<uint64_t>(&u[64 + 0x20], u.size() - 120 + 1); },
       "LOAD segment's file bytes lie outside the unpacked kernel"},
      {"segment offset wraps around",
       [](bytes& u) {
         store<uint64_t>(&u[64 + 0x08], ~uint64_t(0) - 15);
         store<uint64_t>(&u[64 + 0x20], 32);
       },
       "LOAD segment's file bytes lie outside the unpacked kernel"},
      {"segment address below the link base", [](bytes& u) { store<uint64_t>(&u[64 + 0x18], link_base - 1); },
       "LOAD segment's address lies below the kernel's link address"},
      {"segment destination runs past the buffer",
       [](bytes& u) { store<uint64_t>(&u[64 + 0x18], link_base + small_buffer - 255); },
       "LOAD segment's destination lies outside the kernel buffer"},
      {"segment destination wraps around", [](bytes& u) { store<uint64_t>(&u[64 + 0x18], ~uint64_t(0) - 16); },
       "LOAD segment's destination lies outside the kernel buffer"},
      {"second segment faulty, first unmoved",
       [](bytes& u) {
         // A copy of the first header whose destination lies past the buffer.
         bytes second(&u[64], &u[64 + 56]);
         store<uint64_t>(&second[0x18], link_base + small_buffer);
         store<uint16_t>(&u[0x38], 2);
         u.insert(u.begin() + 120, second.begin(), second.end());
         store<uint64_t>(&u[64 + 0x08], 176);
       },
       "LOAD segment's destination lies outside the kernel buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffer_->reset();
    reset_heap();
    bytes unpacked = tiny_kernel::with_segment(256).unpacked(false);
    c.edit(unpacked);
    EXPECT_EQ(load_expecting_halt(compress_payload(unpacked), link_base, small_buffer), halt_text(c.message));
    // The unpacked data lies where zstd put it: no segment was moved.
    EXPECT_EQ(std::memcmp(output(), unpacked.data(), unpacked.size()), 0);
  }
}

TEST_F(VorixDecompress, SegmentsAtTheEdgesOfTheDataAndTheBufferLoad) {
  constexpr uint64_t small_buffer = 4 * two_mib;
  tiny_kernel k = tiny_kernel::with_segment(256);
  // The segment's bytes end the unpacked data; it ends the buffer.
  k.phdrs[0].p_paddr = link_base + small_buffer - 256;
  for (size_t i = 0; i < 256; i++) k.data[i] = uint8_t(i);
  const bytes unpacked = k.unpacked(false);
  EXPECT_EQ(load_payload(compress_payload(unpacked), link_base, small_buffer), 0x40u);
  EXPECT_EQ(std::memcmp(output() + small_buffer - 256, k.data.data(), 256), 0);
  EXPECT_TRUE(heap_empty());
}

TEST_F(VorixDecompress, RelocationFieldsMustLieWholeInASmallBuffer) {
  // A buffer smaller than the relocation span: the field, not only its
  // start, must lie inside it.
  constexpr uint64_t small_buffer = 4 * two_mib;
  constexpr uint64_t delta = two_mib;
  struct case_t {
    const char* name;
    relocation_lists lists;
    const char* message;  // null: applied
  };
  const int32_t last32 = entry_for_offset(small_buffer - 4);
  const int32_t last64 = entry_for_offset(small_buffer - 8);
  const case_t cases[] = {
      {"32-bit field ending the buffer", {{}, {}, {last32}}, nullptr},
      {"64-bit field ending the buffer", {{last64}, {}, {}}, nullptr},
      {"32-bit field one byte past", {{}, {}, {last32 + 1}}, "32-bit relocation outside of kernel!\n"},
      {"inverse field one byte past", {{}, {last32 + 1}, {}}, "inverse 32-bit relocation outside of kernel!\n"},
      {"64-bit field reaching past", {{last32}, {}, {}}, "64-bit relocation outside of kernel!\n"},
      {"field inside the span, past the buffer", {{}, {}, {entry_for_offset(span)}},
       "32-bit relocation outside of kernel!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffer_->reset();
    reset_heap();
    tiny_kernel k = tiny_kernel::with_segment(256);
    k.lists = c.lists;
    const bytes payload = compress_payload(k.unpacked());
    if (c.message) {
      EXPECT_EQ(load_expecting_halt(payload, link_base + delta, small_buffer), halt_text(c.message));
      continue;
    }
    EXPECT_EQ(load_payload(payload, link_base + delta, small_buffer), 0x40u);
    if (!c.lists.r64.empty())
      EXPECT_EQ(read_le<uint64_t>(output() + small_buffer - 8), 0x5a5a5a5a5a5a5a5au + delta);
    else
      EXPECT_EQ(read_le<uint32_t>(output() + small_buffer - 4), uint32_t(0x5a5a5a5au + delta));
  }
}

TEST_F(VorixDecompress, RelocationListsThatLeaveTheBufferHalt) {
  const std::string message = halt_text("Relocation lists run outside of the kernel buffer!\n");
  {
    SCOPED_TRACE("a trailer claiming more than the buffer holds");
    const bytes unpacked = tiny_kernel::with_segment(256).unpacked();
    bytes payload = compress_payload(unpacked);
    store<uint32_t>(&payload[payload.size() - 4], uint32_t(unpacked.size() + 0x10000));
    EXPECT_EQ(load_expecting_halt(payload, link_base + two_mib, unpacked.size() + 8), message);
  }
  {
    SCOPED_TRACE("lists without their 0 words");
    // The segment's bytes, each word an entry inside the buffer, move over
    // the headers: from the end down to the buffer's start no word is 0.
    buffer_->reset();
    reset_heap();
    tiny_kernel k = tiny_kernel::with_segment(256);
    for (size_t i = 0; i < k.data.size(); i += 4) store<int32_t>(&k.data[i], entry_for_offset(0x1000));
    EXPECT_EQ(load_expecting_halt(compress_payload(k.unpacked(false)), link_base + two_mib), message);
  }
}

TEST_F(VorixDecompress, NoProgramHeadersMovesNothingAndStillReturnsTheEntry) {
  // 0x38 is e_phnum and 0x18 is e_entry. The changed entry shows that the result is read from the
  // header: link_base + 0x1234 comes back as 0x1234.
  const bytes payload = payload_with_unpacked([](bytes& u) {
    store<uint16_t>(&u[0x38], 0);
    store<uint64_t>(&u[0x18], link_base + 0x1234);
  });
  EXPECT_EQ(load_payload(payload, link_base), 0x1234u);
  // The unpacked data stays where zstd put it.
  EXPECT_EQ(std::memcmp(output() + 64, &products().unpacked[64], products().elf.file.size() - 64), 0);
  EXPECT_TRUE(heap_empty());
}

TEST_F(VorixDecompress, ProgramHeadersAreReadWhereEPhoffSays) {
  // Program headers moved to the end of the ELF file, where e_phoff says.
  const auto& elf = products().elf;
  const bytes payload = payload_with_unpacked([&](bytes& u) {
    const size_t table = elf.phdrs.size() * sizeof(Elf64_Phdr);
    const size_t new_offset = elf.file.size() - table;
    // The bytes overwritten at the end of the file are symbol names, which
    // nothing loads.
    std::memmove(&u[new_offset], &u[elf.header.e_phoff], table);
    // 0x20 is e_phoff.
    store<uint64_t>(&u[0x20], new_offset);
  });
  EXPECT_EQ(load_payload(payload, link_base), elf.header.e_entry - link_base);
  EXPECT_TRUE(loaded_as_expected(0));
}

// ---- decompression failures ----

TEST_F(VorixDecompress, CorruptFramesReportTheZstdErrorAndLeaveTheHeapEmpty) {
  const bytes& good = products().payload;
  const size_t frame = good.size() - 4;
  struct case_t {
    const char* name;
    bytes payload;
    uint32_t output_size;
    const char* message;
  };
  auto edited = [&](auto edit) {
    bytes p = good;
    edit(p);
    return p;
  };
  const uint32_t full = load_u32_trailer(good);
  const case_t cases[] = {
      {"bad magic", edited([](bytes& p) { p[0] ^= 0x01; }), full,
       "Input is not in the ZSTD format (wrong magic bytes)"},
      {"checksum bit flipped", edited([&](bytes& p) { p[frame - 1] ^= 0x10; }), full,
       "ZSTD-compressed data is corrupt"},
      {"data bit flipped", edited([&](bytes& p) { p[frame / 2] ^= 0x04; }), full, "ZSTD-compressed data is corrupt"},
      {"output buffer too small", good, full - 1, "ZSTD-compressed data is corrupt"},
      {"frame truncated", bytes(good.begin(), good.begin() + frame / 2), full,
       "ZSTD-compressed data is probably corrupt"},
      {"empty payload", bytes(), full, "ZSTD-compressed data is probably corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error_messages.clear();
    const vorix::kernel_payload p{c.payload.data(), uint32_t(c.payload.size()), c.output_size};
    EXPECT_EQ(vorix::load_kernel_payload(p, output(), output_buffer::size, link_base + two_mib, record_error),
              vorix::decompress_failed);
    EXPECT_EQ(error_messages, std::vector<std::string>{c.message});
    EXPECT_TRUE(heap_empty());
  }

  // The heap serves the next call from its start again.
  error_messages.clear();
  buffer_->reset();
  EXPECT_EQ(load_payload(good, link_base + two_mib), products().elf.header.e_entry - link_base);
  EXPECT_TRUE(error_messages.empty());
  EXPECT_TRUE(loaded_as_expected(two_mib));
}

TEST_F(VorixDecompress, HeapTooSmallForTheZstdContextReportsIt) {
  // 0x8000 bytes, 32 KiB, is less than the zstd context needs, so its allocation is the one that
  // fails.
  alignas(8) static uint8_t heap[0x8000];
  vorix::boot_heap_start = heap;
  vorix::boot_heap_end = heap + sizeof(heap);
  EXPECT_EQ(load_payload(products().payload, link_base), vorix::decompress_failed);
  EXPECT_EQ(error_messages, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
  // Checks the count and not heap_empty: a refused request is not counted but may leave the
  // pointer moved.
  EXPECT_EQ(vorix::boot_heap_allocations, 0);
}

// The comparison is strict because the allocator refuses a block that would end exactly at the
// heap's end.
TEST(VorixBootHeap, HoldsTheLinkedZstdContextWithRoomToSpare) {
  // The context's size comes from the zstd that is linked; the heap must
  // hold it; zstd 1.5.4's takes 0x176f8 bytes, more than older releases.
  EXPECT_LT(ZSTD_estimateDCtxSize() + 8, vorix::boot_heap_area_size);
}

// ---- zstd error messages ----

TEST(VorixZstdErrors, EachErrorCodeHasItsMessage) {
  struct case_t {
    ZSTD_ErrorCode code;
    const char* message;
  };
  // Corrupt data, a wrong checksum and a too small destination share one message. The last three
  // rows show the general message, which also covers codes without a text of their own.
  const case_t cases[] = {
      {ZSTD_error_memory_allocation, "ZSTD decompressor ran out of memory"},
      {ZSTD_error_prefix_unknown, "Input is not in the ZSTD format (wrong magic bytes)"},
      {ZSTD_error_corruption_detected, "ZSTD-compressed data is corrupt"},
      {ZSTD_error_checksum_wrong, "ZSTD-compressed data is corrupt"},
      {ZSTD_error_dstSize_tooSmall, "ZSTD-compressed data is corrupt"},
      {ZSTD_error_srcSize_wrong, "ZSTD-compressed data is probably corrupt"},
      {ZSTD_error_frameParameter_windowTooLarge, "ZSTD-compressed data is probably corrupt"},
      {ZSTD_error_GENERIC, "ZSTD-compressed data is probably corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    error_messages.clear();
    // zstd returns an error as the negated code in a size_t, so 0 minus the code, wrapping around,
    // rebuilds the value a failing call would return.
    EXPECT_EQ(vorix::report_zstd_error(size_t(0) - size_t(c.code), record_error), -1);
    EXPECT_EQ(error_messages, std::vector<std::string>{c.message});
  }
}

// ---- the boot heap ----

class VorixBootHeapAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::boot_heap_start = area_;
    vorix::boot_heap_end = area_ + sizeof(area_);
    // A null pointer marks a heap not yet used; the first successful allocation begins at
    // boot_heap_start.
    vorix::boot_heap_next = nullptr;
    vorix::boot_heap_allocations = 0;
  }
  void TearDown() override {
    vorix::boot_heap_start = vorix::boot_heap_end = vorix::boot_heap_next = nullptr;
    vorix::boot_heap_allocations = 0;
  }
  // Aligned to 8 so that the allocator's rounding shows up as plain offsets from the start of the
  // area.
  alignas(8) uint8_t area_[256];
};

TEST_F(VorixBootHeapAlloc, BumpsInEightByteSteps) {
  // The start is rounded up to 8, not the size. Three bytes leave the pointer at 3, so the next
  // block starts at 8 and ends at 16; the empty block sits at 16, and one more byte there leaves
  // the pointer at 17.
  void* a = vorix::boot_heap_alloc(3);
  void* b = vorix::boot_heap_alloc(8);
  void* c = vorix::boot_heap_alloc(0);
  void* d = vorix::boot_heap_alloc(1);
  EXPECT_EQ(a, area_);
  EXPECT_EQ(b, area_ + 8);
  EXPECT_EQ(c, area_ + 16);
  EXPECT_EQ(d, area_ + 16);  // a zero-sized block leaves the pointer where it was
  EXPECT_EQ(vorix::boot_heap_allocations, 4);
  EXPECT_EQ(vorix::boot_heap_next, area_ + 17);
}

TEST_F(VorixBootHeapAlloc, RefusesNegativeSizesAndBlocksReachingTheEnd) {
  EXPECT_EQ(vorix::boot_heap_alloc(-1), nullptr);
  EXPECT_EQ(vorix::boot_heap_next, nullptr);  // untouched
  // 255 bytes end one short of the area's 256 and fit. Releasing that block empties the heap, so
  // the next request is measured from the start again and would end exactly at 256.
  EXPECT_EQ(vorix::boot_heap_alloc(255), area_);
  vorix::boot_heap_release(nullptr);
  EXPECT_EQ(vorix::boot_heap_alloc(256), nullptr);  // would end at the end
  EXPECT_EQ(vorix::boot_heap_allocations, 0);
}

TEST_F(VorixBootHeapAlloc, AFailedRequestLeavesThePointerMovedUntilTheHeapEmpties) {
  void* a = vorix::boot_heap_alloc(16);
  // Moves the pointer to 16 + 1000 = 1016 before it is refused, and is not counted. Releasing the
  // one counted block therefore brings the count to 0 and the pointer back to the start.
  EXPECT_EQ(vorix::boot_heap_alloc(1000), nullptr);
  EXPECT_EQ(vorix::boot_heap_alloc(8), nullptr);  // behind the failed block, past the end
  vorix::boot_heap_release(a);
  EXPECT_EQ(vorix::boot_heap_alloc(8), area_);
}

TEST_F(VorixBootHeapAlloc, EmptiesOnlyWhenTheLastBlockIsReleased) {
  void* a = vorix::boot_heap_alloc(16);
  void* b = vorix::boot_heap_alloc(16);
  vorix::boot_heap_release(a);  // the argument is not looked at
  // One block is still live, so the space of the first is not reused: the new block follows at 32
  // and raises the count to 2, which the two releases below bring to 0.
  EXPECT_EQ(vorix::boot_heap_alloc(8), area_ + 32);
  vorix::boot_heap_release(b);
  vorix::boot_heap_release(nullptr);
  EXPECT_EQ(vorix::boot_heap_allocations, 0);
  EXPECT_EQ(vorix::boot_heap_next, area_);
  EXPECT_EQ(vorix::boot_heap_alloc(8), area_);
}

TEST_F(VorixBootHeapAlloc, AnEndOfZeroMeansUnbounded) {
  vorix::boot_heap_end = nullptr;
  // 1 MiB from a 256-byte area succeeds because a null end switches the limit off; start still has
  // to be set.
  EXPECT_EQ(vorix::boot_heap_alloc(1 << 20), area_);  // bounds are not checked; nothing is written
  EXPECT_EQ(vorix::boot_heap_next, area_ + (1 << 20));
}

}  // namespace
