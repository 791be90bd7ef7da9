/*
 * Turns a time-zone name into a HostTimeZone and answers the offset from UTC at a given instant.
 * HostTimeZoneParse tries, in order, the UTC aliases, a fixed "+hh:mm" offset, a POSIX TZ string,
 * and then the POSIX footer line of a zoneinfo file. Every POSIX text goes through ParsePosix,
 * which walks it with one Reader cursor. HostTimeZoneOffset turns the two stored transition rules
 * into UTC instants for the instant's year with RuleLocal, then picks the daylight or the standard
 * offset.
 */
#include "host_timezone.h"

#include "civil.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace {

// Local seconds since the epoch at which rule "Mm.w.d/time" falls in year.
int64_t RuleLocal(int year, int month, int week, int weekday, int time) {
  int64_t first = CivilDaysFromDate(year, unsigned(month), 1);
  int firstWeekday = CivilWeekday(first);
  // The day is the first matching weekday of the month plus (week - 1) weeks. The loop below steps
  // back a week while that day falls past the month's end, so week 5 means the last one. For
  // M3.5.0 in 2023, March 1 is a Wednesday (3), so day = 1 + 4 + 28 = 33. That is past 31, so the
  // day becomes 26, the last Sunday.
  int day = 1 + (weekday - firstWeekday + 7) % 7 + (week - 1) * 7;
  int64_t next = month == 12 ? CivilDaysFromDate(year + 1, 1, 1)
                              : CivilDaysFromDate(year, unsigned(month + 1), 1);
  while (first + day - 1 >= next) day -= 7;
  // Days since the epoch times 86400, plus the rule's time, give local seconds; callers subtract
  // whichever offset holds before the switch.
  return (first + day - 1) * 86400 + time;
}

