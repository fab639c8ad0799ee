// Hardware IDs and the automatic devicetree choice among an image's
// ".dtbauto" sections. The section lookup consults these two operations
// whenever ".dtbauto" is among the names it looks for.
#pragma once

#include "boot/pe.h"

namespace corvane {

// The hardware-ID inputs of the ".dtbauto" choice.
struct hwid_match {
  const void* hwid_table;  // the image's ".hwids" section in memory, or null
  const hwid_record* device;  // its record that matches this machine, or null
};

// Run once per lookup that wants ".dtbauto", before it: finds the ".hwids"
// section of the table (the image lies at validate_base, validate_size
// bytes) and the record matching this machine. Either result may be null.
hwid_match hwids_lookup(const pe_section_header* section_table, size_t n_section_table, uintptr_t validate_base,
                        size_t validate_size);

// Whether the ".dtbauto" blob at dtb (dtb_size bytes, within the image) is
// the devicetree for this machine, judged by its compatibility and by the
// hardware-ID inputs from hwids_lookup. A refused blob is passed over.
bool dtbauto_accept(const void* dtb, size_t dtb_size, const void* hwid_table, const hwid_record* device);

#ifndef CORVANE_IMAGE
// Host tests only: while the hardware-ID module is not built, its
// placeholders answer through these functions when a test sets them (by
// default no hardware IDs and every blob refused).
extern hwid_match (*test_hwids_lookup)(const pe_section_header* section_table, size_t n_section_table,
                                       uintptr_t validate_base, size_t validate_size);
extern bool (*test_dtbauto_accept)(const void* dtb, size_t dtb_size, const void* hwid_table,
                                   const hwid_record* device);
#endif

}  // namespace corvane
