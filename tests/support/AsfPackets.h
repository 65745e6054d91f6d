#pragma once
// The data packets of an ASF file as bytes, so that a test can damage exactly one field: each
// payload's presentation time (milliseconds, the preroll included) and where it lies in the
// file. Reads the layout FFmpeg's ASF muxer writes (fixed-size packets after the data object
// header); it is a test helper, not a general ASF parser.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

struct AsfPayload {
  size_t packet = 0;        // number of the data packet holding it
  size_t timeOffset = 0;    // file offset of its 4-byte presentation time
  size_t dataOffset = 0;    // file offset of its media bytes
  uint32_t dataLength = 0;
  uint32_t time = 0;        // presentation time as stored, in ms
};

struct AsfLayout {
  bool valid = false;
  size_t firstPacket = 0;   // file offset of data packet 0
  uint32_t packetSize = 0;
  size_t packets = 0;
  uint32_t prerollMs = 0;
  std::vector<AsfPayload> payloads;
};

namespace asfdetail {

inline uint64_t Little(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
inline int FieldBytes(int type) { return type == 3 ? 4 : type; }  // 0, 1, 2 or 4 bytes

inline size_t FindGuid(const std::string& b, const unsigned char (&guid)[16]) {
  return b.find(std::string(reinterpret_cast<const char*>(guid), 16));
}

}  // namespace asfdetail

inline AsfLayout ReadAsfLayout(const std::string& b) {
  using namespace asfdetail;
  static const unsigned char kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                    0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  static const unsigned char kData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  AsfLayout layout;
  const size_t props = FindGuid(b, kFileProperties);
  const size_t data = FindGuid(b, kData);
  if (props == std::string::npos || data == std::string::npos || props + 104 > b.size()) {
    return layout;
  }
  layout.prerollMs = static_cast<uint32_t>(Little(b, props + 80, 4));
  layout.packetSize = static_cast<uint32_t>(Little(b, props + 92, 4));
  layout.firstPacket = data + 50;
  if (layout.packetSize == 0) return layout;
  for (size_t start = layout.firstPacket; start + layout.packetSize <= b.size();
       start += layout.packetSize, ++layout.packets) {
    size_t p = start;
    const uint8_t ec = static_cast<uint8_t>(b[p]);
    if (ec & 0x80) p += 1 + (ec & 0x0F);
    const uint8_t lengthFlags = static_cast<uint8_t>(b[p++]);
    const uint8_t propertyFlags = static_cast<uint8_t>(b[p++]);
    p += FieldBytes((lengthFlags >> 5) & 3) + FieldBytes((lengthFlags >> 1) & 3);
    const size_t paddingBytes = FieldBytes((lengthFlags >> 3) & 3);
    const uint64_t padding = Little(b, p, static_cast<int>(paddingBytes));
    p += paddingBytes + 4 + 2;  // send time, duration
    const bool multiple = lengthFlags & 1;
    size_t count = 1;
    int payloadLengthType = 0;
    if (multiple) {
      const uint8_t payloadFlags = static_cast<uint8_t>(b[p++]);
      count = payloadFlags & 0x3F;
      payloadLengthType = (payloadFlags >> 6) & 3;
    }
    const size_t end = start + layout.packetSize - padding;
    for (size_t k = 0; k < count && p < end; ++k) {
      AsfPayload payload;
      payload.packet = layout.packets;
      p += 1;  // stream number
      p += FieldBytes((propertyFlags >> 4) & 3) + FieldBytes((propertyFlags >> 2) & 3);
      const int replicatedBytes = FieldBytes(propertyFlags & 3);
      const uint64_t replicated = Little(b, p, replicatedBytes);
      p += replicatedBytes;
      if (replicated >= 8) payload.timeOffset = p + 4;
      p += replicated;
      uint64_t length = end - p;
      if (multiple) {
        const int lengthBytes = FieldBytes(payloadLengthType);
        length = Little(b, p, lengthBytes);
        p += lengthBytes;
      }
      payload.dataOffset = p;
      payload.dataLength = static_cast<uint32_t>(length);
      if (payload.timeOffset != 0) {
        payload.time = static_cast<uint32_t>(Little(b, payload.timeOffset, 4));
        layout.payloads.push_back(payload);
      }
      p += length;
    }
  }
  layout.valid = !layout.payloads.empty();
  return layout;
}

inline void StoreTime(std::string& bytes, const AsfPayload& payload, uint32_t timeMs) {
  for (int i = 0; i < 4; ++i) bytes[payload.timeOffset + i] = static_cast<char>(timeMs >> (8 * i));
}

}  // namespace testsupport
