// A generic min-max heap: the smallest and the largest element of one array are both found in
// constant time and removed in logarithmic time.
//
// The package holds no data. It works on a caller's container through five operations and does
// all reordering through the container's Swap, so the container can keep side tables (an index
// of positions, for example) in step with every move. Nothing here allocates, fails or locks;
// the caller holds whatever lock guards the container.
//
// The container H provides:
//   int64_t Len() const;         number of elements
//   bool Less(int64_t i, int64_t j);   element i orders strictly before element j
//   void Swap(int64_t i, int64_t j);
//   void Push(T x);              append at index Len()
//   T Pop();                     remove and return the element at Len() - 1
//
// Invariant: an element on a min level (0, 2, 4, ...) has no descendant that is Less than it;
// an element on a max level is not Less than any of its descendants.
//
// Tie rule: on a min level an element moves only when Less says strictly before; on a max level
// it moves when Less answers false, so equal elements move there. With `min` the flag of the
// level being worked on, a candidate c replaces the current choice m when Less(c, m) == min.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>

namespace twinheap {

namespace internal {

inline int64_t Parent(int64_t i) { return (i - 1) / 2; }
inline bool IsMinLevel(int64_t i) {
  // level(i) = position of the highest set bit of i + 1.
  return ((63 - std::countl_zero(static_cast<uint64_t>(i) + 1)) & 1) == 0;
}

template <class H>
void Down(H& h, int64_t i0, int64_t n) {
  const bool min = IsMinLevel(i0);
  int64_t i = i0;
  for (;;) {
    // 2i + 1 in unsigned arithmetic: an index past the signed range stops the walk.
    const uint64_t lu = 2 * static_cast<uint64_t>(i) + 1;
    if (lu >= static_cast<uint64_t>(n) || lu > static_cast<uint64_t>(INT64_MAX)) return;
    const int64_t l = static_cast<int64_t>(lu);
    int64_t m = i;
    if (h.Less(l, m) == min) m = l;
    const int64_t r = l + 1;
    if (r < n && h.Less(r, m) == min) m = r;
    // Grandchildren 4i + 3 .. 4i + 6; they exist only when the children do, and 4i + 3 fits
    // whenever it is below n.
    if (static_cast<uint64_t>(i) <= (static_cast<uint64_t>(INT64_MAX) - 6) / 4) {
      const int64_t g0 = 4 * i + 3;
      for (int64_t g = g0; g <= g0 + 3 && g < n; ++g) {
        if (h.Less(g, m) == min) m = g;
      }
    }
    if (m == i) return;
    h.Swap(i, m);
    if (m == l || m == r) return;
    const int64_t p = Parent(m);
    if (h.Less(p, m) == min) h.Swap(m, p);
    i = m;
  }
}

template <class H>
void Up(H& h, int64_t i) {
  bool min = IsMinLevel(i);
  if (i > 0) {
    const int64_t p = Parent(i);
    if (h.Less(p, i) == min) {
      h.Swap(i, p);
      min = !min;
      i = p;
    }
  }
  while (i > 2) {
    const int64_t g = Parent(Parent(i));
    if (h.Less(i, g) != min) return;
    h.Swap(i, g);
    i = g;
  }
}

}  // namespace internal

// Establishes the invariant over arbitrary contents. O(n).
template <class H>
void Init(H& h) {
  const int64_t n = h.Len();
  for (int64_t i = n / 2 - 1; i >= 0; --i) internal::Down(h, i, n);
}

// Adds x.
template <class H, class T>
void Push(H& h, T x) {
  h.Push(std::move(x));
  internal::Up(h, h.Len() - 1);
}

// Removes and returns a minimum. Requires Len() >= 1.
template <class H>
auto Pop(H& h) {
  const int64_t n = h.Len();
  h.Swap(0, n - 1);
  internal::Down(h, 0, n - 1);
  return h.Pop();
}

// Removes and returns a maximum. Among equal candidates the later index wins: index 1 over the
// root, index 2 over index 1. Requires Len() >= 1.
template <class H>
auto PopMax(H& h) {
  const int64_t n = h.Len();
  int64_t i = 0;
  if (n > 1 && !h.Less(1, 0)) i = 1;
  if (n > 2 && !h.Less(2, i)) i = 2;
  h.Swap(i, n - 1);
  internal::Down(h, i, n - 1);
  return h.Pop();
}

// Removes and returns the element at i. Requires 0 <= i < Len().
template <class H>
auto Remove(H& h, int64_t i) {
  const int64_t n = h.Len();
  if (i != n - 1) {
    h.Swap(i, n - 1);
    internal::Up(h, i);
    internal::Down(h, i, n - 1);
  }
  return h.Pop();
}

// Restores the invariant after the element at i changed its order key.
template <class H>
void Fix(H& h, int64_t i) {
  internal::Up(h, i);
  internal::Down(h, i, h.Len());
}

}  // namespace twinheap
