// Start-up values of satellite/payments/paymentscan: made once by Init and only read afterwards,
// from any thread.
#pragma once


namespace paymentscan {

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace paymentscan
