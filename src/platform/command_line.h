// The command-line reader: splits the words once at start and answers
// questions about options (name=value or name value) and flags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pondix::platform {

class TCommandLine {
 public:
  // Classifies Words (the program's name left out). A word that begins with
  // one of SwitchPrefixes is a switch (but "-" and a digit is a number, so
  // it can be a value): one "/" or all leading "-" come off.
  TCommandLine(std::vector<std::string> Words, std::string_view SwitchPrefixes);

  // The process's own command line, with this system's switch prefixes.
  static TCommandLine FromProcess(int Argc, char** Argv);
  // The switch prefixes of this system: "-/" on Windows, "-" elsewhere
  // (where a leading "/" starts an absolute path).
  static std::string_view NativeSwitchPrefixes();

  // True when the first occurrence of option Name carries a value; Value
  // receives it. Name is compared ignoring ASCII case.
  bool Value(std::string_view Name, std::string_view Description, std::string& Value);
  // True when the first occurrence of Name is a flag without a value.
  bool Flag(std::string_view Name, std::string_view Description);
  // The values of every occurrence of option Name that carries one, in order
  // (a repeatable option).
  std::vector<std::string> Values(std::string_view Name, std::string_view Description);

  struct TDescription {
    std::string Name;
    std::string Text;
    bool TakesValue = false;
  };

  // A switch that no question so far took as given: its name was never
  // asked, or it came in the other form than the one asked.
  struct TMisfit {
    enum TKind { mkUnknown, mkNeedsValue, mkTakesNoValue };
    TKind Kind = mkUnknown;
    std::string Name;  // as typed, prefix removed
    std::string Value;
  };
  // Every misfit switch, in command-line order. Meaningful once every
  // option has been asked about.
  std::vector<TMisfit> Misfits() const;
  // What was asked, for a usage text.
  const std::vector<TDescription>& Descriptions() const { return Asked; }

 private:
  struct TSwitch {
    std::string Name;
    bool HasValue = false;
    std::string Value;
  };
  const TSwitch* Find(std::string_view Name) const;
  std::vector<TSwitch> Switches;
  std::vector<TDescription> Asked;
};

}  // namespace pondix::platform
