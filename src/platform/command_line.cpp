#include "platform/command_line.h"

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
  auto IsSwitch = [&](const std::string& Word) {
    return !Word.empty() && SwitchPrefixes.find(Word[0]) != std::string_view::npos;
  };
  for (size_t i = 0; i < Words.size(); ++i) {
    const std::string& Word = Words[i];
    if (!IsSwitch(Word)) continue;  // plain arguments are ignored
    size_t Skip = 1;
    if (Word[0] == '-') {
      while (Skip < Word.size() && Word[Skip] == '-') ++Skip;
    }
    std::string Rest = Word.substr(Skip);
    if (Rest.empty() || Rest[0] == '=') continue;
    TSwitch Item;
    size_t Equals = Rest.find('=');
    if (Equals != std::string::npos) {
      Item.Name = Rest.substr(0, Equals);
      Item.HasValue = true;
      Item.Value = Rest.substr(Equals + 1);
    } else if (i + 1 < Words.size() && !IsSwitch(Words[i + 1])) {
      Item.Name = Rest;
      Item.HasValue = true;
      Item.Value = Words[++i];
    } else {
      Item.Name = Rest;
    }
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
  Asked.push_back({std::string(Name), std::string(Description)});
  const TSwitch* Item = Find(Name);
  if (Item == nullptr || !Item->HasValue) return false;
  Value = Item->Value;
  return true;
}

std::vector<std::string> TCommandLine::Values(std::string_view Name,
                                              std::string_view Description) {
  Asked.push_back({std::string(Name), std::string(Description)});
  std::vector<std::string> Found;
  for (const TSwitch& Item : Switches) {
    if (Item.HasValue && SameAsciiText(Item.Name, Name)) Found.push_back(Item.Value);
  }
  return Found;
}

bool TCommandLine::Flag(std::string_view Name, std::string_view Description) {
  Asked.push_back({std::string(Name), std::string(Description)});
  const TSwitch* Item = Find(Name);
  return Item != nullptr && !Item->HasValue;
}

}  // namespace pondix::platform
