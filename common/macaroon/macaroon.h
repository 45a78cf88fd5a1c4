// Package macaroon: the programs only run its start-up, which creates its metrics scope.
#pragma once

namespace macaroon {

// Runs the package's start-up; idempotent. Program start calls it.
void Init();

}  // namespace macaroon
