// Time zones of scripted dialogs.
#include <gtest/gtest.h>

#include "host_timezone.h"

namespace {

// Each case pairs a zone text with a UTC second and the offset, in seconds east of UTC, that
// HostTimeZoneOffset must give. For example, "-0530" is -(5*3600 + 30*60) = -19800. The Berlin
// rows sit one second on either side of each switch, so an offset that changes a second early or
// late fails.
TEST(HostTimeZone, OffsetsAcrossTheYearAndAtTheSwitches) {
  struct Case {
    const char* zone;
    int64_t utc;
    int32_t offset;
  } cases[] = {
      {"UTC", 1767614400, 0},
      {"+01:00", 1767614400, 3600},
      {"-0530", 1767614400, -19800},
      {"Europe/Berlin", 1767614400, 3600},     // January
      {"Europe/Berlin", 1774745999, 3600},     // 2026-03-29 00:59:59 UTC
      {"Europe/Berlin", 1774746000, 7200},     // 01:00:00 UTC: summer time
      {"Europe/Berlin", 1792889999, 7200},     // 2026-10-25 00:59:59 UTC
      {"Europe/Berlin", 1792890000, 3600},     // 01:00:00 UTC: winter time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000, 7200},
      {"Australia/Sydney", 1767614400, 39600},  // southern summer
      {"Australia/Sydney", 1783166461, 36000},
      {"Asia/Kolkata", 1783166461, 19800},
      {"America/New_York", 1783166461, -14400},
      {"America/New_York", 1767614400, -18000},
  };
  for (const Case& c : cases) {
    HostTimeZone zone;
    ASSERT_EQ(HostTimeZoneParse(c.zone, &zone), 1) << c.zone;
    EXPECT_EQ(HostTimeZoneOffset(zone, c.utc), c.offset) << c.zone << " at " << c.utc;
  }
}

TEST(HostTimeZone, RefusesWhatItCannotRead) {
  for (const char* name : {"Mars/Olympus", "../../etc/passwd", "/etc/localtime", "+1", "+01:0x", "CET-1CEST,M13.5.0,M10.5.0",
                           "CET-1CEST,M3.5.0", "AB-1", "CET-99999999999", "CET-1:99999999999",
                           "CET-1CEST,M3.5.0/99999999999,M10.5.0", "CET-1CEST,M99999999999.5.0,M10.5.0"}) {
    HostTimeZone zone;
    // The 99 is set first so the check below shows that a refused parse also resets standard to 0,
    // instead of leaving the caller's zone as it was.
    zone.standard = 99;
    EXPECT_EQ(HostTimeZoneParse(name, &zone), 0) << name;
    EXPECT_EQ(zone.standard, 0) << name;
  }
}

}  // namespace
