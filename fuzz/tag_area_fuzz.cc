// Throws random areas, capacities, used lengths and sequences of operations
// at the tagged-field area. The area, the append source and the read
// destination each live in a heap buffer of exactly their size, so the
// address sanitizer catches any access outside them. After every operation
// the result and the area are checked against a plain model of the chain.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "doctors/tag_area.h"

namespace {

struct Entry {
  int32_t offset;
  uint8_t tag;
  int32_t length;  // data bytes start at offset + 3
};

void Fail(const char* what) {
  std::fprintf(stderr, "tag_area_fuzz: %s\n", what);
  std::abort();
}

#define CHECK(cond)                     \
  do {                                  \
    if (!(cond)) Fail("check: " #cond); \
  } while (0)

// memcmp and memcpy that accept a null pointer with a zero count.
bool SameBytes(const void* x, const void* y, size_t n) {
  return n == 0 || std::memcmp(x, y, n) == 0;
}
void CopyBytes(void* to, const void* from, size_t n) {
  if (n > 0) std::memcpy(to, from, n);
}

int32_t UsableCapacity(int32_t capacity) { return capacity > 32767 ? 32767 : capacity; }

// The used length a chain check must leave: the walk from 0 stops at the
// used length or at the first entry that does not fit.
int32_t ModelCut(const unsigned char* area, int32_t capacity, int32_t used) {
  int64_t cap = UsableCapacity(capacity);
  int64_t walk = 0;
  while (walk != used) {
    if (walk + 3 > cap) break;
    int16_t length = static_cast<int16_t>(area[walk + 1] | (area[walk + 2] << 8));
    if (length < 0 || walk + 3 + length > cap) break;
    walk += 3 + length;
  }
  return static_cast<int32_t>(walk);
}

// The entries of a sound chain of used length `used`.
std::vector<Entry> ModelEntries(const unsigned char* area, int32_t capacity, int32_t used) {
  std::vector<Entry> entries;
  CHECK(ModelCut(area, capacity, used) == used);
  int32_t walk = 0;
  while (walk != used) {
    int16_t length = static_cast<int16_t>(area[walk + 1] | (area[walk + 2] << 8));
    entries.push_back(Entry{walk, area[walk], length});
    walk += 3 + length;
  }
  return entries;
}

// After an operation that checks the chain: the used length is the model's
// cut of what it was, and the chain is sound.
void ExpectChecked(const unsigned char* area, int32_t capacity, int16_t before, int16_t after) {
  CHECK(after == ModelCut(area, capacity, before));
  CHECK(after >= 0);
  CHECK(after <= (capacity < 0 ? 0 : UsableCapacity(capacity)));
}

// Large areas get their input bytes from here on, below the 32767 bytes that
// the used length can address.
constexpr size_t kLargeFillAt = 32767 - 96;
constexpr size_t kLongEntry = 1000;

enum Op : int { kCheck, kFind, kEntryAt, kRemoveAll, kAppend, kRead, kPlant, kSetUsed, kOpCount };

struct Step {
  int op;
  uint8_t tag;
  int32_t a;  // position, length, or plant offset
  int32_t b;  // destination length, or planted length word
};

int32_t PickCapacity(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return 256;
    case 1:
      return in.ConsumeIntegralInRange<int32_t>(0, 8);
    case 2:
      return in.ConsumeIntegralInRange<int32_t>(INT32_MIN, -1);
    case 3:
      return in.ConsumeIntegralInRange<int32_t>(32760, 33000);
    default:
      return in.ConsumeIntegralInRange<int32_t>(0, 300);
  }
}

int32_t PickOffset(FuzzedDataProvider& in, int32_t capacity) {
  if (in.ConsumeBool()) return in.ConsumeIntegral<int32_t>();
  int32_t hi = capacity < 0 ? 3 : capacity + 3;
  return in.ConsumeIntegralInRange<int32_t>(-3, hi);
}

int32_t PickLength(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegral<int32_t>();
  return in.ConsumeIntegralInRange<int32_t>(-4, 300);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int32_t capacity = PickCapacity(in);
  int16_t used = in.ConsumeBool() ? in.ConsumeIntegral<int16_t>()
                                  : static_cast<int16_t>(in.ConsumeIntegralInRange<int>(
                                        0, capacity > 0 && capacity < 32767 ? capacity : 0));
  std::vector<Step> steps(in.ConsumeIntegralInRange<size_t>(0, 24));
  for (Step& s : steps) {
    s.op = in.ConsumeIntegralInRange<int>(0, kOpCount - 1);
    s.tag = in.ConsumeIntegral<uint8_t>();
    switch (s.op) {
      case kEntryAt:
      case kRead:
        s.a = PickOffset(in, capacity);
        s.b = in.ConsumeIntegralInRange<int32_t>(-3, 80);
        break;
      case kAppend:
        s.a = PickLength(in);
        break;
      case kPlant:
        s.a = PickOffset(in, capacity);
        s.b = in.ConsumeIntegral<int16_t>();
        break;
      case kSetUsed:
        s.b = in.ConsumeIntegral<int16_t>();
        break;
      default:
        break;
    }
  }

  const size_t area_size = capacity > 0 ? static_cast<size_t>(capacity) : 0;
  std::unique_ptr<unsigned char[]> area(new unsigned char[area_size]);
  std::memset(area.get(), 0, area_size);
  std::vector<unsigned char> fill = in.ConsumeRemainingBytes<unsigned char>();
  size_t fill_at = 0;
  if (area_size > kLargeFillAt) {
    // A large area: a chain of long entries up to the input's bytes (each
    // removal and lookup walks the whole chain, so short entries would make
    // a slow input).
    fill_at = kLargeFillAt;
    for (size_t at = 0; at < fill_at; at += kLongEntry) {
      size_t length = (fill_at - at < kLongEntry ? fill_at - at : kLongEntry) - 3;
      area[at] = 0xC8;
      area[at + 1] = static_cast<unsigned char>(length & 0xFF);
      area[at + 2] = static_cast<unsigned char>(length >> 8);
    }
  }
  if (fill_at < area_size) {
    size_t room = area_size - fill_at;
    CopyBytes(area.get() + fill_at, fill.data(), fill.size() < room ? fill.size() : room);
  }
  unsigned char* const a = area.get();

  for (const Step& s : steps) {
    const int16_t before = used;
    switch (s.op) {
      case kCheck: {
        pelmarin::TagCheckChain(a, capacity, &used);
        ExpectChecked(a, capacity, before, used);
        // A second check leaves a sound chain alone.
        int16_t again = used;
        pelmarin::TagCheckChain(a, capacity, &again);
        CHECK(again == used);
        break;
      }
      case kFind: {
        int32_t found = pelmarin::TagFind(a, capacity, &used, s.tag);
        ExpectChecked(a, capacity, before, used);
        int32_t expected = -1;
        for (const Entry& e : ModelEntries(a, capacity, used)) {
          if (e.tag == s.tag) {
            expected = e.offset;
            break;
          }
        }
        CHECK(found == expected);
        break;
      }
      case kEntryAt: {
        int32_t at = pelmarin::TagEntryAt(a, capacity, &used, s.a);
        ExpectChecked(a, capacity, before, used);
        bool starts = false;
        for (const Entry& e : ModelEntries(a, capacity, used)) starts |= e.offset == s.a;
        CHECK(at == (starts ? s.a : -1));
        break;
      }
      case kRemoveAll: {
        int16_t cut = static_cast<int16_t>(ModelCut(a, capacity, used));
        std::vector<unsigned char> old(a, a + area_size);
        std::vector<Entry> kept;
        for (const Entry& e : ModelEntries(a, capacity, cut)) {
          if (e.tag != s.tag) kept.push_back(e);
        }
        CHECK(pelmarin::TagRemoveAll(a, capacity, &used, s.tag) == 1);
        std::vector<Entry> now = ModelEntries(a, capacity, used);
        CHECK(now.size() == kept.size());
        for (size_t i = 0; i < now.size(); ++i) {
          CHECK(now[i].tag == kept[i].tag && now[i].length == kept[i].length);
          CHECK(SameBytes(a + now[i].offset + 3, old.data() + kept[i].offset + 3,
                          static_cast<size_t>(now[i].length)));
        }
        break;
      }
      case kAppend: {
        const size_t source_size = s.a > 0 && s.a <= 40000 ? static_cast<size_t>(s.a) : 0;
        std::unique_ptr<unsigned char[]> source(new unsigned char[source_size]);
        for (size_t i = 0; i < source_size; ++i) source[i] = static_cast<unsigned char>(i * 7);
        std::vector<unsigned char> old(a, a + area_size);
        const int64_t end = static_cast<int64_t>(used) + s.a + 3;
        const bool fits = s.a >= 0 && used >= 0 && end <= UsableCapacity(capacity);
        // Only lengths that fit may reach the source buffer.
        if (fits) CHECK(static_cast<size_t>(s.a) == source_size);
        int32_t result = pelmarin::TagAppend(a, capacity, &used, s.tag, s.a, source.get());
        CHECK(result == (fits ? 1 : 0));
        if (!fits) {
          CHECK(used == before);
          CHECK(SameBytes(old.data(), a, area_size));
          break;
        }
        CHECK(used == end);
        CHECK(SameBytes(old.data(), a, static_cast<size_t>(before)));
        CHECK(a[before] == s.tag);
        CHECK(static_cast<int16_t>(a[before + 1] | (a[before + 2] << 8)) == s.a);
        CHECK(SameBytes(a + before + 3, source.get(), source_size));
        break;
      }
      case kRead: {
        const size_t dest_size = s.b > 0 ? static_cast<size_t>(s.b) : 0;
        std::unique_ptr<unsigned char[]> dest(new unsigned char[dest_size]);
        std::memset(dest.get(), 0xA5, dest_size);
        CHECK(pelmarin::TagRead(a, capacity, &used, s.a, s.b, dest.get()) == 1);
        ExpectChecked(a, capacity, before, used);
        std::vector<unsigned char> expected(dest_size, 0);
        for (const Entry& e : ModelEntries(a, capacity, used)) {
          if (e.offset != s.a) continue;
          size_t length = static_cast<size_t>(e.length);
          CopyBytes(expected.data(), a + e.offset + 3, length < dest_size ? length : dest_size);
        }
        CHECK(SameBytes(expected.data(), dest.get(), dest_size));
        break;
      }
      case kPlant: {
        // Damage: a header with any length word anywhere inside the area.
        if (s.a >= 0 && static_cast<int64_t>(s.a) + 3 <= static_cast<int64_t>(area_size)) {
          a[s.a] = s.tag;
          a[s.a + 1] = static_cast<unsigned char>(s.b & 0xFF);
          a[s.a + 2] = static_cast<unsigned char>((s.b >> 8) & 0xFF);
        }
        break;
      }
      case kSetUsed:
        used = static_cast<int16_t>(s.b);
        break;
    }
  }
  return 0;
}
