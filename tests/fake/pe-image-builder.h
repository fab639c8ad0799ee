// Builds PE32+ images for tests, laid out as the firmware loader leaves them
// in memory: every section's VirtualAddress equals its file offset, so the
// byte vector serves both as the file and as the loaded image (its size is
// SizeOfImage). Tests that need a malformed image build a good one and patch
// the bytes at the offsets below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi/efi.h"

namespace fake {

class PeImageBuilder {
 public:
  // Layout of every built image.
  static constexpr size_t PE_OFFSET = 0x80;  // e_lfanew
  static constexpr size_t OPTIONAL_HEADER_OFFSET = PE_OFFSET + 0x18;
  static constexpr size_t OPTIONAL_HEADER_SIZE = 0xf0;  // PE32+ with 16 data directories
  static constexpr size_t SECTION_TABLE_OFFSET = OPTIONAL_HEADER_OFFSET + OPTIONAL_HEADER_SIZE;
  static constexpr size_t SECTION_HEADER_SIZE = 40;
  static constexpr size_t ALIGNMENT = 0x1000;  // section and file alignment alike

  // Offsets of single fields, from the image start.
  static constexpr size_t MACHINE_OFFSET = PE_OFFSET + 4;
  static constexpr size_t NUMBER_OF_SECTIONS_OFFSET = PE_OFFSET + 6;
  static constexpr size_t SIZE_OF_OPTIONAL_HEADER_OFFSET = PE_OFFSET + 0x14;
  static constexpr size_t OPTIONAL_MAGIC_OFFSET = OPTIONAL_HEADER_OFFSET;
  static constexpr size_t ENTRY_POINT_OFFSET = OPTIONAL_HEADER_OFFSET + 16;
  static constexpr size_t MAJOR_IMAGE_VERSION_OFFSET = OPTIONAL_HEADER_OFFSET + 44;
  static constexpr size_t SIZE_OF_IMAGE_OFFSET = OPTIONAL_HEADER_OFFSET + 56;
  static constexpr size_t section_header_offset(size_t index) {
    return SECTION_TABLE_OFFSET + index * SECTION_HEADER_SIZE;
  }

  // A section named name (at most 8 bytes; exactly 8 leaves no NUL in the
  // name field) holding bytes (SizeOfRawData = bytes.size()). virtual_size
  // defaults to bytes.size(); the section's span in the image is the larger
  // of both, zero-filled beyond the bytes, and starts on an ALIGNMENT
  // boundary after the previous one.
  PeImageBuilder& add_section(std::string_view name, std::vector<UINT8> bytes,
                              std::optional<UINT32> virtual_size = std::nullopt);
  PeImageBuilder& add_section(std::string_view name, std::string_view text,
                              std::optional<UINT32> virtual_size = std::nullopt);
  PeImageBuilder& set_machine(UINT16 machine);  // default 0x8664
  PeImageBuilder& set_major_image_version(UINT16 version);  // default 0

  // The image: DOS header ("MZ", e_lfanew = PE_OFFSET), PE header, PE32+
  // optional header, section table, then the sections in the order added.
  std::vector<UINT8> build() const;

  // Where section index (in the order added) lies in built images.
  UINT32 section_address(size_t index) const;

 private:
  struct section {
    std::string name;
    std::vector<UINT8> bytes;
    UINT32 virtual_size;
  };
  std::vector<section> sections_;
  UINT16 machine_ = 0x8664;
  UINT16 major_image_version_ = 0;
};

// Little-endian field access on built images, for patching headers.
void put_u16(std::vector<UINT8>& image, size_t offset, UINT16 value);
void put_u32(std::vector<UINT8>& image, size_t offset, UINT32 value);
UINT16 get_u16(const std::vector<UINT8>& image, size_t offset);
UINT32 get_u32(const std::vector<UINT8>& image, size_t offset);

}  // namespace fake
