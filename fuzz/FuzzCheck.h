// A property a harness holds its target to: a broken one is a crash, so
// libFuzzer keeps the input.
#pragma once
#include <stdio.h>
#include <stdlib.h>

#define KY_FUZZ_CHECK(cond)                                                        \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                               \
        }                                                                          \
    } while (0)
