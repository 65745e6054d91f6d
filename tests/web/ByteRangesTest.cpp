// Range headers as RFC 9110 reads them, for a clip of 1000 bytes: the satisfiable ranges in the
// order asked, none (416), or the header ignored (the whole clip).
#include <gtest/gtest.h>

#include "web/ByteRanges.h"

namespace web {
namespace {

TEST(ByteRangesTest, HeadersForAThousandBytes) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* header;
    std::optional<R> want;  // nullopt: ignored
  };
  const Case cases[] = {
      {"bytes=0-0", R{{0, 0}}},
      {"bytes=0-", R{{0, 999}}},
      {"bytes=990-5000", R{{990, 999}}},
      {"bytes=-10", R{{990, 999}}},
      {"bytes=-5000", R{{0, 999}}},
      {"Bytes = 1-2 ,  5-6", R{{1, 2}, {5, 6}}},
      {"bytes=1-2,,5-6", R{{1, 2}, {5, 6}}},
      {"bytes=1000-", R{}},
      {"bytes=-0", R{}},
      {"bytes=1000-1000,2000-", R{}},
      {"bytes=99999999999999999999999-", R{}},
      {"bytes=0-99999999999999999999999", R{{0, 999}}},
      {"bytes=5-2", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=1", std::nullopt},
      {"bytes=a-b", std::nullopt},
      {"bytes=+1-2", std::nullopt},
      {"bytes 0-1", std::nullopt},
      {"items=0-1", std::nullopt},
      {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = ParseByteRanges(c.header, 1000);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (!got) continue;
    R pairs;
    for (const ByteRange& r : *got) pairs.emplace_back(r.first, r.last);
    EXPECT_EQ(pairs, *c.want) << c.header;
  }
}

}  // namespace
}  // namespace web
