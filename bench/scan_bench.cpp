// Times ScanFolder on a folder and shows what the finished list costs in
// resident memory. Linux only: the memory figure comes from /proc.
//
//   pondix_scan_bench DIR [RUNS]
//
// One warm-up scan (it also fills the kernel's directory and inode caches),
// then RUNS timed scans (default 7), each into a fresh list as the program's
// rescans do. The last list stays alive while VmRSS is read.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/types.h"
#include "fs/scanner.h"

namespace {

// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB, or -1.
int64_t ProcStatusKib(const std::string& Field) {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.compare(0, Field.size() + 1, Field + ":") == 0)
      return std::strtoll(Line.c_str() + Field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The heap a list holds, counted from capacities; malloc's own overhead
// (16 bytes a block, rounding up to 16) is added so the figure is comparable
// with VmRSS.
int64_t EstimatedListBytes(const pondix::TFileEntries& Entries) {
  auto Block = [](size_t Bytes) { return int64_t((Bytes + 8 + 15) / 16 * 16); };
  auto HeapOf = [&](const std::string& Text) {
    // Short strings live inside the string object itself.
    return Text.capacity() > 15 ? Block(Text.capacity() + 1) : int64_t(0);
  };
  int64_t Bytes = Block(Entries.capacity() * sizeof(pondix::TFileEntry));
  for (const pondix::TFileEntry& Entry : Entries) Bytes += HeapOf(Entry.Name) + HeapOf(Entry.Hash);
  return Bytes;
}

double ScanMs(const std::string& Root, pondix::TFileEntries& Entries) {
  auto Start = std::chrono::steady_clock::now();
  pondix::ScanFolder(Root, Entries);
  auto End = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(End - Start).count();
}

double MiB(int64_t Kib) { return double(Kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string Root = argv[1];
  const int Runs = argc == 3 ? std::atoi(argv[2]) : 7;
  if (Runs < 1) {
    std::fprintf(stderr, "RUNS must be at least 1\n");
    return 2;
  }

  const int64_t StartRssKib = ProcStatusKib("VmRSS");

  pondix::TFileEntries Entries;
  const double WarmUpMs = ScanMs(Root, Entries);
  if (Entries.empty()) {
    std::fprintf(stderr, "%s: nothing listed (missing or empty folder?)\n", Root.c_str());
    return 1;
  }

  std::vector<double> Times;
  for (int i = 0; i < Runs; ++i) {
    Entries = pondix::TFileEntries();  // the old list goes, as when a rescan replaces it
    Times.push_back(ScanMs(Root, Entries));
  }
  std::vector<double> Sorted = Times;
  std::sort(Sorted.begin(), Sorted.end());
  const size_t Mid = Sorted.size() / 2;
  const double Median =
      Sorted.size() % 2 == 1 ? Sorted[Mid] : (Sorted[Mid - 1] + Sorted[Mid]) / 2.0;

  const int64_t HeldRssKib = ProcStatusKib("VmRSS");
  const int64_t PeakRssKib = ProcStatusKib("VmHWM");
  const int64_t ListBytes = EstimatedListBytes(Entries);

  std::printf("folder:   %s\n", Root.c_str());
  std::printf("entries:  %zu\n", Entries.size());
  std::printf("warm-up:  %.2f ms\n", WarmUpMs);
  std::printf("runs:    ");
  for (double Ms : Times) std::printf(" %.2f", Ms);
  std::printf("\n");
  std::printf("scan_ms:  median %.2f  min %.2f  max %.2f  (%d runs)\n", Median, Sorted.front(),
              Sorted.back(), Runs);
  std::printf("per_file: %.0f ns (median)\n", Median * 1e6 / double(Entries.size()));
  std::printf("rss_mib:  start %.1f  held %.1f  peak %.1f  (list itself ~%.1f MiB)\n",
              MiB(StartRssKib), MiB(HeldRssKib), MiB(PeakRssKib),
              double(ListBytes) / (1024.0 * 1024.0));
  return 0;
}
