// The address tree's UndefinedBehaviorSanitizer meets uninstrumented system
// libraries without false reports, and still reports our own faults.
#include <gtest/gtest.h>

#include <memory>

extern "C" void uninstrumented_release_with_weak_reference();

namespace {

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {
  int value() const { return 7; }
};
struct Other : Base {};

TEST(SanitizerBoundary, AControlBlockOfAnUninstrumentedLibraryIsReleasedWithoutAReport) {
  // Our own release through the same path, so this program carries (and
  // exports) the instrumented copy that the library's call is bound to.
  auto owner = std::make_shared<Derived>();
  std::weak_ptr<Derived> watcher = owner;
  owner.reset();
  EXPECT_TRUE(watcher.expired());
  uninstrumented_release_with_weak_reference();
}

TEST(SanitizerBoundary, AWrongDowncastInOurOwnCodeIsStillFatal) {
  EXPECT_DEATH(
      {
        std::unique_ptr<Base> object = std::make_unique<Other>();
        volatile int seen = static_cast<Derived*>(object.get())->value();
        (void)seen;
      },
      "does not point to an object of type 'Derived'");
}

}  // namespace
