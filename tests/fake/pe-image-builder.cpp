/*
 * Collects sections and lays them out behind zero-filled PE32+ headers. Adding a section only
 * stores it; build() sizes the whole image first, then writes the headers and copies the section
 * bytes. section_address() repeats the same layout arithmetic without building, so both must round
 * and size sections alike. The put and get helpers check bounds and throw, for build() as well as
 * for tests that patch its result.
 */
#include "pe-image-builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fake {

namespace {

// Division instead of a mask, so a need not be a power of two. With a = 0x1000, 0x1001 becomes
// 0x2000, while 0 and 0x1000 stay as they are.
constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

constexpr UINT16 IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr UINT16 IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
constexpr UINT16 OPTIONAL_MAGIC_PE32_PLUS = 0x20b;
constexpr UINT16 SUBSYSTEM_EFI_APPLICATION = 10;
constexpr UINT32 NUMBER_OF_DATA_DIRECTORIES = 16;
constexpr UINT32 SECTION_INITIALIZED_DATA_READ = 0x40000040;

}  // namespace

void put_u16(std::vector<UINT8>& image, size_t offset, UINT16 value) {
  if (offset + 2 > image.size()) throw std::out_of_range("put_u16 past the image");
  // memcpy because the offset need not be aligned for the type; the bytes land in host order,
  // which is little-endian on x86.
  std::memcpy(&image[offset], &value, 2);
}
void put_u32(std::vector<UINT8>& image, size_t offset, UINT32 value) {
  if (offset + 4 > image.size()) throw std::out_of_range("put_u32 past the image");
  std::memcpy(&image[offset], &value, 4);
}
UINT16 get_u16(const std::vector<UINT8>& image, size_t offset) {
  if (offset + 2 > image.size()) throw std::out_of_range("get_u16 past the image");
  UINT16 v;
  std::memcpy(&v, &image[offset], 2);
  return v;
}
UINT32 get_u32(const std::vector<UINT8>& image, size_t offset) {
  if (offset + 4 > image.size()) throw std::out_of_range("get_u32 past the image");
  UINT32 v;
  std::memcpy(&v, &image[offset], 4);
  return v;
}

PeImageBuilder& PeImageBuilder::add_section(std::string_view name, std::vector<UINT8> bytes,
                                            std::optional<UINT32> virtual_size) {
  if (name.size() > 8) throw std::invalid_argument("PE section names hold at most 8 bytes");
  if (bytes.size() > UINT32_MAX) throw std::invalid_argument("PE section too large");
  // Must be read before bytes is moved into the section below.
  const UINT32 vs = virtual_size.value_or(UINT32(bytes.size()));
  sections_.push_back({std::string(name), std::move(bytes), vs});
  return *this;
}

PeImageBuilder& PeImageBuilder::add_section(std::string_view name, std::string_view text,
                                            std::optional<UINT32> virtual_size) {
  return add_section(name, std::vector<UINT8>(text.begin(), text.end()), virtual_size);
}

PeImageBuilder& PeImageBuilder::set_machine(UINT16 machine) {
  machine_ = machine;
  return *this;
}

PeImageBuilder& PeImageBuilder::set_major_image_version(UINT16 version) {
  major_image_version_ = version;
  return *this;
}

// The header area grows with the section count, so addresses are final only after the last
// add_section(). Up to 92 section headers fit below 0x1000; a 93rd moves the first section to
// 0x2000. After a first section of 0x1800 bytes at 0x1000, the second starts at 0x3000.
UINT32 PeImageBuilder::section_address(size_t index) const {
  if (index >= sections_.size()) throw std::out_of_range("no such section");
  size_t address = align_up(section_header_offset(sections_.size()), ALIGNMENT);
  for (size_t i = 0; i < index; i++)
    address += align_up(std::max<size_t>(sections_[i].bytes.size(), sections_[i].virtual_size), ALIGNMENT);
  return UINT32(address);
}

std::vector<UINT8> PeImageBuilder::build() const {
  // NumberOfSections is a 16-bit field.
  if (sections_.size() > 0xffff) throw std::invalid_argument("too many PE sections");
  const size_t headers_size = align_up(section_header_offset(sections_.size()), ALIGNMENT);
  size_t image_size = headers_size;
  for (const section& s : sections_)
    image_size += align_up(std::max<size_t>(s.bytes.size(), s.virtual_size), ALIGNMENT);
  // Keeps the UINT32 casts of sizes and addresses below from truncating.
  if (image_size > UINT32_MAX) throw std::invalid_argument("PE image too large");

  // Fields not written below, such as the entry point and the data directories, stay zero, as does
  // the padding between sections.
  std::vector<UINT8> image(image_size, 0);
  image[0] = 'M';
  image[1] = 'Z';
  put_u32(image, 0x3c, PE_OFFSET);

  std::memcpy(&image[PE_OFFSET], "PE\0\0", 4);
  put_u16(image, MACHINE_OFFSET, machine_);
  put_u16(image, NUMBER_OF_SECTIONS_OFFSET, UINT16(sections_.size()));
  put_u16(image, SIZE_OF_OPTIONAL_HEADER_OFFSET, OPTIONAL_HEADER_SIZE);
  put_u16(image, PE_OFFSET + 0x16, IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE);

  put_u16(image, OPTIONAL_MAGIC_OFFSET, OPTIONAL_MAGIC_PE32_PLUS);
  put_u32(image, OPTIONAL_HEADER_OFFSET + 32, ALIGNMENT);  // SectionAlignment
  put_u32(image, OPTIONAL_HEADER_OFFSET + 36, ALIGNMENT);  // FileAlignment
  put_u16(image, MAJOR_IMAGE_VERSION_OFFSET, major_image_version_);
  put_u32(image, SIZE_OF_IMAGE_OFFSET, UINT32(image_size));
  put_u32(image, OPTIONAL_HEADER_OFFSET + 60, UINT32(headers_size));  // SizeOfHeaders
  put_u16(image, OPTIONAL_HEADER_OFFSET + 68, SUBSYSTEM_EFI_APPLICATION);
  put_u32(image, OPTIONAL_HEADER_OFFSET + 108, NUMBER_OF_DATA_DIRECTORIES);

  size_t address = headers_size;
  for (size_t i = 0; i < sections_.size(); i++) {
    const section& s = sections_[i];
    const size_t h = section_header_offset(i);
    // At most 8 bytes, as add_section() enforces; a shorter name is padded by the zeros already
    // there.
    std::memcpy(&image[h], s.name.data(), s.name.size());
    put_u32(image, h + 8, s.virtual_size);
    put_u32(image, h + 12, UINT32(address));
    put_u32(image, h + 16, UINT32(s.bytes.size()));
    // PointerToRawData, equal to the VirtualAddress written above, which lets one buffer be both
    // file and loaded image.
    put_u32(image, h + 20, UINT32(address));
    put_u32(image, h + 36, SECTION_INITIALIZED_DATA_READ);
    // An empty section with virtual size 0 takes no space, so as the last one its address equals
    // image.size() and must not be indexed.
    if (!s.bytes.empty()) std::memcpy(&image[address], s.bytes.data(), s.bytes.size());
    address += align_up(std::max<size_t>(s.bytes.size(), s.virtual_size), ALIGNMENT);
  }
  return image;
}

}  // namespace fake
