// The PE entry point of corvane-stub.
#include "boot/log.h"
#include "boot/stub.h"
#include "boot/util.h"

namespace corvane {

// Seeds the stack guard, so its own frame must not carry one.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image,
                                                                             EFI_SYSTEM_TABLE* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;

  stack_guard_init();

  const EFI_STATUS err = run(image);

  log_reading_pause();
  return err;
}

}  // namespace corvane
