// SMBIOS structures through the firmware's SMBIOS protocol (never by
// walking the table itself).
#pragma once

#include <stdint.h>

namespace vorix {

// The SMBIOS structure type of the system information (product name at
// byte 5).
inline constexpr uint8_t smbios_type_system_information = 1;
inline constexpr uint32_t smbios_system_product_name_field = 5;

// The first structure of this type; null without the protocol or such a
// structure.
const uint8_t* smbios_find_record(uint8_t type);

// The string whose number is in the byte at field (inside the record's
// formatted area); null for number 0, a null record, or a number past the
// end of the string set.
const char* smbios_record_string(const uint8_t* record, const uint8_t* field);

}  // namespace vorix
