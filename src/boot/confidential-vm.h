// Detection of a confidential VM, whose host is not trusted with the boot's
// inputs.
#pragma once

namespace corvane {

bool running_in_confidential_vm();

#ifndef CORVANE_IMAGE
// Host tests only: the answer of the detection's placeholder until the real
// detection is built. False by default.
extern bool test_confidential_vm;
#endif

}  // namespace corvane
