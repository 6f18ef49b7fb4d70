/*
 * Converts between clock times, EntryTime values and RFC 3339 text. The instant is kept in UTC
 * with the zone offset beside it: AppendTo adds the offset to get the local date and clock, and
 * Parse subtracts it again, so the two must stay mirror images. Parse checks the text from left to
 * right and accepts it only when nothing is left over.
 */
#include <fmt/format.h>

#include <ctime>

#include "common/entry.h"

namespace vek::common {
namespace {

using namespace std::chrono;

// Reads exactly n decimal digits at a position. The length check comes first, so short text gives
// false instead of a read past the end; value is meaningful only when the result is true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

EntryTime EntryTime::Zero() { return EntryTime{sys_days{year{1} / January / 1}, 0, 0}; }

// The offset is looked up for this very instant, so it follows daylight saving time.
EntryTime EntryTime::Local(system_clock::time_point time) {
  std::time_t epochSeconds = system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&epochSeconds, &local);
  // Rounds down, not towards zero, so nanos is never negative: 0.25 s before 1970 becomes second
  // -1 plus 750000000 ns.
  auto whole = floor<seconds>(time);
  auto nanos = duration_cast<nanoseconds>(time - whole).count();
  return EntryTime{whole, static_cast<std::int32_t>(nanos),
                   static_cast<std::int32_t>(local.tm_gmtoff)};
}

std::string EntryTime::Format() const {
  std::string out;
  AppendTo(out);
  return out;
}

// Fixed text: the time form of stored entries
void EntryTime::AppendTo(std::string& out) const {
  auto twoDigits = [&](unsigned v) {  // at least two digits, as "{:02}"
    if (v >= 100) {
      fmt::format_int text(v);
      out.append(text.data(), text.size());
      return;
    }
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  // Shifts to local time before the split into day and clock, since the offset can move the date.
  // Flooring keeps the clock part within 0 to 24 hours before 1970 as well.
  auto local = instant + seconds{offsetSeconds};
  auto day = floor<days>(local);
  year_month_day date{day};
  hh_mm_ss<seconds> clock{local - day};
  const int y = static_cast<int>(date.year());
  // Two halves keep the leading zeros: year 1 is written as 00 and 01.
  if (y >= 0 && y <= 9999) {
    twoDigits(static_cast<unsigned>(y / 100));
    twoDigits(static_cast<unsigned>(y % 100));
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", y);
  }
  out += '-';
  twoDigits(static_cast<unsigned>(date.month()));
  out += '-';
  twoDigits(static_cast<unsigned>(date.day()));
  out += 'T';
  twoDigits(static_cast<unsigned>(clock.hours().count()));
  out += ':';
  twoDigits(static_cast<unsigned>(clock.minutes().count()));
  out += ':';
  twoDigits(static_cast<unsigned>(clock.seconds().count()));
  if (nanos != 0) {
    char digits[9];
    std::int32_t rest = nanos;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    // Drops trailing zeros, so 500000000 ns gives ".5". The loop stops because nanos is not zero
    // here.
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // Works on the absolute value, as the sign is written apart: -19800 gives "-05:30".
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += offsetSeconds < 0 ? '-' : '+';
    twoDigits(static_cast<unsigned>(off / 3600));
    out += ':';
    twoDigits(static_cast<unsigned>((off % 3600) / 60));
  }
}

// Fixed text: the time parse error messages
std::expected<EntryTime, std::string> EntryTime::Parse(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("parsing time \"{}\": {}", s, why));
  };
  int y, mo, d, h, mi, se;
  // The size test has to stand before the first direct index, s[4]; 19 is the length up to the
  // seconds.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad("not in RFC 3339 form");
  }
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days that the month does not have, such as 30 February.
  if (!date.ok()) return bad("day out of range");
  if (h > 23 || mi > 59 || se > 59) return bad("time out of range");
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return bad("missing fractional digits");
    // The first digit is worth 100000000 ns, so ".25" gives 250000000. After nine digits scale is
    // 0 and further digits are dropped without rounding.
    std::int64_t scale = 100000000;
    for (std::size_t i = start; i < at && scale > 0; ++i, scale /= 10)
      nanos += (s[i] - '0') * scale;
  }
  std::int32_t offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om)) {
      return bad("bad zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    // Here at still points to the sign; it moves past the six characters of "+hh:mm" only
    // afterwards.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad("missing zone");
  }
  if (at != s.size()) return bad("extra text after the time");
  // The text gives local time, so 12:00 at +02:00 is stored as 10:00 UTC with offset 7200.
  auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{se};
  return EntryTime{local - seconds{offset}, static_cast<std::int32_t>(nanos), offset};
}

}  // namespace vek::common
