// Cholesky bodies of one path: the factorization, the solve for one
// right-hand side, and the solve for a block of them held row-major. Part of
// the bodies that paths.cpp compiles once per path (see path_bodies.h).

// Cholesky-Crout, column after column; the entries below the pivot of one
// column are independent sums, done kLanes rows at a time. With `first`
// (row i of A has no nonzero left of column first[i]) a sum skips the terms whose
// factor L(i, k) or L(j, k) lies left of its row's first nonzero: such an
// entry of L is exactly +0, and while every value is finite the skipped
// products are exact zeros (dense.h).
static int crout_factor(double* a, int p, const int* first) {
  for (int j = 0; j < p; ++j) {
    const int fj = first != nullptr ? first[j] : 0;
    double d = a[at(j, j, p)];
    for (int k = fj; k < j; ++k) d = d - a[at(j, k, p)] * a[at(j, k, p)];
    if (!(d > 0.0)) return -1;
    const double ljj = std::sqrt(d);
    a[at(j, j, p)] = ljj;
    const double r = 1.0 / ljj;
    int i = j + 1;
    for (; i + kLanes <= p; i += kLanes) {
      // first[] does not decrease: the first of the rows starts the earliest.
      const int ks = first != nullptr && first[i] > fj ? first[i] : fj;
      Vec s = vload(a + at(i, j, p));
      for (int k = ks; k < j; ++k)
        s = vsub(s, vmul(vload(a + at(i, k, p)), vset(a[at(j, k, p)])));
      vstore(a + at(i, j, p), vmul(s, vset(r)));
    }
    for (; i < p; ++i) {
      const int ks = first != nullptr && first[i] > fj ? first[i] : fj;
      double s = a[at(i, j, p)];
      for (int k = ks; k < j; ++k) s = s - a[at(i, k, p)] * a[at(j, k, p)];
      a[at(i, j, p)] = s * r;
    }
    for (int q = 0; q < j; ++q) a[at(q, j, p)] = 0.0;
  }
  return 0;
}

// Forward substitution by columns: once z(k) is known it is subtracted from
// every later row, so each row still subtracts k = 0, 1, ... in order. With
// `last` of an envelope (see solve_rows) the terms with zero entries of L are
// skipped: column k of L is zero below row last[k].
static void forward_back_solve(const double* l, int p, double* b, const int* last) {
  for (int k = 0; k < p; ++k) {
    const double zk = b[k] / l[at(k, k, p)];
    b[k] = zk;
    const Vec z = vset(zk);
    const double* col = l + at(0, k, p);
    const int end = last != nullptr ? last[k] + 1 : p;
    int i = k + 1;
    for (; i + kLanes <= end; i += kLanes) vstore(b + i, vsub(vload(b + i), vmul(vload(col + i), z)));
    for (; i < end; ++i) b[i] = b[i] - col[i] * zk;
  }
  for (int i = p - 1; i >= 0; --i) {
    double s = b[i];
    const int end = last != nullptr ? last[i] + 1 : p;
    for (int k = i + 1; k < end; ++k) s = s - l[at(k, i, p)] * b[k];
    b[i] = s / l[at(i, i, p)];
  }
}

// Solves for NV vectors of right-hand sides held row-major in bt (row i at
// bt + i * stride); back substitution stops at row `low`, the rows above it
// being of no interest to the caller. With an envelope (first[i]: first
// nonzero of row i of L; last[i]: last nonzero of column i) the sums skip
// the terms whose entry of L is exactly zero, and the result says whether
// every value computed was finite: only then are those terms exact zeros
// (dense.h).
template <int NV>
static bool solve_rows(const double* l, int p, double* bt, std::ptrdiff_t stride,
                       int low, const int* first, const int* last) {
  Vec check = vzero();
  for (int i = 0; i < p; ++i) {
    Vec s[NV];
    double* bi = bt + i * stride;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) s[v] = vload(bi + v * kLanes);
    for (int k = first != nullptr ? first[i] : 0; k < i; ++k) {
      const Vec lik = vset(l[at(i, k, p)]);
      const double* bk = bt + k * stride;
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) s[v] = vsub(s[v], vmul(lik, vload(bk + v * kLanes)));
    }
    const Vec lii = vset(l[at(i, i, p)]);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const Vec z = vdiv(s[v], lii);
      vstore(bi + v * kLanes, z);
      if (first != nullptr) check = vadd(check, vmul(z, vzero()));
    }
  }
  for (int i = p - 1; i >= low; --i) {
    Vec s[NV];
    double* bi = bt + i * stride;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) s[v] = vload(bi + v * kLanes);
    const int end = last != nullptr ? last[i] + 1 : p;
    for (int k = i + 1; k < end; ++k) {
      const Vec lki = vset(l[at(k, i, p)]);
      const double* bk = bt + k * stride;
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) s[v] = vsub(s[v], vmul(lki, vload(bk + v * kLanes)));
    }
    const Vec lii = vset(l[at(i, i, p)]);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const Vec z = vdiv(s[v], lii);
      vstore(bi + v * kLanes, z);
      if (first != nullptr) check = vadd(check, vmul(z, vzero()));
    }
  }
  // Finite values times zero sum to zero; anything else gives NaN.
  alignas(64) double lanes[kLanes];
  vstore(lanes, check);
  for (int u = 0; u < kLanes; ++u)
    if (lanes[u] != 0.0) return false;
  return true;
}

// Right-hand sides [c0, c0 + cols) of the row-major block bt (p rows, stride
// wide, cols a multiple of kLanes), in groups of up to four vectors. Returns
// false when an envelope was given and some value was not finite.
static bool solve_block(const double* l, int p, double* bt, std::ptrdiff_t stride,
                        int cols, bool trace_only, const int* first,
                        const int* last) {
  bool finite = true;
  int c = 0;
  for (; c + 4 * kLanes <= cols; c += 4 * kLanes)
    finite &= solve_rows<4>(l, p, bt + c, stride, trace_only ? c : 0, first, last);
  for (; c + 2 * kLanes <= cols; c += 2 * kLanes)
    finite &= solve_rows<2>(l, p, bt + c, stride, trace_only ? c : 0, first, last);
  for (; c < cols; c += kLanes)
    finite &= solve_rows<1>(l, p, bt + c, stride, trace_only ? c : 0, first, last);
  return finite;
}
