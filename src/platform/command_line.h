// The command-line reader: splits the words once at start and answers
// questions about options (name=value or name value), flags and plain
// arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pondix::platform {

class TCommandLine {
 public:
  // Classifies Words (the program's name left out). A word that begins with
  // one of SwitchPrefixes is a switch (but "-" and a digit is a number, so
  // it can be a value): one "/" or all leading "-" come off. The word "--"
  // ends the switches: every word after it is a plain argument.
  TCommandLine(std::vector<std::string> Words, std::string_view SwitchPrefixes);

  // The process's own command line, with this system's switch prefixes.
  static TCommandLine FromProcess(int Argc, char** Argv);
  // The switch prefixes of this system: "-/" on Windows, "-" elsewhere
  // (where a leading "/" starts an absolute path).
  static std::string_view NativeSwitchPrefixes();

  // True when the first occurrence of option Name carries a value that is
  // not empty; Value receives it. Name is compared ignoring ASCII case. An
  // empty value counts as absent and shows among the misfits.
  bool Value(std::string_view Name, std::string_view Description, std::string& Value);
  // True when the first occurrence of Name is a flag. A plain word after a
  // flag is no value of it: it becomes a plain argument.
  bool Flag(std::string_view Name, std::string_view Description);
  // The values of every occurrence of option Name that carries one, in order
  // (a repeatable option); empty values are left out as in Value.
  std::vector<std::string> Values(std::string_view Name, std::string_view Description);

  // The words that are neither switch nor value, in command-line order.
  // Meaningful once every flag has been asked about.
  std::vector<std::string> PlainArguments() const;

  struct TDescription {
    std::string Name;
    std::string Text;
    bool TakesValue = false;
  };

  // A switch that no question so far took as given: its name was never
  // asked, it came in the other form than the one asked, or its value was
  // empty.
  struct TMisfit {
    enum TKind { mkUnknown, mkNeedsValue, mkTakesNoValue, mkEmptyValue };
    TKind Kind = mkUnknown;
    std::string Name;   // prefix removed
    std::string Typed;  // prefix and name as typed: "-x", "--udp-port", "/name"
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
    std::string Typed;
    bool HasValue = false;
    std::string Value;
    // The value is the next word; when the switch is asked as a flag, that
    // word is a plain argument instead.
    bool ValueIsNextWord = false;
    bool TakenAsFlag = false;
    size_t Position = 0;  // of the switch's word
  };
  const TSwitch* Find(std::string_view Name) const;
  std::vector<TSwitch> Switches;
  std::vector<std::pair<size_t, std::string>> Plain;  // position and word
  std::vector<TDescription> Asked;
};

}  // namespace pondix::platform
