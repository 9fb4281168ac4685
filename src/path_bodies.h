// The kernel bodies of one code path. paths.cpp includes this file once
// inside each path's namespace, after the definitions that kernel_paths.h
// lists (the vector type Vec of kLanes doubles and its operations, the panel
// copy and the small pass); every inclusion compiles all bodies again for
// that instruction set. No include guard, on purpose.
//
// Vectors run across independent sums (entries of a cross-product, rows of a
// fitted-value pass, right-hand sides of a solve), never within one sum, and
// every update keeps the operand order of the plain loop (running value
// first, then the product in its written order). So each path gives the bits
// of the plain loops of dense.h, NaN payloads included.
//
// The functions each body file defines for the table of a path:
//   body_vector.h    finite, scaled_add, row_band_scan (and at, prefetch_line)
//   body_cross.h     cross_pass, downdate
//   body_residual.h  residual_and_total, residual_sums, band_residual_sums
//   body_cholesky.h  crout_factor, forward_back_solve, solve_block

#include "body_vector.h"
#include "body_cross.h"
#include "body_residual.h"
#include "body_cholesky.h"
