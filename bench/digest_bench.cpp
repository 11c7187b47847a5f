// The cost of a file's block digests as a peer computes them: reads FILE
// and prints its block count, block size and the time taken.
//
//   pondix_digest_bench FILE
#include <chrono>
#include <cstdio>
#include <vector>

#include "net/blocks.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto File = pondix::platform::TFileReader::Open(argv[1]);
  if (!File) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const int64_t Size = File->Size();
  std::vector<pondix::TBlockDigest> Digests;
  const auto Start = std::chrono::steady_clock::now();
  if (!pondix::DigestBlocks(*File, Size, pondix::BlockSizeFor(Size), Digests)) {
    std::fprintf(stderr, "cannot read %s whole\n", argv[1]);
    return 1;
  }
  const double Ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
  std::printf("%lld bytes, %zu blocks of %lld bytes, %.1f ms\n", static_cast<long long>(Size),
              Digests.size(), static_cast<long long>(pondix::BlockSizeFor(Size)), Ms);
  return 0;
}
