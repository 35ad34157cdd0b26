#pragma once
// Wide scans over XML text: the first byte of a small set, sixteen bytes at a time where the
// processor has SSE2 (every x86-64), a byte at a time elsewhere. The parsers spend most of
// their time looking for the next '<' or for bytes that need more than copying ('&', CR).
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TARNWICK_BYTE_SCAN_SSE2 1
#endif

#if defined(__GNUC__)
#define TARNWICK_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define TARNWICK_ALWAYS_INLINE inline
#endif

namespace tarnwick::xlsx::detail {

// Whether `p` starts with the literal (its terminating NUL aside); the caller has checked that
// enough bytes follow. Compares eight bytes at a time instead of calling memcmp.
template <std::size_t N>
TARNWICK_ALWAYS_INLINE bool starts_with_literal(const char* p, const char (&literal)[N]) {
  constexpr std::size_t n = N - 1;
  for (std::size_t at = 0; at < n; at += 8) {
    const std::size_t size = n - at < 8 ? n - at : 8;
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, p + at, size);
    std::memcpy(&b, literal + at, size);
    if (a != b) return false;
  }
  return true;
}

// First byte in [p, e) equal to one of a, b, c, d (repeat one to look for fewer); e when none.
TARNWICK_ALWAYS_INLINE const char* find_first_of(const char* p, const char* e, char a, char b, char c, char d) {
#ifdef TARNWICK_BYTE_SCAN_SSE2
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c),
                vd = _mm_set1_epi8(d);
  while (e - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, vc), _mm_cmpeq_epi8(x, vd)));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < e; ++p) {
    const char x = *p;
    if (x == a || x == b || x == c || x == d) return p;
  }
  return e;
}

// First byte in [p, e) equal to c; e when none.
TARNWICK_ALWAYS_INLINE const char* find_byte(const char* p, const char* e, char c) {
#ifdef TARNWICK_BYTE_SCAN_SSE2
  const __m128i vc = _mm_set1_epi8(c);
  while (e - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(x, vc))) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  for (; p < e; ++p) {
    if (*p == c) return p;
  }
  return e;
}

// The next '<', or a byte that plain text cannot hold as it stands ('&' starts a reference,
// CR needs line-end normalisation): e when none.
TARNWICK_ALWAYS_INLINE const char* find_markup(const char* p, const char* e) {
  return find_first_of(p, e, '<', '&', '\r', '<');
}

}  // namespace tarnwick::xlsx::detail
