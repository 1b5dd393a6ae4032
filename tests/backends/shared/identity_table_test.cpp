// The table every backend maps its platform objects to `ble::` objects with, held weakly (objects
// found by address) and strongly (objects found by path or handle).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backends/shared/identity_table.hpp"

namespace nearby::backend {
namespace {

struct Wrapper {
  int id;
};

class MadeWrappers {
 public:
  auto maker() {
    return [this] { return std::make_shared<Wrapper>(Wrapper{++made_}); };
  }
  int made() const { return made_; }

 private:
  int made_ = 0;
};

TEST(WeakIdentityTable, SameObjectSameWrapperNewObjectNewWrapper) {
  IdentityTable<const void*, Wrapper> table;
  int objects[2] = {0, 0};
  MadeWrappers wrappers;

  auto first = table.findOrMake(&objects[0], wrappers.maker());
  EXPECT_EQ(table.findOrMake(&objects[0], wrappers.maker()), first);
  auto second = table.findOrMake(&objects[1], wrappers.maker());
  EXPECT_NE(second, first);
  EXPECT_EQ(wrappers.made(), 2);
  EXPECT_EQ(table.find(&objects[1]), second);
  EXPECT_TRUE(table.holds(&objects[0], first));
  EXPECT_FALSE(table.holds(&objects[0], second));

  // Once nobody holds a wrapper the object's identity finds nothing, and a later object at the
  // same address gets a wrapper of its own.
  first.reset();
  EXPECT_EQ(table.find(&objects[0]), nullptr);
  EXPECT_EQ(table.liveCount(), 1u);
  auto again = table.findOrMake(&objects[0], wrappers.maker());
  EXPECT_EQ(again->id, 3);
  EXPECT_EQ(table.liveCount(), 2u);
}

TEST(WeakIdentityTable, VisitsOnlyLiveWrappers) {
  IdentityTable<int, Wrapper> table;
  MadeWrappers wrappers;
  auto kept = table.findOrMake(1, wrappers.maker());
  table.findOrMake(2, wrappers.maker());  // dropped at once
  std::vector<int> visited;
  table.forEach([&](int key, const std::shared_ptr<Wrapper>& wrapper) {
    EXPECT_EQ(wrapper, kept);
    visited.push_back(key);
  });
  EXPECT_EQ(visited, std::vector<int>{1});
  EXPECT_EQ(table.erase(2), nullptr);
  EXPECT_EQ(table.erase(1), kept);
  EXPECT_EQ(table.find(1), nullptr);
}

using StrongTable = IdentityTable<std::string, Wrapper, Holding::strong>;

TEST(StrongIdentityTable, KeepsWrappersUntilErased) {
  StrongTable table;
  MadeWrappers wrappers;
  const int firstId = table.findOrMake("/dev_a", wrappers.maker())->id;
  // Nobody else holds the wrapper, yet the path still finds it.
  ASSERT_NE(table.find("/dev_a"), nullptr);
  EXPECT_EQ(table.find("/dev_a")->id, firstId);
  EXPECT_EQ(table.findOrMake("/dev_a", wrappers.maker())->id, firstId);
  EXPECT_EQ(wrappers.made(), 1);
  EXPECT_EQ(table.find("/dev_b"), nullptr);

  auto erased = table.erase("/dev_a");
  ASSERT_NE(erased, nullptr);
  EXPECT_EQ(erased->id, firstId);
  EXPECT_EQ(table.erase("/dev_a"), nullptr);
  EXPECT_EQ(table.liveCount(), 0u);

  // A new object at the same path is a new wrapper, and the old one is no longer the table's.
  auto fresh = table.findOrMake("/dev_a", wrappers.maker());
  EXPECT_NE(fresh->id, firstId);
  EXPECT_FALSE(table.holds("/dev_a", erased));
  EXPECT_TRUE(table.holds("/dev_a", fresh));
  EXPECT_FALSE(table.holds("/dev_a", nullptr));
  EXPECT_FALSE(table.holds("/dev_b", fresh));
}

TEST(StrongIdentityTable, VisitingMayChangeTheTable) {
  StrongTable table;
  MadeWrappers wrappers;
  for (const char* path : {"/dev_c", "/dev_a", "/dev_b"}) table.findOrMake(path, wrappers.maker());

  // What a visit erases or adds does not disturb the walk, which covers the table as it stood.
  std::vector<std::string> visited;
  table.forEach([&](const std::string& path, const std::shared_ptr<Wrapper>&) {
    visited.push_back(path);
    table.erase(path);
    if (path == "/dev_a") table.findOrMake("/dev_0", wrappers.maker());
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"/dev_a", "/dev_b", "/dev_c"}));
  EXPECT_EQ(table.liveCount(), 1u);
  EXPECT_NE(table.find("/dev_0"), nullptr);
}

TEST(StrongIdentityTable, TakeAllAndClearEmptyTheTable) {
  StrongTable table;
  MadeWrappers wrappers;
  auto b = table.findOrMake("/b", wrappers.maker());
  auto a = table.findOrMake("/a", wrappers.maker());

  auto taken = table.takeAll();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], std::make_pair(std::string("/a"), a));
  EXPECT_EQ(taken[1], std::make_pair(std::string("/b"), b));
  EXPECT_EQ(table.liveCount(), 0u);
  EXPECT_EQ(table.find("/a"), nullptr);

  table.findOrMake("/a", wrappers.maker());
  table.clear();
  EXPECT_EQ(table.find("/a"), nullptr);
  EXPECT_TRUE(table.takeAll().empty());
}

}  // namespace
}  // namespace nearby::backend
