// Guarded<T>: a holder that leaves by an exception breaks the cell for good.
#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/guarded.h"

namespace kavro::rt {
namespace {

TEST(Guarded, AHolderThatThrowsBreaksTheLockForGood) {
  Guarded<int> cell(1);
  try {
    auto v = cell.lock();
    ASSERT_TRUE(v);
    **v = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(cell.lock());
  EXPECT_FALSE(cell.lock());
  EXPECT_EQ(*cell.lock_anyway(), 2);
  // A holder that leaves normally during someone else's unwinding does not break it.
  Guarded<int> other(1);
  struct Reader {
    Guarded<int>* c;
    ~Reader() { (void)c->lock(); }
  };
  try {
    Reader r{&other};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(other.lock());
}

}  // namespace
}  // namespace kavro::rt
