#include "app/change_burst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pondix {
namespace {

std::vector<std::string> Numbered(int Count) {
  std::vector<std::string> Names;
  for (int i = 1; i <= Count; ++i) Names.push_back("f" + std::to_string(i) + ".txt");
  return Names;
}

std::vector<std::string> NameLines(const std::vector<std::string>& Names) {
  std::vector<std::string> Lines;
  for (const std::string& Name : Names) Lines.push_back("  \u25B3 " + Name);
  return Lines;
}

std::vector<std::string> Joined(std::vector<std::string> First,
                                const std::vector<std::string>& Rest) {
  First.insert(First.end(), Rest.begin(), Rest.end());
  return First;
}

TEST(ChangeBurst, EveryNameOnceUpToTheLimitThenTheCount) {
  const std::vector<std::string> Ten = Numbered(10);
  const std::vector<std::string> TwentyFive = Numbered(25);
  const struct {
    const char* What;
    std::vector<std::string> Reported;
    std::vector<std::string> Lines;
  } Cases[] = {
      {"nothing, no line", {}, {}},
      {"one change, one line as ever", {"docs/a.txt"}, {"[09:05:03] \u25B3 docs/a.txt"}},
      {"one name reported three times", {"a.txt", "a.txt", "a.txt"}, {"[09:05:03] \u25B3 a.txt"}},
      {"six files made at once: a count and every name, in the order reported",
       {"f.txt", "b.txt", "e.txt", "c.txt", "a.txt", "d.txt"},
       Joined({"[09:05:03] \u25B3 6 local changes"},
              NameLines({"f.txt", "b.txt", "e.txt", "c.txt", "a.txt", "d.txt"}))},
      {"names reported again count once",
       {"a.txt", "b.txt", "a.txt", "b.txt"},
       Joined({"[09:05:03] \u25B3 2 local changes"}, NameLines({"a.txt", "b.txt"}))},
      {"ten: every one named", Ten, Joined({"[09:05:03] \u25B3 10 local changes"}, NameLines(Ten))},
      {"eleven: ten named and one more", Numbered(11),
       Joined(Joined({"[09:05:03] \u25B3 11 local changes"}, NameLines(Ten)),
              {"  \u2026 and 1 more"})},
      {"twenty-five, each twice", Joined(TwentyFive, TwentyFive),
       Joined(Joined({"[09:05:03] \u25B3 25 local changes"}, NameLines(Ten)),
              {"  \u2026 and 15 more"})},
      {"a name with a percent sign is no placeholder",
       {"100%.txt", "%"},
       Joined({"[09:05:03] \u25B3 2 local changes"}, NameLines({"100%.txt", "%"}))},
  };
  for (const auto& Case : Cases) {
    TChangeBurst Burst;
    for (const std::string& Name : Case.Reported) Burst.Add(Name);
    EXPECT_EQ(Burst.TakeLines("09:05:03"), Case.Lines) << Case.What;
    // Taken: the next round starts empty.
    EXPECT_TRUE(Burst.Empty()) << Case.What;
    EXPECT_TRUE(Burst.TakeLines("09:05:04").empty()) << Case.What;
  }
}

// A name of one round that comes again in the next is announced again.
TEST(ChangeBurst, RoundsAreApart) {
  TChangeBurst Burst;
  for (const std::string& Name : Numbered(12)) Burst.Add(Name);
  Burst.TakeLines("09:05:03");
  Burst.Add("f12.txt");
  EXPECT_EQ(Burst.TakeLines("09:05:05"), std::vector<std::string>{"[09:05:05] \u25B3 f12.txt"});
}

}  // namespace
}  // namespace pondix
