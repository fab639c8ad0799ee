#include "boot/device-path-util.h"

#include "boot/efi-string.h"
#include "boot/printf.h"
#include "boot/string-builder.h"
#include "boot/util.h"
#include "efi/protocols/device-path-to-text.h"

namespace corvane {

namespace {

const UINT8* node_bytes(const EFI_DEVICE_PATH_PROTOCOL* node) { return reinterpret_cast<const UINT8*>(node); }

// The length goes in as two bytes, low one first, since a node may lie at an odd address: 0x0126
// is stored as 26 01.
void set_node_header(EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subtype, UINT16 length) {
  node->Type = type;
  node->SubType = subtype;
  node->Length[0] = UINT8(length & 0xff);
  node->Length[1] = UINT8(length >> 8);
}

void set_end_node(void* at) {
  set_node_header(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(at), END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                  sizeof(END_DEVICE_PATH));
}

// Walks from path to node, never stepping past node; true with the bytes
// before it when node is one of path's nodes (its end node included).
bool device_path_reaches_node(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node,
                              size_t* ret_prefix) {
  // Addresses are compared as integers because ordering pointers that may belong to different
  // objects is unspecified in C++.
  const uintptr_t target = reinterpret_cast<uintptr_t>(node);
  if (reinterpret_cast<uintptr_t>(path) > target) return false;
  const EFI_DEVICE_PATH_PROTOCOL* n = path;
  while (n != node) {
    if (device_path_is_end(n)) return false;
    // A node whose length runs past node means node lies inside it.
    const UINT16 length = device_path_node_length(n);
    // Keeps n at or before node, so the subtraction cannot wrap. With node 10 bytes ahead, a
    // length of 12 is refused and one of 10 lands on it.
    if (length < DEVICE_PATH_NODE_MIN_LENGTH || length > target - reinterpret_cast<uintptr_t>(n)) return false;
    n = device_path_next_node(n);
  }
  *ret_prefix = size_t(node_bytes(node) - node_bytes(path));
  return true;
}

// The bytes of path before its end-of-entire-path node; false for a
// malformed path.
bool device_path_prefix_size(const EFI_DEVICE_PATH_PROTOCOL* path, size_t* ret_prefix) {
  const EFI_DEVICE_PATH_PROTOCOL* n = path;
  // End-of-instance nodes count as ordinary ones here, so the prefix covers all instances of a
  // multi-instance path.
  while (!device_path_is_end(n)) {
    n = device_path_next_node(n);
    if (!n) return false;
  }
  *ret_prefix = size_t(node_bytes(n) - node_bytes(path));
  return true;
}

// The name of a file-path node, copied out of the node (its units may be
// unaligned and it need not be terminated inside the node).
CHAR16* file_node_name(const EFI_DEVICE_PATH_PROTOCOL* node) {
  // The node must be at least header-sized or the subtraction wraps; device_path_to_str checks
  // that before it gets here. A length of 14 gives (14 - 4) / 2 = 5 units, and an odd last byte is
  // dropped.
  const size_t units = (device_path_node_length(node) - sizeof(FILEPATH_DEVICE_PATH)) / sizeof(CHAR16);
  CHAR16* name = xnew_array<CHAR16>(units + 1);
  memcpy(name, node_bytes(node) + offsetof(FILEPATH_DEVICE_PATH, PathName), units * sizeof(CHAR16));
  name[units] = u'\0';
  return name;
}

// The data of a node after its header, two lower-case hex digits per byte.
CHAR16* node_data_hex(const EFI_DEVICE_PATH_PROTOCOL* node) {
  static constexpr char digits[] = "0123456789abcdef";
  const size_t n = device_path_node_length(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  const UINT8* data = node_bytes(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  CHAR16* hex = xnew_array<CHAR16>(2 * n + 1);
  for (size_t i = 0; i < n; i++) {
    hex[2 * i] = CHAR16(digits[data[i] >> 4]);
    hex[2 * i + 1] = CHAR16(digits[data[i] & 0xf]);
  }
  hex[2 * n] = u'\0';
  return hex;
}

// Appends the text of node to text: "\\" before a file path, "/" before
// any other node, a "," for an end-of-instance node.
void append_node_text(str16_builder* text, const EFI_DEVICE_PATH_PROTOCOL* node) {
  const bool first = !text->started();
  if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
    text->append_ascii(first ? "," : "\\,");
    return;
  }

  if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
    CHAR16* name = file_node_name(node);
    text->append_ascii(first ? "" : "\\");
    text->append(name);
    free(name);
    return;
  }

  const bool has_data = device_path_node_length(node) > sizeof(EFI_DEVICE_PATH_PROTOCOL);
  CHAR16* hex = node_data_hex(node);
  CHAR16* piece = format_alloc16("%sPath(%u,%u%s%ls)", first ? "" : "/", unsigned(node->Type),
                                 unsigned(node->SubType), has_data ? "," : "", hex);
  text->append(piece);
  free(piece);
  free(hex);
}

// Assembled bytewise, so alignment does not matter: 78 56 34 12 gives 0x12345678.
UINT32 le32(const UINT8* p) { return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24; }
UINT16 le16(const UINT8* p) { return UINT16(p[0] | p[1] << 8); }

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                   const EFI_DEVICE_PATH_PROTOCOL* node,
                                                   const EFI_DEVICE_PATH_PROTOCOL* new_node) {
  STUB_ASSERT(path);
  STUB_ASSERT(node);
  size_t prefix = 0;
  // Besides checking, this call sets prefix, which the allocation and the copies below depend on.
  STUB_ASSERT(device_path_reaches_node(path, node, &prefix));
  // Without new_node the length is 0 and the result is simply path cut off at node.
  const size_t new_length = new_node ? device_path_node_length(new_node) : 0;
  STUB_ASSERT(!new_node || new_length >= DEVICE_PATH_NODE_MIN_LENGTH);

  UINT8* result = static_cast<UINT8*>(xmalloc(prefix + new_length + sizeof(END_DEVICE_PATH)));
  memcpy(result, path, prefix);
  if (new_node) memcpy(result + prefix, new_node, new_length);
  set_end_node(result + prefix + new_length);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(result);
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16* file, EFI_DEVICE_PATH_PROTOCOL** ret_path) {
  STUB_ASSERT(file);
  STUB_ASSERT(ret_path);

  // The node's length field holds 4 + (units + 1) * 2.
  const size_t units = strlen16(file);
  // Tested before the cast to UINT16 below, which would otherwise cut the length: (65535 - 4) / 2
  // - 1 = 32764 units, and with the NUL the node is then 65534 bytes long.
  if (units > (UINT16(-1) - sizeof(FILEPATH_DEVICE_PATH)) / sizeof(CHAR16) - 1) return EFI_INVALID_PARAMETER;
  const size_t name_size = (units + 1) * sizeof(CHAR16);
  const UINT16 file_node_length = UINT16(sizeof(FILEPATH_DEVICE_PATH) + name_size);

  EFI_DEVICE_PATH_PROTOCOL* device_path = nullptr;
  const EFI_GUID guid = efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>;
  const EFI_STATUS err = BS->HandleProtocol(device, &guid, reinterpret_cast<void**>(&device_path));
  if (err != EFI_SUCCESS) return err;
  STUB_ASSERT(device_path);

  size_t prefix = 0;
  // Nothing has been allocated up to here, so the error returns have nothing to free.
  if (!device_path_prefix_size(device_path, &prefix)) return EFI_INVALID_PARAMETER;

  UINT8* result = static_cast<UINT8*>(xmalloc(prefix + file_node_length + sizeof(END_DEVICE_PATH)));
  memcpy(result, device_path, prefix);
  set_node_header(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(result + prefix), MEDIA_DEVICE_PATH,
                  MEDIA_FILEPATH_DP, file_node_length);
  memcpy(result + prefix + offsetof(FILEPATH_DEVICE_PATH, PathName), file, name_size);
  set_end_node(result + prefix + file_node_length);
  *ret_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(result);
  return EFI_SUCCESS;
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL* path, CHAR16** ret_text) {
  STUB_ASSERT(path);
  STUB_ASSERT(ret_text);

  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* to_text = nullptr;
  const EFI_GUID guid = efi_guid_v<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>;
  if (BS->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&to_text)) == EFI_SUCCESS && to_text) {
    CHAR16* text = to_text->ConvertDevicePathToText(path, /*display_only=*/false, /*allow_shortcuts=*/false);
    if (!text) return EFI_OUT_OF_RESOURCES;
    *ret_text = text;
    return EFI_SUCCESS;
  }

  // One growing buffer: a path of many nodes renders in linear time.
  str16_builder text;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !device_path_is_end(node); node = device_path_next_node(node)) {
    if (device_path_node_length(node) < DEVICE_PATH_NODE_MIN_LENGTH) return EFI_INVALID_PARAMETER;
    append_node_text(&text, node);
  }
  *ret_text = text.release();
  return EFI_SUCCESS;
}

