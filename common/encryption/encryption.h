// Package encryption: the programs only run its start-up, which creates its metrics scope.
#pragma once

namespace encryption {

// Runs the package's start-up; idempotent. Program start calls it.
void Init();

}  // namespace encryption
