/*
 * Carries the arguments and standard streams that a UEFI shell hands a program.
 */
#pragma once

#include "efi/guid.h"

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16** Argv;
  UINTN Argc;
  void* StdIn;
  void* StdOut;
  void* StdErr;
};

static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);

EFI_DECLARE_GUID(EFI_SHELL_PARAMETERS_PROTOCOL, "752f3136-4e16-4fdc-a22a-e5f46812f4ca");
