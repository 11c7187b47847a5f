// Times this disk could not keep. A file system that stores times in steps
// of 10 ms (exFAT, many network shares) rounds the time a download gives a
// file; the rounded time then stands for the peer's, or the file would be
// fetched again at every run. Any thread.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace pondix {

class TRoundedTimes {
 public:
  // A download of Name asked for the time Asked; the disk keeps Kept.
  void Note(const std::string& Name, double Asked, double Kept);
  // The local time to compare a peer's Remote with: Remote itself when Local
  // is what this disk made of Remote for Name, else Local.
  double LocalFor(const std::string& Name, double Remote, double Local);

 private:
  std::mutex Lock;
  std::unordered_map<std::string, std::pair<double, double>> Times;  // guarded by Lock
};

}  // namespace pondix
