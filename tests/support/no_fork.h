// Tests that start child processes skip themselves under TSan: clang 14's TSan runtime aborts in
// fork() of a multi-threaded process before the child runs.
#pragma once
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define TORV_NO_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TORV_NO_FORK 1
#endif
#endif

#ifdef TORV_NO_FORK
#define SKIP_WITHOUT_FORK() GTEST_SKIP() << "no child processes under TSan"
#else
#define SKIP_WITHOUT_FORK() (void)0
#endif
