/*
 * Writes time line stretches and event stretches as JSON objects through a JsonWriter, with times
 * in ISO form and the spelling of seconds left to the caller's JsonSeconds, which Seconds applies
 * in one place.
 */
#include "export/ArchiveJson.h"

#include "export/TimeText.h"

namespace clip {
namespace {

constexpr int kMillisecondPlaces = 3;

JsonWriter& Seconds(JsonWriter& json, double value, JsonSeconds style) {
  return style == JsonSeconds::kMilliseconds ? json.Decimal(value, kMillisecondPlaces)
                                             : json.Number(value);
}

}  // namespace

void WriteStretchJson(JsonWriter& json, const Stretch& s, JsonSeconds seconds) {
  json.BeginObject();
  json.Key("kind").String(StretchKindName(s));
  json.Key("start").String(FormatIso(s.start));
  json.Key("end").String(FormatIso(s.end));
  json.Key("seconds");
  Seconds(json, static_cast<double>(s.Length()) / platform::kUnitsPerSecond, seconds);
  if (s.clockStep) {
    // Signed: a step back ends before it starts.
    json.Key("stepSeconds");
    // Each time becomes a double before the subtraction, so the difference can go below zero: a
    // clock set back by two seconds gives -2.
    Seconds(json, (static_cast<double>(s.end) - static_cast<double>(s.start)) / platform::kUnitsPerSecond,
            seconds);
  }
  // An outage has no minute slots to name, so these two keys are left out.
  if (s.kind != Stretch::Kind::kOutage) {
    json.Key("firstMinute").Int(s.firstMinute).Key("minutes").Int(s.minutes);
  }
  json.EndObject();
}

platform::FILETIME EventLength(const archive::EventStretch& s, platform::FILETIME now) {
  if (!s.Lasting()) return platform::FILETIME{s.LengthTenths()} * platform::kUnitsPerTenth;
  // A start later than now gives 0 rather than a negative length.
  return now > s.start.utc ? now - s.start.utc : 0;
}

void WriteEventJson(JsonWriter& json, const archive::EventStretch& s, platform::FILETIME now,
                    JsonSeconds seconds) {
  const bool lasting = s.Lasting();
  const platform::FILETIME length = EventLength(s, now);
  json.BeginObject();
  json.Key("kind").String(archive::StretchKindName(s.kind));
  json.Key("start").String(FormatIso(s.start.utc));
  json.Key("end");
  if (lasting) {
    json.Null();
  } else {
    json.String(FormatIso(s.EndUtc()));
  }
  // In whole tenths, the events file's unit.
  json.Key("seconds");
  // The integer division drops what is below a tenth: 12.37 seconds become 123 tenths and are
  // written from 12.3.
  Seconds(json, static_cast<double>(length / platform::kUnitsPerTenth) / 10.0, seconds);
  json.Key("lasting").Bool(lasting);
  json.Key("minute").Int(s.start.minuteIndex).Key("tenth").Int(s.start.tenth);
  json.EndObject();
}

}  // namespace clip
