// Host build only: the entry stubs are assembly in the image. Tests only
// compare the gates' addresses with these, so any distinct functions do.
#include "vorix/decompressor/boot-exceptions.h"

extern "C" {
void boot_page_fault_stub() { __builtin_trap(); }
void nmi_entry_stub() { __builtin_trap(); }
void boot_vc_stub_without_ghcb() { __builtin_trap(); }
void boot_vc_stub_with_ghcb() { __builtin_trap(); }
}
