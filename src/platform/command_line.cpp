#include "platform/command_line.h"

#include <algorithm>

namespace pondix::platform {

namespace {

bool SameAsciiText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char X = A[i], Y = B[i];
    if (X >= 'A' && X <= 'Z') X = char(X + 32);
    if (Y >= 'A' && Y <= 'Z') Y = char(Y + 32);
    if (X != Y) return false;
  }
  return true;
}

}  // namespace

TCommandLine::TCommandLine(std::vector<std::string> Words, std::string_view SwitchPrefixes) {
  // A dash and a digit is a negative number, no switch: no option's name
  // starts with a digit, and "--trash-days -1" should read as a bad value.
  auto IsSwitch = [&](const std::string& Word) {
    if (Word == "--") return true;  // not a value either
    if (Word.size() > 1 && Word[0] == '-' && Word[1] >= '0' && Word[1] <= '9') return false;
    return !Word.empty() && SwitchPrefixes.find(Word[0]) != std::string_view::npos;
  };
  for (size_t i = 0; i < Words.size(); ++i) {
    const std::string& Word = Words[i];
    if (Word == "--") {
      for (++i; i < Words.size(); ++i) Plain.emplace_back(i, Words[i]);
      break;
    }
    if (!IsSwitch(Word)) {
      Plain.emplace_back(i, Word);
      continue;
    }
    size_t Skip = 1;
    if (Word[0] == '-') {
      while (Skip < Word.size() && Word[Skip] == '-') ++Skip;
    }
    std::string Rest = Word.substr(Skip);
    if (Rest.empty() || Rest[0] == '=') continue;
    TSwitch Item;
    Item.Position = i;
    size_t Equals = Rest.find('=');
    if (Equals != std::string::npos) {
      Item.Name = Rest.substr(0, Equals);
      Item.HasValue = true;
      Item.Value = Rest.substr(Equals + 1);
    } else if (i + 1 < Words.size() && !IsSwitch(Words[i + 1])) {
      Item.Name = Rest;
      Item.HasValue = true;
      Item.ValueIsNextWord = true;
      Item.Value = Words[++i];
    } else {
      Item.Name = Rest;
    }
    Item.Typed = Word.substr(0, Skip) + Item.Name;
    Switches.push_back(std::move(Item));
  }
}

const TCommandLine::TSwitch* TCommandLine::Find(std::string_view Name) const {
  for (const TSwitch& Item : Switches) {
    if (SameAsciiText(Item.Name, Name)) return &Item;
  }
  return nullptr;
}

bool TCommandLine::Value(std::string_view Name, std::string_view Description,
                         std::string& Value) {
  Asked.push_back({std::string(Name), std::string(Description), true});
  const TSwitch* Item = Find(Name);
  if (Item == nullptr || !Item->HasValue || Item->TakenAsFlag || Item->Value.empty()) return false;
  Value = Item->Value;
  return true;
}

bool TCommandLine::Flag(std::string_view Name, std::string_view Description) {
  Asked.push_back({std::string(Name), std::string(Description), false});
  // Every occurrence gives its next word back, not only the first: in
  // "--sound a --sound b" both a and b are plain arguments.
  for (TSwitch& Item : Switches) {
    if (Item.ValueIsNextWord && SameAsciiText(Item.Name, Name)) Item.TakenAsFlag = true;
  }
  const TSwitch* Item = Find(Name);
  return Item != nullptr && (!Item->HasValue || Item->TakenAsFlag);
}

std::vector<std::string> TCommandLine::Values(std::string_view Name,
                                              std::string_view Description) {
  Asked.push_back({std::string(Name), std::string(Description), true});
  std::vector<std::string> Found;
  for (const TSwitch& Item : Switches) {
    if (Item.HasValue && !Item.TakenAsFlag && !Item.Value.empty() && SameAsciiText(Item.Name, Name))
      Found.push_back(Item.Value);
  }
  return Found;
}

std::vector<std::string> TCommandLine::PlainArguments() const {
  std::vector<std::pair<size_t, std::string>> Found = Plain;
  for (const TSwitch& Item : Switches) {
    if (Item.TakenAsFlag) Found.emplace_back(Item.Position + 1, Item.Value);
  }
  std::sort(Found.begin(), Found.end());
  std::vector<std::string> Words;
  for (auto& [Position, Word] : Found) Words.push_back(std::move(Word));
  return Words;
}

std::vector<TCommandLine::TMisfit> TCommandLine::Misfits() const {
  std::vector<TMisfit> Found;
  for (const TSwitch& Item : Switches) {
    if (Item.TakenAsFlag) continue;
    bool Known = false;
    bool FormAsked = false;
    for (const TDescription& Question : Asked) {
      if (!SameAsciiText(Question.Name, Item.Name)) continue;
      Known = true;
      if (Question.TakesValue == Item.HasValue) FormAsked = true;
    }
    const bool Empty = FormAsked && Item.HasValue && Item.Value.empty();
    if (FormAsked && !Empty) continue;
    TMisfit Misfit;
    Misfit.Kind = !Known          ? TMisfit::mkUnknown
                  : Empty         ? TMisfit::mkEmptyValue
                  : Item.HasValue ? TMisfit::mkTakesNoValue
                                  : TMisfit::mkNeedsValue;
    Misfit.Name = Item.Name;
    Misfit.Typed = Item.Typed;
    Misfit.Value = Item.Value;
    Found.push_back(std::move(Misfit));
  }
  return Found;
}

}  // namespace pondix::platform
