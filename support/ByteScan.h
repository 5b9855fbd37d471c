// Runs of bytes: scanning for the first of a few special bytes, and past a run of
// whitespace, sixteen bytes at a time where the processor compares that
// many at once (the reader passes over text, attribute values and layout with it,
// the writer over the values it escapes), and copying runs without a library call for
// the short ones that names and values mostly are.
//
// Invariant: each scan gives exactly what its byte-by-byte loop gives (the Plain forms,
// which tuning::VectorScans = false makes the only ones); sixteen bytes are read at a
// time only where sixteen bytes are left before End.
#pragma once

#include <cstddef>
#include <cstring>

#include "support/Tuning.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tes {

// The first byte in [P, End) that is A, B, C or D, or End when there is none.
inline const char* FindAnyOf(const char* P, const char* End, char A, char B, char C, char D) {
#if defined(__SSE2__)
  if constexpr (tuning::VectorScans) {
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
  }
#endif
  for (; P != End; ++P)
    if (*P == A || *P == B || *P == C || *P == D)
      return P;
  return End;
}

// Tab, LF, CR and space, as the reader's SpaceChars has them.
inline bool IsSpaceByte(char C) { return C == ' ' || C == '\n' || C == '\r' || C == '\t'; }

// The first byte in [P, End) that is no space byte, End when there is none: byte by byte.
inline const char* SkipSpaceBytesPlain(const char* P, const char* End) {
  while (P != End && IsSpaceByte(*P))
    ++P;
  return P;
}
inline const char* SkipSpaceBytes(const char* P, const char* End) {
#if defined(__SSE2__)
  if constexpr (tuning::VectorScans) {
    const __m128i Space = _mm_set1_epi8(' ');
    const __m128i LineFeed = _mm_set1_epi8('\n');
    const __m128i Return = _mm_set1_epi8('\r');
    const __m128i Tab = _mm_set1_epi8('\t');
    for (; End - P >= 16; P += 16) {
      const __m128i Block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
      const __m128i Spaces =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(Block, Space), _mm_cmpeq_epi8(Block, LineFeed)),
                       _mm_or_si128(_mm_cmpeq_epi8(Block, Return), _mm_cmpeq_epi8(Block, Tab)));
      const unsigned Others = ~static_cast<unsigned>(_mm_movemask_epi8(Spaces)) & 0xFFFFu;
      if (Others != 0)
        return P + __builtin_ctz(Others);
    }
  }
#endif
  return SkipSpaceBytesPlain(P, End);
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
