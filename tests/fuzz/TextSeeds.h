/*
 * Gathers text samples in three constant arrays, one for each kind of input: event lines, time
 * texts and configuration files. Each entry is a string view made with the sv suffix, so its
 * length comes from the literal and a NUL byte inside it stays part of the seed. The arrays are
 * inline constexpr, so several source files can include them and share one definition.
 */
#pragma once
// The text fuzz targets' seeds: the cases of the tests of the events file, the time parsers and
// the configuration (tests/archive/EventLogTest.cpp, tests/export/TimeTextTest.cpp,
// tests/platform/ConfigurationTest.cpp), good and bad, so that the fuzzer starts from every
// form the parsers know.
#include <string_view>

namespace fuzzseeds {

using namespace std::string_view_literals;

// The full lines hold six fields parted by tabs, and the two times name one instant: 02:00 UTC at
// -05:00 is 21:00 the day before, here also the year before. Several entries change the first line
// in one place, such as a cut kind, a seventh field or month 13.
inline constexpr std::string_view kEventLines[] = {
    "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0"sv,
    "2026-12-31T23:59:59.9Z\t2026-12-31T23:59:59.9+00:00\t60479\t599\tsilence-end\t42.3"sv,
    "2027-01-01T02:00:00.0Z\t2026-12-31T21:00:00.0-05:00\t0\t0\tstuck-start\t0.0"sv,
    "2026-03-09T20:00:01.1Z\t2026-03-10T01:30:01.1+05:30\t1234\t56\tclipping\t600.0"sv,
    "2026-03-09T20:00:01.0Z\t2026-03-09T20:00:01.0+00:00\t1234\t56\tstuck-end\t0.1"sv,
    "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-st"sv,
    "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t60480\t56\tsilence-start\t0.0"sv,
    "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t600\tsilence-start\t0.0"sv,
    "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t-1\t56\tsilence-start\t0.0"sv,
    "2026-07-01T13:32:05.3\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0"sv,
    "2026-07-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0\textra"sv,
    "2026-13-01T13:32:05.3Z\t2026-07-01T14:32:05.3+01:00\t1234\t56\tsilence-start\t0.0"sv,
    "1600-12-31T23:59:59.9Z\t1600-12-31T23:59:59.9+00:00\t1\t1\tsilence-start\t0.0"sv,
    "2026-12-17T10:00:00.0Z\t2026-12-17T10:00:00.0Z\t7\t0\tclock-step\t36000.0"sv,
};

// Some entries sit on an edge: 00:30+01:00 on 1970-01-01 is 23:30 UTC in 1969, and the last minute
// of 9999 at -23:59 falls in year 10000.
inline constexpr std::string_view kTimes[] = {
    "2026-12-17 14:32"sv, "2026-12-17 14:32:05"sv, "2026-12-17 14:32:05.3"sv, "2026-12-17T14:32:00"sv,
    "2026-12-17T14:32:00Z"sv, "2026-12-17T14:32:00+01:00"sv, "2026-12-17T14:32:00-0530"sv,
    "2026-12-17T14:32:00.250Z"sv, "14:32"sv, "14:32:07"sv, "yesterday 14:32"sv, "today 00:00"sv,
    "now"sv, "now-10m"sv, "now-1h30m"sv, "now+45s"sv, "30s"sv, "5m"sv, "1h30m"sv, "1h2m3s"sv,
    "1.5s"sv, "0s"sv, "5x"sv, "30m1h"sv, "-5m"sv, "2026-12-17"sv, "2026-12-17t14:32:00z"sv,
    "2026-12-17 14:32+01:00"sv, "2026-12-17T14:32:00,25Z"sv, "2026-12-17T14:32:00.123456789Z"sv,
    "2026-12-17T14:32-18:00"sv, "2026-12-17T14:32+19:00"sv, "2026-12-17T14:32 CET"sv,
    "2026-02-30T10:00Z"sv, "2026-12-17T24:00Z"sv, "1970-01-01T00:30+01:00"sv,
    "2026-03-29T01:30"sv, "2026-10-25 01:30"sv, "Thu 12/17/26 14:32:05.3"sv, "12/17/26 14:32"sv,
    "9999-12-31T23:59:59.9999999-23:59"sv, "1601-01-01T00:00Z"sv,
};

// Adjacent literals join before the suffix applies, so a seed split over two source lines is still
// one text.
inline constexpr std::string_view kConfigurations[] = {
    "# station\narchive = /var/lib/velmora2\ndevice = hw:CARD=PCH,DEV=0\n"sv,
    "archive = data/../archive/\n"sv,
    "silence_threshold_db = -50\nsilence_seconds = 10\nstuck_level = yes\n"
    "clipping_tenths_per_minute = 3\non_event = /usr/local/bin/tell # a comment\n"sv,
    "listen = 127.0.0.1:8026\nweb_token = /etc/velmora2/token\nweb_max_exports = 4\n"
    "web_max_export_hours = 24\n"sv,
    "archive = /a\njust words\n"sv, "\n\nsilence = 3\n"sv, "Archive = /a\n"sv, "= /a\n"sv,
    "device =   \n"sv, "device = a\n# x\ndevice = b\n"sv,
    "device = a\narchive = /srv/fx-good\0evil\n"sv, "device = a\r\narchive = /b#c\r\n"sv,
};

}  // namespace fuzzseeds
