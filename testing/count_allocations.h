// Whether a test binary can count allocations by replacing the global operator new:
// VELN_COUNT_ALLOCATIONS is 1, except under ThreadSanitizer, which brings its own operator new,
// linked statically; tests that count skip there.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VELN_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELN_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef VELN_COUNT_ALLOCATIONS
#define VELN_COUNT_ALLOCATIONS 1
#endif
