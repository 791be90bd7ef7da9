/* Calendar arithmetic on the proleptic Gregorian calendar: days since
 * 1970-01-01 from a civil date and back (Howard Hinnant's algorithms), valid
 * for dates before 1970 as well. Plain C, so that the database's NOW()
 * extension (a C module) shares it with the clock service and the host. */
#ifndef KOVA_CIVIL_H
#define KOVA_CIVIL_H
#include <stdint.h>

struct CivilDate {
  int64_t year;
  unsigned month; /* 1-12 */
  unsigned day;   /* 1-31 */
};

/* a / b rounded towards minus infinity (b > 0). */
static inline int64_t CivilFloorDiv(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

/* Days from 1970-01-01 to the date y-m-d (m 1-12, d 1-31). */
static inline int64_t CivilDaysFromDate(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = CivilFloorDiv(y, 400);
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}

/* The date that lies days after 1970-01-01 (before it when negative). */
static inline struct CivilDate CivilDateFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = CivilFloorDiv(z, 146097);
  const unsigned doe = (unsigned)(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  struct CivilDate r;
  r.day = doy - (153 * mp + 2) / 5 + 1;
  r.month = mp < 10 ? mp + 3 : mp - 9;
  r.year = (int64_t)yoe + era * 400 + (r.month <= 2);
  return r;
}

/* The weekday of a day count, 0 = Sunday (1970-01-01 was a Thursday). */
static inline int CivilWeekday(int64_t days) { return (int)(((days % 7) + 11) % 7); }

#endif
