// Points in time and their RFC 3339 text. The "zero time" stands for "never" (an absent
// timestamp); it is written as 0001-01-01T00:00:00Z like the control plane writes it.
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;
inline constexpr Time kZeroTime = Time::min();
inline bool isZero(Time t) noexcept { return t == kZeroTime; }

// An injectable clock; callers hold one and tests pass their own.
using Clock = std::function<Time()>;
Time systemNow();

// Accepts fractional seconds of any length, "Z" or "z" and numeric offsets, 't' or 'T'.
// "0001-01-01T00:00:00Z" parses as kZeroTime. Any year 0000-9999 is read; times beyond what a
// nanosecond clock holds (before 1677 or after 2262) are clamped to its ends.
Result<Time> parseRfc3339(std::string_view text);
// UTC with nanoseconds trimmed of trailing zeros ("2026-12-15T07:09:01.5Z").
std::string formatRfc3339(Time t);

}  // namespace korvane
