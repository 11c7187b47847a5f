#include "platform/firewall.h"

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/win32/firewall_rules.h"
#include "platform/win32/utf.h"

namespace pondix::platform {

namespace {

// A COM interface released at the end of its scope.
template <typename T>
class TComRef {
 public:
  TComRef() = default;
  ~TComRef() {
    if (Ptr) Ptr->Release();
  }
  TComRef(const TComRef&) = delete;
  TComRef& operator=(const TComRef&) = delete;

  // Where a call that hands out an interface puts it; only on an empty ref.
  T** Out() { return &Ptr; }
  T* operator->() const { return Ptr; }
  T* Get() const { return Ptr; }
  explicit operator bool() const { return Ptr != nullptr; }

 private:
  T* Ptr = nullptr;
};

// COM on this thread for the length of one call. A thread that already runs
// COM in another apartment can still use it; only a start made here is undone.
class TComScope {
 public:
  TComScope() : Result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~TComScope() {
    if (SUCCEEDED(Result)) CoUninitialize();
  }
  TComScope(const TComScope&) = delete;
  TComScope& operator=(const TComScope&) = delete;

  bool Usable() const { return SUCCEEDED(Result) || Result == RPC_E_CHANGED_MODE; }

 private:
  const HRESULT Result;
};

// A BSTR freed at the end of its scope.
struct TBstr {
  BSTR Text = nullptr;
  TBstr() = default;
  ~TBstr() { SysFreeString(Text); }
  TBstr(const TBstr&) = delete;
  TBstr& operator=(const TBstr&) = delete;
};

// A rule's program as a full path: rules may name it through environment
// variables ("%ProgramFiles%\Pondix\pondix.exe").
std::wstring ExpandedPath(const std::wstring& Text) {
  const DWORD Size = ExpandEnvironmentStringsW(Text.c_str(), nullptr, 0);
  if (Size == 0) return {};
  std::wstring Expanded(Size, L'\0');
  const DWORD Written = ExpandEnvironmentStringsW(Text.c_str(), Expanded.data(), Size);
  if (Written == 0 || Written > Size) return {};
  Expanded.resize(Written - 1);
  return win32::FullPathName(Expanded);
}

bool SamePath(const std::wstring& A, const std::wstring& B) {
  return !A.empty() && CompareStringOrdinal(A.c_str(), int(A.size()), B.c_str(), int(B.size()),
                                            TRUE) == CSTR_EQUAL;
}

// One rule's facts; false when the firewall does not answer for it.
bool ReadRule(INetFwRule* Rule, win32::TFirewallRuleFacts& Facts) {
  VARIANT_BOOL Enabled = VARIANT_FALSE;
  NET_FW_RULE_DIRECTION Direction = NET_FW_RULE_DIR_OUT;
  LONG Profiles = 0;
  NET_FW_ACTION Action = NET_FW_ACTION_ALLOW;
  TBstr Application;
  if (FAILED(Rule->get_Enabled(&Enabled)) || FAILED(Rule->get_Direction(&Direction)) ||
      FAILED(Rule->get_Profiles(&Profiles)) || FAILED(Rule->get_Action(&Action)) ||
      FAILED(Rule->get_ApplicationName(&Application.Text))) {
    return false;
  }
  Facts.Enabled = Enabled != VARIANT_FALSE;
  Facts.Inbound = Direction == NET_FW_RULE_DIR_IN;
  Facts.Profiles = Profiles;
  Facts.Application = Application.Text ? Application.Text : L"";
  Facts.Blocks = Action == NET_FW_ACTION_BLOCK;
  return true;
}

// Every rule's facts; false when the rules cannot be listed. A rule that
// does not answer is left out.
bool ReadRules(INetFwRules* Rules, std::vector<win32::TFirewallRuleFacts>& Read) {
  TComRef<IUnknown> Unknown;
  TComRef<IEnumVARIANT> Each;
  if (FAILED(Rules->get__NewEnum(Unknown.Out())) || !Unknown) return false;
  if (FAILED(Unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(Each.Out()))) ||
      !Each) {
    return false;
  }
  for (;;) {
    VARIANT Item;
    VariantInit(&Item);
    ULONG Fetched = 0;
    if (Each->Next(1, &Item, &Fetched) != S_OK || Fetched != 1) break;
    TComRef<INetFwRule> Rule;
    win32::TFirewallRuleFacts Facts;
    if (Item.vt == VT_DISPATCH && Item.pdispVal &&
        SUCCEEDED(Item.pdispVal->QueryInterface(__uuidof(INetFwRule),
                                                reinterpret_cast<void**>(Rule.Out()))) &&
        Rule && ReadRule(Rule.Get(), Facts)) {
      Read.push_back(std::move(Facts));
    }
    VariantClear(&Item);
  }
  return true;
}

}  // namespace

namespace win32 {

TFirewallRule ProgramStanding(const std::vector<TFirewallRuleFacts>& Rules,
                              const std::wstring& Program) {
  TFirewallRule Standing = frNone;
  for (const TFirewallRuleFacts& Rule : Rules) {
    if (!Rule.Enabled || !Rule.Inbound || !(Rule.Profiles & NET_FW_PROFILE2_PUBLIC)) continue;
    if (Rule.Application.empty() || !SamePath(ExpandedPath(Rule.Application), Program)) continue;
    if (Rule.Blocks) return frBlocked;
    Standing = frAllowed;
  }
  return Standing;
}

}  // namespace win32

std::optional<TFirewallState> FirewallState() {
  TComScope Com;
  if (!Com.Usable()) return std::nullopt;
  TComRef<INetFwPolicy2> Policy;
  if (FAILED(CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                              __uuidof(INetFwPolicy2), reinterpret_cast<void**>(Policy.Out()))) ||
      !Policy) {
    return std::nullopt;
  }
  LONG Profiles = 0;
  VARIANT_BOOL On = VARIANT_FALSE;
  if (FAILED(Policy->get_CurrentProfileTypes(&Profiles)) ||
      FAILED(Policy->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &On))) {
    return std::nullopt;
  }
  TFirewallState State;
  State.PublicNetwork = (Profiles & NET_FW_PROFILE2_PUBLIC) != 0;
  State.PublicFirewallOn = On != VARIANT_FALSE;
  if (!State.PublicNetwork || !State.PublicFirewallOn) return State;

  const std::wstring Program = win32::ModuleFileName();
  TComRef<INetFwRules> Rules;
  std::vector<win32::TFirewallRuleFacts> Read;
  if (Program.empty() || FAILED(Policy->get_Rules(Rules.Out())) || !Rules ||
      !ReadRules(Rules.Get(), Read)) {
    return std::nullopt;
  }
  State.Rule = win32::ProgramStanding(Read, Program);
  return State;
}

}  // namespace pondix::platform
