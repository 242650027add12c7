/*
 * Converts between time points and RFC 3339 text. Parsing reads the fields at fixed positions,
 * then an optional fraction and the zone, and only then checks ranges, moves the time to UTC and
 * clamps it. Formatting splits the time into day and remainder and always writes UTC. kZeroTime
 * and the first instant of year 1 stand for each other in both directions.
 */
#include "base/time.h"

#include <cstdio>

namespace korvane {
namespace {

// Leaves out untouched on failure, and a field running past the end of the text counts as a
// failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Error badTime(std::string_view text) {
  return Error("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid syntax");
}

}  // namespace

Time systemNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

Result<Time> parseRfc3339(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s;
  // The length test has to precede text[4] and the later indexing; 20 characters is the shortest
  // form, as in "2026-12-15T07:09:01Z".
  if (!digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' ||
      !digits(text, 17, 2, s)) {
    return err(badTime(text));
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
    // scale is 0, and further digits are read but add nothing.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return err(badTime(text));
  }
  int offsetMinutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return err(badTime(text));
    }
    // Minutes east of UTC, subtracted later: 07:09 at "+02:00" is 120 and becomes 05:09 UTC.
    offsetMinutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return err(badTime(text));
  }
  if (pos != text.size()) return err(badTime(text));
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days such as 30 February. Second 60 is let through for leap seconds, and the
  // addition below carries it into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) {
    return err("parsing time \"" + std::string(text) + "\": value out of range");
  }
  // Without this case the clamp below would turn the "never" text into kZeroTime + 1 ns, which
  // isZero() denies.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && s == 0 && nanos == 0 && offsetMinutes == 0) {
    return kZeroTime;
  }
  // Nanosecond time points reach only from 1677 to 2262; a valid time outside (a peer "last
  // seen" in year 9999) is held at the nearest end instead of making the whole answer unreadable.
  // The lowest point stays free: it means "never".
  const sys_days days{ymd};
  // Kept in whole seconds, since year 9999 would overflow a nanosecond count; the conversion waits
  // until both range checks have passed.
  const auto secs = days.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes};
  if (secs < duration_cast<seconds>(Duration::min()) + seconds{1}) return kZeroTime + Duration{1};
  // The one-second margin leaves room for the fraction added in the last step.
  if (secs > duration_cast<seconds>(Duration::max()) - seconds{1}) return Time::max();
  return Time{duration_cast<Duration>(secs) + Duration{nanos}};
}

std::string formatRfc3339(Time t) {
  using namespace std::chrono;
  if (isZero(t)) return "0001-01-01T00:00:00Z";
  // floor, not a cast, keeps the remainder non-negative before 1970: one second before the epoch
  // is the previous day at 23:59:59.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const auto rest = t - days;
  const auto h = duration_cast<hours>(rest);
  const auto m = duration_cast<minutes>(rest - h);
  const auto s = duration_cast<seconds>(rest - h - m);
  const auto ns = (rest - h - m - s).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out = buf;
  if (ns != 0) {
    char frac[16];
    // Nine padded digits keep the place value: 5,000,000 ns is ".005000000" and is trimmed to
    // ".005". As ns is not 0, trimming stops at a digit before it reaches the point.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace korvane
