// The requesting side of the TCP commands: one connection per call, run on
// the calling thread. Network failures never throw.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/types.h"

namespace pondix {

// Connecting, and each send that makes no progress, may take this long.
constexpr int ClientTimeoutMs = 5000;
// A peer that keeps a connection open without sending a byte for this long
// has failed the request; one that sends slowly but steadily is waited for.
constexpr int ClientIdleLimitMs = 300000;

using TProgressCallback = std::function<void(int64_t Done, int64_t Total)>;

// Files becomes the peer's list; empty on any failure.
void RequestFileList(const std::string& Address, uint16_t Port, TFileEntries& Files);

// Fetches RemoteName into LocalPath through LocalPath + ".pondixtmp", which
// then replaces LocalPath in one step. True when the file is in place. When
// ExpectedSize is not negative, a peer announcing another size fails the
// download. A failed download leaves LocalPath as it was and removes the
// temporary file. Local file-system errors throw platform::TError.
bool DownloadFile(const std::string& Address, uint16_t Port, const std::string& RemoteName,
                  const std::string& LocalPath, const TProgressCallback& OnProgress = nullptr,
                  int64_t ExpectedSize = -1);

void SendDeleteNotice(const std::string& Address, uint16_t Port, const std::string& Name);
void SendSyncRequest(const std::string& Address, uint16_t Port);
void SendClipboard(const std::string& Address, uint16_t Port, const std::string& Text);

}  // namespace pondix
