#pragma once
// A position on a ring: every viewer position is one (tenths modulo 36,288,000, minutes modulo
// 60,480, blocks modulo 60,480 / SpanMinutes). Arithmetic normalises into 0 .. modulus - 1;
// positions are ordered only by their shortest signed distance.
#include <cstdint>

#include "archive/ArchiveFormat.h"
#include "platform/FileTime.h"

namespace clip {

// Ring positions count tenths of a second. Offsets inside a minute are signed: the tenth's
// units (platform/FileTime.h) as a signed number.
using archive::kTenthsPerMinute;  // 600
constexpr int64_t kUnitsPerTenth = static_cast<int64_t>(platform::kUnitsPerTenth);

struct RingValue {
  int32_t value = 0;
  int32_t modulus = 0;

  constexpr RingValue() = default;
  constexpr RingValue(int64_t v, int32_t m) : value(Normalise(v, m)), modulus(m) {}

  // Floor remainder of v by m; a modulus of 0 or less forces 0.
  static constexpr int32_t Normalise(int64_t v, int32_t m) {
    if (m <= 0) return 0;
    int64_t r = v % m;
    if (r < 0) r += m;
    return static_cast<int32_t>(r);
  }

  constexpr RingValue assign(int64_t v) {
    value = Normalise(v, modulus);
    return *this;
  }
  constexpr RingValue add(int64_t d) {
    value = Normalise(int64_t{value} + d, modulus);
    return *this;
  }
  constexpr RingValue plus(int64_t d) const { return RingValue(int64_t{value} + d, modulus); }
  constexpr RingValue minus(int64_t d) const { return RingValue(int64_t{value} - d, modulus); }
  constexpr RingValue scaledUp(int32_t k) const {
    return RingValue(int64_t{value} * k, static_cast<int32_t>(int64_t{modulus} * k));
  }
  constexpr RingValue scaledDown(int32_t k) const {
    if (k == 0) return RingValue(0, 0);
    return RingValue(value / k, modulus / k);
  }
  // this - other by this operand's modulus, brought into -half .. +half (half = m / 2); a
  // difference of exactly +half or -half is returned unchanged.
  constexpr int32_t signedDistance(const RingValue& other) const {
    const int64_t m = modulus;
    const int64_t half = m / 2;
    int64_t d = int64_t{value} - other.value;
    if (d > half) return static_cast<int32_t>(d - m);
    if (d < -half) return static_cast<int32_t>(d + m);
    return static_cast<int32_t>(d);
  }
};

}  // namespace clip
