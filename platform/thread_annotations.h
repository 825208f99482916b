// Clang thread-safety annotations; they expand to nothing on other compilers.
#pragma once

#if defined(__clang__)
#define ORNA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORNA_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) ORNA_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) ORNA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORNA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CAPABILITY(x) ORNA_THREAD_ANNOTATION(capability(x))
#define ACQUIRE(...) ORNA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORNA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SCOPED_CAPABILITY ORNA_THREAD_ANNOTATION(scoped_lockable)
// Lock order: a mutex marked ACQUIRED_BEFORE(other) is never taken while other is held
// (checked with -Wthread-safety-beta).
#define ACQUIRED_BEFORE(...) ORNA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORNA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
