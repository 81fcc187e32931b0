/*
 * Seals a saved state and checks the seal before any field is read. The writer's constructor emits
 * magic and version, the fields append to the same buffer, and finish() adds a CRC over all of it.
 * The reader's constructor checks these in turn and narrows its view to the body, so later reads
 * reach neither header nor checksum.
 */
#include "utils/archive.h"

#include <array>

namespace kestrix {
namespace {

constexpr std::size_t kHeaderBytes = 8;   // magic, version
constexpr std::size_t kTrailerBytes = 4;  // checksum

constexpr std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // One step per bit, lowest bit first, which is why the polynomial constant is in its
    // bit-reversed form.
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

std::uint32_t read_u32(std::span<const std::uint8_t> s) {
  return static_cast<std::uint32_t>(s[0]) | static_cast<std::uint32_t>(s[1]) << 8 |
         static_cast<std::uint32_t>(s[2]) << 16 | static_cast<std::uint32_t>(s[3]) << 24;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint32_t, 256> table = crc_table();
  std::uint32_t c = 0xffffffffu;
  for (const std::uint8_t b : bytes) c = table[(c ^ b) & 0xffu] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

StateWriter::StateWriter() {
  put(kStateMagic);
  put(kStateVersion);
}

void StateWriter::put_string(const std::string& s) {
  put(static_cast<std::uint64_t>(s.size()));
  for (const char c : s) put(static_cast<std::uint8_t>(c));
}

void StateWriter::one_nan_in_place(std::span<std::uint8_t> bytes) {
  constexpr std::uint32_t kExponent = 0x7f800000u;
  const std::uint32_t one = std::bit_cast<std::uint32_t>(kOneNan);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // Copied through memcpy because floats can start at any offset in the byte buffer, so they may
    // be unaligned.
    std::uint32_t u = 0;
    std::memcpy(&u, bytes.data() + i, 4);
    // A NaN: exponent all ones, fraction not zero (whatever the sign).
    if ((u & 0x7fffffffu) > kExponent) std::memcpy(bytes.data() + i, &one, 4);
  }
}

std::vector<std::uint8_t> StateWriter::finish() {
  // The checksum is computed before put appends it, so it does not cover itself.
  put(crc32(out_));
  return std::move(out_);
}

StateReader::StateReader(std::span<const std::uint8_t> document) {
  // The size test comes first because read_u32 indexes four bytes without checking.
  if (document.size() < kHeaderBytes || read_u32(document) != kStateMagic)
    fail("not a kestrix tracker state");
  const std::uint32_t version = read_u32(document.subspan(4));
  if (version != kStateVersion)
    throw CorruptState("unsupported tracker state version " + std::to_string(version) +
                       " (this build reads version " + std::to_string(kStateVersion) + ")");
  if (document.size() < kHeaderBytes + kTrailerBytes) fail("state truncated");
  // The smallest document is 12 bytes: end is then 8 and the body is empty.
  const std::size_t end = document.size() - kTrailerBytes;
  if (crc32(document.first(end)) != read_u32(document.subspan(end)))
    fail("state checksum mismatch: the state is damaged");
  body_ = document.subspan(kHeaderBytes, end - kHeaderBytes);
}

std::string StateReader::get_string(std::size_t max_length) {
  const std::size_t n = get_count(1);
  // Checked before the string is allocated.
  if (n > max_length) fail("state string too long");
  const auto s = take(n);
  return std::string(s.begin(), s.end());
}

void StateReader::finish() const {
  if (remaining() != 0) fail("state has trailing bytes");
}

void StateReader::fail(const char* message) {
  throw CorruptState(std::string("invalid tracker state: ") + message);
}

}  // namespace kestrix
