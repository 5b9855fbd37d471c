// Runs of bytes: scanning for the first of a few special bytes, sixteen bytes at a time
// where the processor compares that many at once (the reader passes over text and
// attribute values with it, the writer over the values it escapes), and copying runs
// without a library call for the short ones that names and values mostly are.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tes {

// The first byte in [P, End) that is A, B, C or D, or End when there is none.
inline const char* FindAnyOf(const char* P, const char* End, char A, char B, char C, char D) {
#if defined(__SSE2__)
  const __m128i First = _mm_set1_epi8(A);
  const __m128i Second = _mm_set1_epi8(B);
  const __m128i Third = _mm_set1_epi8(C);
  const __m128i Fourth = _mm_set1_epi8(D);
  while (End - P >= 16) {
    const __m128i Block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
    const __m128i Hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(Block, First), _mm_cmpeq_epi8(Block, Second)),
                     _mm_or_si128(_mm_cmpeq_epi8(Block, Third), _mm_cmpeq_epi8(Block, Fourth)));
    const int Mask = _mm_movemask_epi8(Hits);
    if (Mask != 0)
      return P + __builtin_ctz(static_cast<unsigned>(Mask));
    P += 16;
  }
#endif
  for (; P != End; ++P)
    if (*P == A || *P == B || *P == C || *P == D)
      return P;
  return End;
}

// Copies Length bytes from From to To (which do not overlap). Up to 32 bytes, fixed-size
// moves that may overlap each other do it; longer runs go to memcpy.
inline void CopyBytes(char* To, const char* From, std::size_t Length) {
  if (Length > 32) {
    std::memcpy(To, From, Length);
  } else if (Length >= 16) {
    std::memcpy(To, From, 16);
    std::memcpy(To + Length - 16, From + Length - 16, 16);
  } else if (Length >= 8) {
    std::memcpy(To, From, 8);
    std::memcpy(To + Length - 8, From + Length - 8, 8);
  } else if (Length >= 4) {
    std::memcpy(To, From, 4);
    std::memcpy(To + Length - 4, From + Length - 4, 4);
  } else if (Length > 0) {
    To[0] = From[0];
    To[Length / 2] = From[Length / 2];
    To[Length - 1] = From[Length - 1];
  }
}

} // namespace tes
