// HTTP dates (the Date header): the one form servers send is read, every
// other text is refused rather than misread.
#include "misc/timefmt.hpp"

#include <gtest/gtest.h>

namespace orv::misc {
namespace {

using namespace std::chrono;

TEST(HTTPDate, ReadsTheFixedFormOnly) {
  const SysTime nov1994 = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), nov1994);
  EXPECT_EQ(ParseHTTPDate("Thu, 29 Feb 2024 23:59:59 GMT"), sys_days(2024y / February / 29) + 23h + 59min + 59s);
  for (const char* bad :
       {"Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850
        "Sun Nov  6 08:49:37 1994",        // asctime
        "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 31 Feb 2023 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 06 Nov 19x4 08:49:37 GMT", ""}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

TEST(HTTPDate, FormatsWhatItReads) {
  const SysTime t = sys_days(2027y / January / 4) + 10h + 27min + 1s;
  EXPECT_EQ(FormatHTTPDate(t + 400ms), "Mon, 04 Jan 2027 10:27:01 GMT");
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t);
}

}  // namespace
}  // namespace orv::misc
