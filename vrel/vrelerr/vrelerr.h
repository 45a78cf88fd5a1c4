// Code-carrying errors of the framing layer: the code an error packet carries travels with the
// error it becomes (WithCode), and Code finds the code of any error by walking its causes.
#pragma once

#include <cstdint>

#include "platform/errs/errs.h"

namespace vrelerr {

// The error with the code attached; the error itself when it is absent or the code is 0.
errs::Error WithCode(errs::Error err, uint64_t code);

// The first code on the error's chain of causes, 0 when there is none. The walk does not enter
// the members of joined errors and gives up (0) after 100 steps.
uint64_t Code(const errs::Error& err);

}  // namespace vrelerr
