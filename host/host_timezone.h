// Time zones of scripted dialogs: the offset from UTC at any instant, from
// "UTC", a fixed offset ("+01:00", "-0530"), a POSIX TZ rule
// ("CET-1CEST,M3.5.0,M10.5.0/3") or a zoneinfo name ("Europe/Berlin", whose
// current rule is read from the footer of its zoneinfo file).
#pragma once
#include <cstdint>
#include <string>

struct HostTimeZone {
  int32_t standard = 0;  // seconds east of UTC
  int32_t daylight = 0;  // seconds east of UTC while daylight-saving time holds
  bool hasDaylight = false;
  // Transition rules "Mm.w.d/time": month 1-12, week 1-5 (5 = last), weekday
  // 0-6 (0 = Sunday), local seconds of the day.
  int startMonth = 0, startWeek = 0, startDay = 0, startTime = 7200;
  int endMonth = 0, endWeek = 0, endDay = 0, endTime = 7200;
};

// Reads a time-zone name. 1 on success, 0 when it cannot be read (*zone is
// then UTC).
int HostTimeZoneParse(const std::string& name, HostTimeZone* zone);
// Seconds east of UTC at the Unix time utc.
int32_t HostTimeZoneOffset(const HostTimeZone& zone, int64_t utc);
