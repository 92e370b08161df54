// Clang thread-safety annotations; no-ops on other compilers.
#pragma once

#if defined(__clang__)
#define KV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
// Drops its argument during preprocessing, so compilers without these attributes never see their
// names.
#define KV_THREAD_ANNOTATION_(x)
#endif

#define KV_GUARDED_BY(x) KV_THREAD_ANNOTATION_(guarded_by(x))
// Guards the data a pointer refers to, where KV_GUARDED_BY guards the variable itself.
#define KV_PT_GUARDED_BY(x) KV_THREAD_ANNOTATION_(pt_guarded_by(x))
#define KV_ACQUIRED_AFTER(...) KV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define KV_ACQUIRED_BEFORE(...) KV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define KV_REQUIRES(...) KV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define KV_EXCLUDES(...) KV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define KV_LOCKABLE KV_THREAD_ANNOTATION_(capability("mutex"))
#define KV_SCOPED_LOCKABLE KV_THREAD_ANNOTATION_(scoped_lockable)
#define KV_ACQUIRE(...) KV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define KV_RELEASE(...) KV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
// For functions such as wait predicates, which run with the lock held although the analysis,
// taking one function at a time, cannot see that.
#define KV_NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION_(no_thread_safety_analysis)
