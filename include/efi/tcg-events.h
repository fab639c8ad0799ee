// Event records handed to the firmware's measuring protocols (TCG2 and the
// confidential-computing measurement protocol, which lay their events out
// the same way). Both the boot stub and the kernel image's EFI stub build
// these records; the header is freestanding so that either can include it.
//
// A record is a packed little-endian header followed by the event bytes.
// The data to be hashed is never part of the record: the firmware hashes
// the caller's buffer and logs the record as the event's description.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tcg {

// Event types written into the log.
inline constexpr uint32_t EV_NO_ACTION = 0x03;
inline constexpr uint32_t EV_EVENT_TAG = 0x06;
inline constexpr uint32_t EV_IPL = 0x0d;

// The event header's own size (HeaderSize .. EventType) and its version.
inline constexpr uint32_t EVENT_HEADER_SIZE = 14;
inline constexpr uint16_t EVENT_HEADER_VERSION = 1;

// The register index meaning "not measured" to the boot stub's callers.
inline constexpr uint32_t PCR_INDEX_NONE = UINT32_MAX;

#pragma pack(push, 1)

// Size (the whole record) and the event header. PcrIndex holds the
// measurement-register index instead when the record goes to the
// confidential-computing protocol.
struct event_header {
  uint32_t Size;
  uint32_t HeaderSize;
  uint16_t HeaderVersion;
  uint32_t PcrIndex;
  uint32_t EventType;
};

// EV_IPL: the header, then the description (UTF-16LE with its NUL unit in
// the boot stub).
struct ipl_event_record {
  event_header Header;
  // uint8_t Event[]; follows
};

// EV_EVENT_TAG: the header, a tag id, the data length, then the
// description (UTF-16LE with its NUL unit in the boot stub, 8-bit text
// with its NUL in the kernel image's EFI stub).
struct tagged_event_record {
  event_header Header;
  uint32_t TaggedEventId;
  uint32_t TaggedEventDataSize;
  // uint8_t TaggedEventData[]; follows
};

#pragma pack(pop)

static_assert(sizeof(event_header) == 0x12);
static_assert(offsetof(event_header, Size) == 0x00);
static_assert(offsetof(event_header, HeaderSize) == 0x04);
static_assert(offsetof(event_header, HeaderVersion) == 0x08);
static_assert(offsetof(event_header, PcrIndex) == 0x0a);
static_assert(offsetof(event_header, EventType) == 0x0e);
static_assert(sizeof(event_header) - offsetof(event_header, HeaderSize) == EVENT_HEADER_SIZE);

static_assert(sizeof(ipl_event_record) == 0x12);

static_assert(sizeof(tagged_event_record) == 0x1a);
static_assert(offsetof(tagged_event_record, TaggedEventId) == 0x12);
static_assert(offsetof(tagged_event_record, TaggedEventDataSize) == 0x16);

// Bytes before the variable part of each record.
inline constexpr size_t IPL_EVENT_HEAD_SIZE = sizeof(ipl_event_record);
inline constexpr size_t TAGGED_EVENT_HEAD_SIZE = sizeof(tagged_event_record);

// The whole size of a record whose variable part is `event_bytes` long,
// checked against the u32 Size field: false when it does not fit.
constexpr bool event_record_size(size_t head_size, uint64_t event_bytes, uint32_t* ret_size) {
  if (event_bytes > UINT32_MAX - head_size) return false;
  *ret_size = uint32_t(head_size + event_bytes);
  return true;
}

// Fills the fixed header of a record of `size` bytes.
constexpr void event_header_fill(event_header* h, uint32_t size, uint32_t pcr_index, uint32_t event_type) {
  h->Size = size;
  h->HeaderSize = EVENT_HEADER_SIZE;
  h->HeaderVersion = EVENT_HEADER_VERSION;
  h->PcrIndex = pcr_index;
  h->EventType = event_type;
}

}  // namespace tcg
