// CHECK for the fuzz targets' own contracts: a broken one names its file and line, then traps,
// so libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            __builtin_trap();                                                        \
        }                                                                            \
    } while (0)
