/*
 * Checks that an exception escaping a with_lock callback poisons the guarded value, so later calls
 * skip their callbacks, while an exception caught inside the callback leaves it usable.
 */
#include "base/poisonable_mutex.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace kolvi {
namespace {

TEST(PoisonableMutex, AnEscapingExceptionRefusesEveryLaterAccess) {
  PoisonableMutex<std::map<int, int>> map;
  EXPECT_TRUE(map.with_lock([](auto& m) { m[1] = 10; }));
  EXPECT_EQ(map.with_lock([](auto& m) { return m.at(1); }), 10);
  EXPECT_FALSE(map.poisoned());

  EXPECT_THROW(map.with_lock([](auto& m) {
    m[2] = 20;
    throw std::runtime_error("half done");
  }), std::runtime_error);
  EXPECT_TRUE(map.poisoned());

  bool ran = false;
  // Once poisoned, a void callback's call reports false and a value-returning one's gives nullopt;
  // ran staying false shows neither callback ran.
  EXPECT_FALSE(map.with_lock([&](auto&) { ran = true; }));
  EXPECT_EQ(map.with_lock([&](auto& m) { ran = true; return m.size(); }), std::nullopt);
  EXPECT_FALSE(ran);
}

TEST(PoisonableMutex, AnExceptionCaughtInsideDoesNotPoison) {
  PoisonableMutex<int> value(1);
  value.with_lock([](int& v) {
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      v = 2;
    }
  });
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(value.with_lock([](int& v) { return v; }), 2);
}

}  // namespace
}  // namespace kolvi