class Reader {
 public:
  static constexpr int kMaxDigits = 4;
  explicit Reader(const std::string& s) : s_(s) {}
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return AtEnd() ? 0 : s_[i_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // A name is either a quoted "<...>" holding anything up to the next '>', or a run of at least
  // three letters: "CET" passes, "CE" fails.
  bool Name() {
    if (Take('<')) {
      size_t close = s_.find('>', i_);
      if (close == std::string::npos) return false;
      i_ = close + 1;
      return true;
    }
    size_t start = i_;
    while (std::isalpha(static_cast<unsigned char>(Peek()))) ++i_;
    return i_ - start >= 3;
  }
  // [+-]hh[:mm[:ss]] as seconds.
  bool Time(int* seconds) {
    int sign = 1;
    if (Take('-')) sign = -1;
    else Take('+');
    int parts[3] = {0, 0, 0};
    // Hours, minutes and seconds are read in that order, stopping at the first missing colon. So
    // "5" gives 18000, and "-3:30" gives -(3*3600 + 30*60) = -12600.
    for (int p = 0; p < 3; ++p) {
      if (p > 0 && !Take(':')) break;
      if (!Number(&parts[p])) return false;
    }
    *seconds = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
  }
  // A number of at most kMaxDigits digits (no rule field needs more).
  bool Number(int* v) {
    if (!std::isdigit(static_cast<unsigned char>(Peek()))) return false;
    *v = 0;
    for (int n = 0; std::isdigit(static_cast<unsigned char>(Peek())); ++n) {
      // A fifth digit fails the whole field rather than letting the value grow without bound.
      if (n == kMaxDigits) return false;
      *v = *v * 10 + (s_[i_++] - '0');
    }
    return true;
  }
  // Mm.w.d[/time]
  bool Rule(int* month, int* week, int* day, int* time) {
    if (!Take('M') || !Number(month) || !Take('.') || !Number(week) || !Take('.') || !Number(day))
      return false;
    // Number never yields a negative, so the weekday needs only an upper bound. When no "/time"
    // follows, the switch happens at 7200 seconds, 02:00 local.
    if (*month < 1 || *month > 12 || *week < 1 || *week > 5 || *day > 6) return false;
    *time = 7200;
    if (Take('/') && !Time(time)) return false;
    return true;
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

int ParsePosix(const std::string& text, HostTimeZone* zone) {
  HostTimeZone z;
  Reader r(text);
  int west = 0;
  if (!r.Name() || !r.Time(&west)) return 0;
  // POSIX counts offsets west of UTC: "CET-1" reads west = -3600, so standard = 3600 east.
  z.standard = -west;
  if (!r.AtEnd()) {
    if (!r.Name()) return 0;
    z.hasDaylight = true;
    // Without an explicit daylight offset, daylight time is one hour ahead of standard time.
    z.daylight = z.standard + 3600;
    if (r.Peek() != ',' && !r.AtEnd()) {
      if (!r.Time(&west)) return 0;
      z.daylight = -west;
    }
    // Both rules are required and nothing may follow them. *zone is written only after a full
    // match, so a failed parse leaves the caller's zone as it was.
    if (!r.Take(',') || !r.Rule(&z.startMonth, &z.startWeek, &z.startDay, &z.startTime) ||
        !r.Take(',') || !r.Rule(&z.endMonth, &z.endWeek, &z.endDay, &z.endTime) || !r.AtEnd())
      return 0;
  }
  *zone = z;
  return 1;
}

}  // namespace

int HostTimeZoneParse(const std::string& name, HostTimeZone* zone) {
  *zone = HostTimeZone{};
  // *zone was reset just above, so every return 0 below leaves UTC in place; an empty name also
  // counts as UTC.
  if (name.empty() || name == "UTC" || name == "GMT" || name == "Z") return 1;
  if (name[0] == '+' || name[0] == '-') {
    std::string digits;
    for (char c : name.substr(1))
      if (c != ':') digits += c;
    // Colons are dropped and exactly four digits must remain: "+01:00" becomes "0100", giving
    // 3600, and "-0530" gives -19800. Unlike in POSIX, the sign here means east of UTC.
    if (digits.size() != 4 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    int seconds = std::stoi(digits.substr(0, 2)) * 3600 + std::stoi(digits.substr(2)) * 60;
    zone->standard = name[0] == '-' ? -seconds : seconds;
    return 1;
  }
  if (ParsePosix(name, zone)) return 1;
  // A name containing ".." or starting with '/' is refused, so the lookup stays below the zoneinfo
  // folder.
  if (name.find("..") != std::string::npos || name[0] == '/') return 0;
  std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
  if (!in) return 0;
  std::stringstream content;
  content << in.rdbuf();
  std::string data = content.str();
  // A TZif file of version 2 or later ends with "\n<POSIX rule>\n".
  if (data.size() < 3 || data.compare(0, 4, "TZif") != 0 || data.back() != '\n') return 0;
  // The search starts before the final newline, so it finds the newline in front of the rule; the
  // substr then drops both newlines. An empty footer line yields "", which ParsePosix rejects.
  size_t start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) return 0;
  return ParsePosix(data.substr(start + 1, data.size() - start - 2), zone);
}

int32_t HostTimeZoneOffset(const HostTimeZone& zone, int64_t utc) {
  if (!zone.hasDaylight) return zone.standard;
  // The year comes from local standard time. The day index is floored, so instants before 1970
  // land in the right year.
  int year = int(CivilDateFromDays(CivilFloorDiv(utc + zone.standard, 86400)).year);
  // The start rule is stated in standard time and the end rule in daylight time, each turned into
  // UTC with the offset in force before its switch. For CET (3600/7200), M3.5.0 at 7200 and
  // M10.5.0/3 at 10800 both fall at 01:00 UTC.
  int64_t start = RuleLocal(year, zone.startMonth, zone.startWeek, zone.startDay, zone.startTime) - zone.standard;
  int64_t end = RuleLocal(year, zone.endMonth, zone.endWeek, zone.endDay, zone.endTime) - zone.daylight;
  // When start comes after end within the year, as in southern zones, daylight time holds outside
  // the span [end, start).
  bool inDaylight = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
  return inDaylight ? zone.daylight : zone.standard;
}