CHAR16* device_part_uuid_str(EFI_HANDLE device) {
  if (!device) return nullptr;

  EFI_DEVICE_PATH_PROTOCOL* device_path = nullptr;
  const EFI_GUID guid = efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>;
  if (BS->HandleProtocol(device, &guid, reinterpret_cast<void**>(&device_path)) != EFI_SUCCESS) return nullptr;
  STUB_ASSERT(device_path);

  // node turns null after a node shorter than its header, which ends the search without a result.
  for (const EFI_DEVICE_PATH_PROTOCOL* node = device_path; node && !device_path_is_end(node);
       node = device_path_next_node(node)) {
    // A hard-drive node too short for its fields is passed over unread.
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP ||
        device_path_node_length(node) < sizeof(HARDDRIVE_DEVICE_PATH))
      continue;
    const auto* hd = reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(node);
    // Other signature types, such as that of an MBR disk, hold no GUID; the search goes on with
    // the next node.
    if (hd->SignatureType != SIGNATURE_TYPE_GUID) continue;

    const UINT8* s = hd->Signature;
    // The first three GUID fields are stored little-endian, while the last eight bytes print in
    // stored order: 28 73 2a c1 1f f8 d2 11 ba 4b gives "C12A7328-F81F-11D2-BA4B" as the beginning
    // of the text.
    return format_alloc16("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(s), unsigned(le16(s + 4)),
                          unsigned(le16(s + 6)), s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
  }
  return nullptr;
}

}  // namespace corvane
