// UEFI status codes. A status is a UINTN whose top bit marks an error; the
// enumeration names the codes this system uses, and any other value of the
// underlying type is still a valid status (firmware may return anything).
#pragma once

#include "efi/types.h"

inline constexpr UINTN EFI_ERROR_BIT = UINTN{1} << 63;

constexpr UINTN efi_error_code(UINTN code) { return EFI_ERROR_BIT | code; }

enum EFI_STATUS : UINTN {
  EFI_SUCCESS = 0,

  EFI_WARN_UNKNOWN_GLYPH = 1,
  EFI_WARN_DELETE_FAILURE = 2,
  EFI_WARN_WRITE_FAILURE = 3,
  EFI_WARN_BUFFER_TOO_SMALL = 4,
  EFI_WARN_STALE_DATA = 5,
  EFI_WARN_FILE_SYSTEM = 6,
  EFI_WARN_RESET_REQUIRED = 7,

  EFI_LOAD_ERROR = efi_error_code(1),
  EFI_INVALID_PARAMETER = efi_error_code(2),
  EFI_UNSUPPORTED = efi_error_code(3),
  EFI_BAD_BUFFER_SIZE = efi_error_code(4),
  EFI_BUFFER_TOO_SMALL = efi_error_code(5),
  EFI_NOT_READY = efi_error_code(6),
  EFI_DEVICE_ERROR = efi_error_code(7),
  EFI_WRITE_PROTECTED = efi_error_code(8),
  EFI_OUT_OF_RESOURCES = efi_error_code(9),
  EFI_VOLUME_CORRUPTED = efi_error_code(10),
  EFI_VOLUME_FULL = efi_error_code(11),
  EFI_NO_MEDIA = efi_error_code(12),
  EFI_MEDIA_CHANGED = efi_error_code(13),
  EFI_NOT_FOUND = efi_error_code(14),
  EFI_ACCESS_DENIED = efi_error_code(15),
  EFI_NO_RESPONSE = efi_error_code(16),
  EFI_NO_MAPPING = efi_error_code(17),
  EFI_TIMEOUT = efi_error_code(18),
  EFI_NOT_STARTED = efi_error_code(19),
  EFI_ALREADY_STARTED = efi_error_code(20),
  EFI_ABORTED = efi_error_code(21),
  EFI_ICMP_ERROR = efi_error_code(22),
  EFI_TFTP_ERROR = efi_error_code(23),
  EFI_PROTOCOL_ERROR = efi_error_code(24),
  EFI_INCOMPATIBLE_VERSION = efi_error_code(25),
  EFI_SECURITY_VIOLATION = efi_error_code(26),
  EFI_CRC_ERROR = efi_error_code(27),
  EFI_END_OF_MEDIA = efi_error_code(28),
  EFI_END_OF_FILE = efi_error_code(31),
  EFI_INVALID_LANGUAGE = efi_error_code(32),
  EFI_COMPROMISED_DATA = efi_error_code(33),
  EFI_IP_ADDRESS_CONFLICT = efi_error_code(34),
  EFI_HTTP_ERROR = efi_error_code(35),
};

static_assert(sizeof(EFI_STATUS) == 8);

constexpr bool efi_is_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }
