/*
 * The absolute anchor symbol. It is defined apart from entry.S so that the
 * references there stay relocations against it: within one file the
 * assembler would fold its constant value into them.
 */
#include "kp-layout.h"

        .globl  kp_absolute_anchor
        .set    kp_absolute_anchor, KP_ABSOLUTE_ANCHOR
