// Included first by every source file that does floating-point arithmetic.
// Results must be the same bits whatever flags R compiles with, so a multiply
// and an add are never fused into one FMA instruction (GCC contracts by
// default once -march allows FMA). Per-translation-unit pragmas keep the
// portable Makevars free of compiler-specific flags.
#ifndef VELQUOR_EXACT_FP_H
#define VELQUOR_EXACT_FP_H

#if defined(__clang__)
#pragma clang fp contract(off)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
