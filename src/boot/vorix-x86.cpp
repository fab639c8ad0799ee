// The boot-protocol handover road: checks the kernel image's x86 setup
// header, places the image, its command line and its initrd where the
// protocol lets the kernel reach them, fills a boot parameter page and
// calls the image's 64-bit EFI handover entry with boot services still up.
// The image comes from the boot image's own section but is treated as
// outside data: every header value used as an offset is checked first.
#include "boot/vorix-x86.h"

#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"
#include "boot/vorix.h"

namespace corvane {

namespace {

// Setup-header fields, at the same offsets in the image and in the page.
namespace setup {
constexpr size_t SETUP_SECTOR_COUNT = 0x1f1;
constexpr size_t BOOT_SIGNATURE = 0x1fe;
constexpr size_t HEADER_LENGTH_BYTE = 0x201;  // the second byte of the jump
constexpr size_t HEADER_MAGIC = 0x202;
constexpr size_t PROTOCOL_VERSION = 0x206;
constexpr size_t LOADER_ID = 0x210;
constexpr size_t ENTRY32_ADDRESS = 0x214;
constexpr size_t INITRD_ADDRESS_LOW = 0x218;
constexpr size_t INITRD_SIZE_LOW = 0x21c;
constexpr size_t CMDLINE_ADDRESS_LOW = 0x228;
constexpr size_t RELOCATABLE = 0x234;
constexpr size_t EXTENDED_LOAD_FLAGS = 0x236;
constexpr size_t CMDLINE_LIMIT = 0x238;
constexpr size_t HANDOVER_ENTRY_OFFSET = 0x264;
}  // namespace setup

// Fields of the page outside the header copy.
namespace page {
constexpr size_t INITRD_ADDRESS_HIGH = 0x0c0;
constexpr size_t INITRD_SIZE_HIGH = 0x0c4;
constexpr size_t CMDLINE_ADDRESS_HIGH = 0x0c8;
constexpr size_t SIZE = 4096;
}  // namespace page

// The header's end lies at most this far into the image, inside its first page.
constexpr size_t HEADER_END_BASE = 0x202;
static_assert(HEADER_END_BASE + 0xff <= page::SIZE);

constexpr UINT16 BOOT_SIGNATURE_VALUE = 0xaa55;
constexpr UINT32 HEADER_MAGIC_VALUE = 0x53726448;  // "HdrS"
constexpr UINT16 PROTOCOL_WITHOUT_HANDOVER = 0x020a;
constexpr UINT16 PROTOCOL_WITHOUT_EXTENDED_FLAGS = 0x020b;
constexpr UINT16 XLF_CAN_BE_LOADED_ABOVE_4G = 1 << 1;
constexpr UINT16 XLF_EFI_HANDOVER_64 = 1 << 3;
constexpr UINT8 LOADER_ID_UNDEFINED = 0xff;
constexpr UINT8 DEFAULT_SETUP_SECTORS = 4;
constexpr size_t SECTOR_SIZE = 512;
// The 64-bit handover entry lies this far after the 32-bit one.
constexpr UINT64 HANDOVER_64_DISTANCE = 512;

constexpr EFI_PHYSICAL_ADDRESS BELOW_4G = 0xffffffff;
constexpr EFI_PHYSICAL_ADDRESS CMDLINE_PTR_MAX = 0xa0000;

using handover_entry = __attribute__((sysv_abi)) void (*)(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table,
                                                          void* boot_parameter_page);

template <typename T>
T get(const UINT8* p, size_t offset) {
  T v;
  __builtin_memcpy(&v, p + offset, sizeof(v));
  return v;
}
template <typename T>
void set(UINT8* p, size_t offset, T v) {
  __builtin_memcpy(p + offset, &v, sizeof(v));
}

// Whether [address, address + length) reaches past 4 GiB.
constexpr bool reaches_past_4g(UINT64 address, UINT64 length) { return address + length > BELOW_4G; }

void* pages_pointer(const page_allocation& a) { return PHYSICAL_ADDRESS_TO_POINTER(a.addr); }

}  // namespace

EFI_STATUS vorix_exec_efi_handover(EFI_HANDLE parent, const CHAR16* cmdline, const iovec* kernel, const iovec* initrd,
                                   size_t kernel_size_in_memory) {
  STUB_ASSERT(iovec_is_set(kernel));
  STUB_ASSERT(iovec_is_valid(initrd));

  if (kernel->iov_len < page::SIZE) return EFI_LOAD_ERROR;
  const auto* image = static_cast<const UINT8*>(kernel->iov_base);

  if (get<UINT32>(image, setup::HEADER_MAGIC) != HEADER_MAGIC_VALUE ||
      get<UINT16>(image, setup::BOOT_SIGNATURE) != BOOT_SIGNATURE_VALUE)
    return log_error_status(EFI_UNSUPPORTED, "Unsupported kernel image.");

  const UINT16 version = get<UINT16>(image, setup::PROTOCOL_VERSION);
  if (version <= PROTOCOL_WITHOUT_HANDOVER) return log_error_status(EFI_UNSUPPORTED, "Kernel too old.");
  if (image[setup::RELOCATABLE] == 0) return log_error_status(EFI_UNSUPPORTED, "Kernel is not relocatable.");

  bool can_4g = false;
  if (version > PROTOCOL_WITHOUT_EXTENDED_FLAGS) {
    const UINT16 flags = get<UINT16>(image, setup::EXTENDED_LOAD_FLAGS);
    if (!(flags & XLF_EFI_HANDOVER_64))
      return log_error_status(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
    can_4g = flags & XLF_CAN_BE_LOADED_ABOVE_4G;
  }

  // The entry must lie inside the kernel as it will run (the buffer, or its
  // copy of SizeOfImage bytes): checked before anything is allocated.
  const UINT64 run_size = kernel->iov_len > kernel_size_in_memory ? kernel->iov_len : kernel_size_in_memory;
  UINT8 setup_sectors = image[setup::SETUP_SECTOR_COUNT];
  if (setup_sectors == 0) setup_sectors = DEFAULT_SETUP_SECTORS;
  const UINT64 entry32_offset = (UINT64(setup_sectors) + 1) * SECTOR_SIZE;
  const UINT64 entry64_offset =
      entry32_offset + get<UINT32>(image, setup::HANDOVER_ENTRY_OFFSET) + HANDOVER_64_DISTANCE;
  if (entry64_offset >= run_size)
    return log_error_status(EFI_LOAD_ERROR, "Kernel handover entry lies outside the kernel image.");

  // The kernel runs where it lies unless that reaches past 4 GiB or lacks
  // the room SizeOfImage asks for.
  const UINT64 kernel_address = UINT64(uintptr_t(kernel->iov_base));
  page_allocation kernel_copy = {};
  UINT64 kernel_run_address = kernel_address;
  if (reaches_past_4g(kernel_address, kernel->iov_len) || kernel->iov_len < kernel_size_in_memory) {
    kernel_copy = xmalloc_pages(AllocateMaxAddress, EfiLoaderCode, efi_size_to_pages(run_size), BELOW_4G);
    auto* copy = static_cast<UINT8*>(pages_pointer(kernel_copy));
    memcpy(copy, kernel->iov_base, kernel->iov_len);
    memset(copy + kernel->iov_len, 0, run_size - kernel->iov_len);
    kernel_run_address = kernel_copy.addr;
  }

  const UINT64 initrd_address = UINT64(uintptr_t(initrd->iov_base));
  page_allocation initrd_copy = {};
  UINT64 initrd_run_address = initrd_address;
  if (!can_4g && initrd->iov_len > 0 && reaches_past_4g(initrd_address, initrd->iov_len)) {
    initrd_copy =
        xmalloc_pages(AllocateMaxAddress, EfiLoaderData, efi_size_to_pages(initrd->iov_len), BELOW_4G);
    memcpy(pages_pointer(initrd_copy), initrd->iov_base, initrd->iov_len);
    initrd_run_address = initrd_copy.addr;
  }

  const page_allocation page_pages = can_4g ? xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0)
                                            : xmalloc_pages(AllocateMaxAddress, EfiLoaderData, 1, BELOW_4G);
  auto* bp = static_cast<UINT8*>(pages_pointer(page_pages));
  memset(bp, 0, page::SIZE);
  const size_t header_end = HEADER_END_BASE + image[setup::HEADER_LENGTH_BYTE];
  memcpy(bp + setup::SETUP_SECTOR_COUNT, image + setup::SETUP_SECTOR_COUNT, header_end - setup::SETUP_SECTOR_COUNT);
  bp[setup::LOADER_ID] = LOADER_ID_UNDEFINED;
  if (bp[setup::SETUP_SECTOR_COUNT] == 0) bp[setup::SETUP_SECTOR_COUNT] = DEFAULT_SETUP_SECTORS;

  // Without a command line its address is 0, whatever the image's header
  // held there: the kernel must not follow a stale pointer.
  set<UINT32>(bp, setup::CMDLINE_ADDRESS_LOW, 0);
  page_allocation cmdline_pages = {};
  if (cmdline) {
    size_t n = strlen16(cmdline);
    const UINT32 limit = get<UINT32>(image, setup::CMDLINE_LIMIT);
    if (n > limit) n = limit;
    cmdline_pages = can_4g ? xmalloc_pages(AllocateAnyPages, EfiLoaderData, n / EFI_PAGE_SIZE + 1, 0)
                           : xmalloc_pages(AllocateMaxAddress, EfiLoaderData, n / EFI_PAGE_SIZE + 1, CMDLINE_PTR_MAX);
    auto* text = static_cast<char*>(pages_pointer(cmdline_pages));
    // One byte per unit: anything beyond ASCII becomes a space.
    for (size_t i = 0; i < n; i++) text[i] = cmdline[i] >= 0x7f ? ' ' : char(cmdline[i]);
    text[n] = 0;
    STUB_ASSERT(can_4g || cmdline_pages.addr <= CMDLINE_PTR_MAX);
    set<UINT32>(bp, setup::CMDLINE_ADDRESS_LOW, UINT32(cmdline_pages.addr));
    set<UINT32>(bp, page::CMDLINE_ADDRESS_HIGH, UINT32(cmdline_pages.addr >> 32));
  }

  const UINT64 initrd_length = initrd->iov_len;
  if (initrd_length == 0) initrd_run_address = 0;
  set<UINT32>(bp, setup::INITRD_ADDRESS_LOW, UINT32(initrd_run_address));
  set<UINT32>(bp, page::INITRD_ADDRESS_HIGH, UINT32(initrd_run_address >> 32));
  set<UINT32>(bp, setup::INITRD_SIZE_LOW, UINT32(initrd_length));
  set<UINT32>(bp, page::INITRD_SIZE_HIGH, UINT32(initrd_length >> 32));

  log_reading_pause();

  // The page's own sector count, as the kernel will read it.
  const UINT64 entry32 = kernel_run_address + (UINT64(bp[setup::SETUP_SECTOR_COUNT]) + 1) * SECTOR_SIZE;
  set<UINT32>(bp, setup::ENTRY32_ADDRESS, UINT32(entry32));
  const auto entry = reinterpret_cast<handover_entry>(
      uintptr_t(entry32 + get<UINT32>(bp, setup::HANDOVER_ENTRY_OFFSET) + HANDOVER_64_DISTANCE));
  entry(parent, ST, bp);

  // Back from the entry: the kernel did not boot.
  if (cmdline_pages.n_pages) (void)BS->FreePages(cmdline_pages.addr, cmdline_pages.n_pages);
  (void)BS->FreePages(page_pages.addr, page_pages.n_pages);
  if (initrd_copy.n_pages) (void)BS->FreePages(initrd_copy.addr, initrd_copy.n_pages);
  if (kernel_copy.n_pages) (void)BS->FreePages(kernel_copy.addr, kernel_copy.n_pages);
  return EFI_LOAD_ERROR;
}

}  // namespace corvane
