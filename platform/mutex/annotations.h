// Clang thread-safety annotations: which lock guards a field, which lock a function needs.
//
// Clang checks them with -Wthread-safety (the "tsa" build of the Makefile); other compilers see
// nothing. They only bite on capabilities, so guarded state uses mutex::Mutex (mutex.h), not a
// bare std::mutex.
#pragma once

#if defined(__clang__)
#define QUARN_TSA(x) __attribute__((x))
#else
#define QUARN_TSA(x)
#endif

#define CAPABILITY(x) QUARN_TSA(capability(x))
#define SCOPED_CAPABILITY QUARN_TSA(scoped_lockable)
#define GUARDED_BY(x) QUARN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QUARN_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUARN_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUARN_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUARN_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUARN_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUARN_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUARN_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUARN_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUARN_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUARN_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUARN_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QUARN_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUARN_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUARN_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) QUARN_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUARN_TSA(no_thread_safety_analysis)
