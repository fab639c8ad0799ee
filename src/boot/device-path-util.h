// Device paths: walking their nodes, building new paths from a device's
// path, rendering a path as text, and the GPT partition GUID of a device.
//
// Paths from the firmware carry no size, so a walk trusts each node's
// length field, but never one below the header size: such a node (a length
// of 0 would never advance) ends the walk as a malformed path. Every path
// built here is one pool allocation that the caller frees.
#pragma once

#include "boot/log.h"
#include "efi/efi.h"

namespace corvane {

// The smallest valid node: its header alone.
inline constexpr UINT16 DEVICE_PATH_NODE_MIN_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// A node's length, header included; the field is read bytewise because
// nodes lie at any offset.
constexpr UINT16 device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return UINT16(node->Length[0] | (node->Length[1] << 8));
}

// Whether node is the end-of-entire-path node. An end-of-instance node is not
// an end: the path goes on after it.
inline bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL* node) {
  STUB_ASSERT(node);
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// The node that follows node, or null when node is shorter than its header
// (a malformed path: stop walking there).
inline const EFI_DEVICE_PATH_PROTOCOL* device_path_next_node(const EFI_DEVICE_PATH_PROTOCOL* node) {
  const UINT16 length = device_path_node_length(node);
  if (length < DEVICE_PATH_NODE_MIN_LENGTH) return nullptr;
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) + length);
}

// A new path: the bytes of path before node, then new_node when given (as
// many bytes as its length says), then an end node; node and everything
// after it are dropped. node must be one of path's nodes, its end node
// included (so the end node appends new_node to the whole path), and
// new_node at least a header long; both are checked by assertions, as is a
// null path or node.
[[nodiscard]] EFI_DEVICE_PATH_PROTOCOL* device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                                 const EFI_DEVICE_PATH_PROTOCOL* node,
                                                                 const EFI_DEVICE_PATH_PROTOCOL* new_node);

// The path of file on device: the device's path (all its instances) with a
// file-path node holding file appended. Returns the firmware's status when
// the device has no path, EFI_INVALID_PARAMETER when its path is malformed
// or file is too long for one node (32764 units); *ret_path is set only on
// success. file and ret_path must not be null (assertions).
EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16* file, EFI_DEVICE_PATH_PROTOCOL** ret_path);

// The text of path, through the firmware's device-path-to-text protocol
// when it is offered, else rendered here. *ret_text is a pool string the
// caller frees; null (with EFI_SUCCESS) for a path that is its end node
// alone. EFI_OUT_OF_RESOURCES when the firmware's conversion gives nothing,
// EFI_INVALID_PARAMETER when the path is malformed (own rendering only);
// *ret_text is set only on success. path and ret_text must not be null
// (assertions).
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL* path, CHAR16** ret_text);

// The partition GUID of the first GPT hard-drive node in device's path, in
// upper-case text form ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"), as a pool
// string the caller frees. Null for a null device, a device without a path,
// a malformed path, or a path without a GPT hard-drive node.
[[nodiscard]] CHAR16* device_part_uuid_str(EFI_HANDLE device);

}  // namespace corvane
