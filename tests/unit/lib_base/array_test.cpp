/*
 * Checks the pointer arrays and the two binary buffer types: how capacity grows, which calls
 * assert, who deletes the elements and when bytes are shared or copied. Failed assertions arrive
 * as exceptions thrown by pointer, so the code that catches one also deletes it. tBinaryBuffer
 * handles share one counted block, while TBinaryBuffer holds its own bytes and copies them.
 */
#include "lib_base/array.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib_base/tbinarybuffer.h"

namespace {

// Another kind of exception is not caught here and fails the test by escaping.
template <class F>
void ExpectListAssert(F f) {
  try {
    f();
    ADD_FAILURE() << "no assertion";
  } catch (tAssertException* e) {
    EXPECT_EQ(e->message, nullptr);
    EXPECT_STREQ(e->file, "lib_base/list");
    delete e;
  }
}

// Records the order in which elements die.
struct Tracked {
  explicit Tracked(std::vector<int>* log, int id) : log(log), id(id) {}
  virtual ~Tracked() { log->push_back(id); }
  std::vector<int>* log;
  int id;
};

}  // namespace

// Growth() returns the step to add, not the new capacity. The steps are 2 up to a capacity of 10,
// then 16, then a quarter: 74 + 18 = 92 and 92 + 23 = 115. Above 131072 the step drops to a tenth,
// so 131073 gives 13107.
TEST(tArray, GrowthSteps) {
  tArray<int> a;
  int x = 0;
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) {
    a.Add(&x);
    if (seen.empty() || seen.back() != a.Capacity()) seen.push_back(a.Capacity());
  }
  EXPECT_EQ(seen, (std::vector<int>{2, 4, 6, 8, 10, 26, 42, 58, 74, 92, 115}));
  EXPECT_EQ(tArray<int>::Growth(131072), 32768);
  EXPECT_EQ(tArray<int>::Growth(131073), 13107);
}

TEST(tArray, CapacityAndIndexChecks) {
  tArray<int> never;
  ExpectListAssert([&] { never.Get(0); });

  tArray<int> a;
  int v[3] = {1, 2, 3};
  for (int& i : v) a.Add(&i);
  int cap = a.Capacity();
  a.SetCapacity(cap);
  EXPECT_EQ(a.Capacity(), cap);
  // Three elements do not fit in 2, so the call is refused and leaves count and capacity as they
  // were.
  ExpectListAssert([&] { a.SetCapacity(2); });
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(a.Capacity(), cap);
  ExpectListAssert([&] { a.Get(-1); });
  ExpectListAssert([&] { a.Get(3); });
  ExpectListAssert([&] { a.DeleteAt(3); });

  a.DeleteAt(0);
  EXPECT_EQ(*a[0], 2);
  EXPECT_EQ(*a[1], 3);
  a.Destroy();
  EXPECT_EQ(a.Capacity(), 0);
  EXPECT_EQ(a.Items(), nullptr);
  // With no storage left, asking for 0 must pass without an assertion.
  a.SetCapacity(0);
}

TEST(tArray, OwningArrayDeletesLastFirstPlainOneLeavesThem) {
  std::vector<int> died;
  {
    tAutoArray<Tracked> owning;
    for (int i = 1; i <= 3; ++i) owning.Add(new Tracked(&died, i));
    // A null element is accepted and adds nothing to the log when the array goes.
    owning.Add(nullptr);
  }
  EXPECT_EQ(died, (std::vector<int>{3, 2, 1}));

  died.clear();
  // Declared after died, so it is destroyed before the log it writes to.
  Tracked kept(&died, 9);
  {
    tArray<Tracked> plain;
    plain.Add(&kept);
  }
  EXPECT_TRUE(died.empty());

  tAutoArray<int> arrays;
  // Set before Destroy(), since these elements come from new[] and need delete[].
  arrays.arrayElements = 1;
  arrays.Add(new int[4]);
  arrays.Destroy();  // delete[] (checked by the address sanitizer build)
  EXPECT_EQ(arrays.Count(), 0);
}

TEST(tBinaryBuffer, SharesBytesUntilLastHandle) {
  auto* ref = new tBinaryRef(4);
  EXPECT_EQ(ref->data[3], 0);
  tBinaryList list;
  auto* a = new tBinaryBuffer;
  *a = ref;
  list.Add(a);
  {
    tBinaryBuffer b;
    b = a->ref;
    EXPECT_EQ(ref->references, 2);
  }
  EXPECT_EQ(ref->references, 1);
  a->data()[0] = 7;
  a->resize(6);  // grows: old bytes kept, new ones zero
  EXPECT_EQ(a->size(), 6);
  EXPECT_EQ(a->data()[0], 7);
  EXPECT_EQ(a->data()[5], 0);
  a->resize(2);
  EXPECT_EQ(a->size(), 2);

  tBinaryBuffer empty;
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0);
  empty.resize(3);
  EXPECT_EQ(empty.size(), 3);
}

TEST(tBinaryBuffer, GrowingABlockAbove2MiBIsRefused) {
  tBinaryBuffer big;
  big.resize(0x200001);
  try {
    // The limit of 0x200000 applies to the block that is to grow, not to the first allocation:
    // 0x200001 bytes were granted to an empty buffer, yet one more is refused and the size stays.
    big.resize(0x200002);
    FAIL();
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->message, "Invalid binary buffer len");
    delete e;
  }
  EXPECT_EQ(big.size(), 0x200001);
}

TEST(TBinaryBuffer, SizedWithTrailingZero) {
  TBinaryBuffer b;
  b.SetLength(3);
  ASSERT_NE(b.data, nullptr);
  // A non-zero byte, so that the clearing done by the next SetLength() can be seen.
  b.data[0] = 1;
  b.SetLength(5);
  EXPECT_EQ(b.length, 5u);
  EXPECT_EQ(b.data[0], 0);  // zeroed again
  // Index 5 lies one past the length of 5: the extra zero byte behind the data.
  EXPECT_EQ(b.data[5], 0);
  TBinaryBuffer copy(b);
  EXPECT_NE(copy.data, b.data);
  EXPECT_EQ(copy.length, 5u);
  b.Clear();
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.length, 0u);
}
