#include "platform/directory.h"

#include <windows.h>

#include "platform/win32/file_time.h"
#include "platform/win32/listing.h"
#include "platform/win32/utf.h"

namespace pondix::platform {

bool ReadDirectory(const std::string& Dir, std::vector<TDirItem>& Items) {
  Items.clear();
  std::wstring Pattern;
  // An empty Dir would list the root of the current drive.
  if (Dir.empty() || !win32::ToWide(Dir, Pattern)) return false;
  if (Pattern.back() != L'\\' && Pattern.back() != L'/') Pattern += L'\\';
  Pattern += L'*';
  Pattern = win32::LongPath(Pattern);
  WIN32_FIND_DATAW Data;
  HANDLE Find = FindFirstFileExW(Pattern.c_str(), FindExInfoBasic, &Data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (Find == INVALID_HANDLE_VALUE) return win32::EmptyListing(GetLastError(), Pattern);
  do {
    const std::wstring_view Name = Data.cFileName;
    if (Name == L"." || Name == L"..") continue;
    TDirItem Item;
    // A name with an unpaired surrogate has no UTF-8 form: leave it out.
    if (!win32::ToUtf8(Name, Item.Name)) continue;
    // A listing gives the reparse tag in dwReserved0.
    if (win32::IsLinkItem(Data.dwFileAttributes, Data.dwReserved0)) {
      Item.Kind = TDirItem::diOther;  // links and junctions are never followed
    } else if (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      Item.Kind = TDirItem::diDirectory;
    } else {
      Item.Kind = TDirItem::diFile;
      Item.Size = int64_t((uint64_t(Data.nFileSizeHigh) << 32) | Data.nFileSizeLow);
      // A file system that keeps no time gives none: it stays 0, unknown.
      if (win32::FileTimeUnits(Data.ftLastWriteTime) != 0) {
        Item.ModifiedUnix = win32::FileTimeToUnix(Data.ftLastWriteTime, &Item.ModifiedNs);
      }
    }
    Items.push_back(std::move(Item));
  } while (FindNextFileW(Find, &Data));
  const bool Complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(Find);
  if (!Complete) Items.clear();
  return Complete;
}

}  // namespace pondix::platform
