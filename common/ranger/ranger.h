// Package ranger: the programs only run its start-up, which creates its metrics scope.
#pragma once

namespace ranger {

// Runs the package's start-up; idempotent. Program start calls it.
void Init();

}  // namespace ranger
